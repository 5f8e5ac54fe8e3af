// Fuzz target: how the direct task channel keeps its connections alive, without sockets. Up to
// four phone connections (two addresses, three installations) say hello (with the right or a
// wrong token), answer pings or not, acknowledge events, send broken bytes, read what we write
// or stop reading, and go away, while the clock runs, liveness passes come, events are delivered
// and forgotten and the authorizations change. Each 2-byte step is [event] [argument].
//
// Checks: one write in flight per connection and none to a closed one; at most one connection per
// installation is let in; a liveness pass leaves no connection silent past its allowance and
// closes only those (or those that stopped reading), and pings every authorized connection it
// keeps and no other; no connection queues more than its bound; a delivery reports only the
// installations that were targeted and acknowledged.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "task_channels/task_direct_sessions.h"

using namespace tovrelin;
using namespace tovrelin::task_channels;
using terminal::TaskDirectMessage;
using terminal::TaskDirectRegistration;
using Kind = TaskDirectMessage::Kind;

namespace {

[[noreturn]] void fail(const char* what, std::size_t step) {
    std::fprintf(stderr, "step %zu: %s\n", step, what);
    std::abort();
}

constexpr std::array<const char*, 2> kAddresses = {"10.77.88.5", "10.77.88.6"};
const std::string kHome(43, 'A');
// Canonical Base64 of 32 bytes: 43 characters and "=", the last one with its low bits clear.
const std::string kHomeID = kHome + "=";
const std::array<std::string, 2> kTokens = {std::string(42, 'B') + "A=", std::string(42, 'C') + "A="};
const std::array<Uuid, 3> kInstallations = {
    *Uuid::parse("11111111-2222-4333-8444-555555555555"),
    *Uuid::parse("21111111-2222-4333-8444-555555555555"),
    *Uuid::parse("31111111-2222-4333-8444-555555555555"),
};
const std::array<Uuid, 4> kConnections = {
    *Uuid::parse("A1111111-2222-4333-8444-555555555555"),
    *Uuid::parse("A2111111-2222-4333-8444-555555555555"),
    *Uuid::parse("A3111111-2222-4333-8444-555555555555"),
    *Uuid::parse("A4111111-2222-4333-8444-555555555555"),
};
const std::array<Uuid, 2> kEvents = {
    *Uuid::parse("E1111111-2222-4333-8444-555555555555"),
    *Uuid::parse("E2111111-2222-4333-8444-555555555555"),
};
const std::string kSession = "tovrelin-claude-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// Installation i is at address i % 2 with token 0; `changed` moves it or gives it token 1.
TaskDirectAuthorization authorizationOf(std::size_t installation, bool changed = false) {
    TaskDirectRegistration registration{kInstallations[installation], kHomeID, kTokens[0]};
    std::string address = kAddresses[installation % 2];
    if (changed) {
        if (installation % 2 == 0) {
            registration.token = kTokens[1];
        } else {
            address = kAddresses[0];
        }
    }
    return {terminal::TaskDirectRecipient{registration, address, 0}, kInstallations[installation]};
}

Bytes line(const TaskDirectMessage& message, double now) { return message.frame(now); }

struct Connection {
    std::string address;
    bool inFlight = false;
    double lastHeard = 0;  // when it last opened, was let in or answered, by our clock
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ManualClock clock;
    TaskDirectTimeouts timeouts;
    timeouts.helloTimeout = 15;
    timeouts.silenceTimeout = 60;
    timeouts.resendInterval = 10;
    timeouts.clock = &clock;

    std::map<Uuid, Connection> open;
    std::map<Uuid, std::set<Uuid>> acknowledged;  // event -> installations whose ack was taken
    std::size_t step = 0;
    TaskDirectSessions::Effects effects;
    effects.write = [&](const Uuid& id, std::shared_ptr<const Bytes> frame) {
        auto found = open.find(id);
        if (found == open.end()) fail("a write to a closed connection", step);
        if (found->second.inFlight) fail("a second write in flight", step);
        if (!frame || frame->empty() || frame->back() != '\n') fail("a write that is not one line", step);
        found->second.inFlight = true;
    };
    effects.close = [&](const Uuid& id) {
        if (open.erase(id) == 0) fail("a close of a connection that is not open", step);
    };
    TaskDirectSessions sessions(timeouts, effects);
    sessions.update({authorizationOf(0), authorizationOf(1), authorizationOf(2)});

    const auto wall = [&] { return clock.wallSinceReference(); };
    const auto deliverMessage = [&](const Uuid& id, const Bytes& bytes) {
        if (!open.contains(id)) return;
        sessions.received(id, bytes);
    };

    // Long inputs reach nothing that 256 steps do not: the search stays fast.
    size = std::min<std::size_t>(size, 512);
    for (std::size_t offset = 0; offset + 2 <= size; offset += 2, ++step) {
        const std::uint8_t event = data[offset];
        const std::uint8_t argument = data[offset + 1];
        const Uuid& id = kConnections[argument % kConnections.size()];
        switch (event % 12) {
            case 0:
                if (!open.contains(id) && !sessions.full()) {
                    open[id] = Connection{kAddresses[(argument >> 2) % 2], false, clock.uptime()};
                    sessions.open(id, open[id].address);
                }
                break;
            case 1: {  // hello as installation (argument >> 2) % 3, with the right token or not
                TaskDirectRegistration registration{kInstallations[(argument >> 2) % 3], kHomeID,
                                                    kTokens[(argument >> 4) % 2]};
                deliverMessage(id, line(TaskDirectMessage(Kind::hello, registration), wall()));
                if (open.contains(id) && sessions.installation(id)) open[id].lastHeard = clock.uptime();
                break;
            }
            case 2:
                deliverMessage(id, line(TaskDirectMessage(Kind::pong), wall()));
                if (open.contains(id)) open[id].lastHeard = clock.uptime();
                break;
            case 3: {
                TaskDirectMessage ack(Kind::ack);
                ack.id = kEvents[(argument >> 2) % 2];
                const auto as = sessions.installation(id);
                deliverMessage(id, line(ack, wall()));
                // Taken only for an event sent on this connection; anything else ends it.
                if (as && open.contains(id)) acknowledged[*ack.id].insert(*as);
                break;
            }
            case 4: {  // a few raw bytes, never a whole line: half lines that spoil the next one, garbage
                const std::size_t count = std::min<std::size_t>(argument >> 2, size - offset - 2);
                Bytes bytes(data + offset + 2, data + offset + 2 + count);
                for (auto& byte : bytes) byte = byte == '\n' ? 'x' : byte;
                deliverMessage(id, bytes);
                offset += count;
                break;
            }
            case 5:
                if (auto found = open.find(id); found != open.end() && found->second.inFlight) {
                    found->second.inFlight = false;
                    sessions.written(id);
                }
                break;
            case 6: sessions.close(id); break;
            case 7: clock.advance(double(argument) / 2); break;
            case 8: {
                struct Before {
                    std::size_t queued;
                    bool authorized;
                    double lastHeard;
                };
                std::map<Uuid, Before> before;
                for (const auto& [connection, state] : open) {
                    before[connection] = {sessions.queuedFrames(connection), sessions.installation(connection).has_value(),
                                          state.lastHeard};
                }
                const double now = clock.uptime();
                sessions.livenessPass();
                for (const auto& [connection, was] : before) {
                    const double allowed = was.authorized ? timeouts.silenceTimeout : timeouts.helloTimeout;
                    const bool silent = now - was.lastHeard > allowed;
                    if (!open.contains(connection)) {
                        // Closed: silent too long, or its ping found the queue full (it stopped reading).
                        if (!silent && !(was.authorized && was.queued >= TaskDirectSessions::kMaximumQueuedFrames)) {
                            fail("a live connection was closed", step);
                        }
                        continue;
                    }
                    if (silent) fail("a silent connection was kept", step);
                    const std::size_t after = sessions.queuedFrames(connection);
                    if (was.authorized && after != was.queued + 1) fail("an authorized connection got no ping", step);
                    if (!was.authorized && after != was.queued) fail("a connection without hello was pinged", step);
                }
                break;
            }
            case 9: {
                const terminal::TaskPushEvent taskEvent(kSession, terminal::TaskPushKind::completed, std::string("turn-1"),
                                              wall() - (argument & 0x80 ? 400 : 0), kEvents[(argument >> 2) % 2]);
                std::set<Uuid> targets;
                for (std::size_t i = 0; i < 3; ++i) {
                    if (argument & (1u << (i + 3))) targets.insert(kInstallations[i]);
                }
                for (const Uuid& done : sessions.deliver(taskEvent, targets)) {
                    if (!targets.contains(done)) fail("a delivery reported an installation not targeted", step);
                    if (!acknowledged[taskEvent.id].contains(done)) fail("a delivery reported no acknowledgement", step);
                }
                break;
            }
            case 10:
                sessions.forget(kEvents[(argument >> 2) % 2]);
                acknowledged.erase(kEvents[(argument >> 2) % 2]);
                break;
            case 11: {
                std::vector<TaskDirectAuthorization> list;
                for (std::size_t i = 0; i < 3; ++i) {
                    if (!(argument & (1u << i))) list.push_back(authorizationOf(i, argument & (1u << (i + 3))));
                }
                sessions.update(std::move(list));
                break;
            }
        }
        if (sessions.size() != open.size()) fail("the sessions and the sockets disagree", step);
        std::set<Uuid> letIn;
        for (const auto& [connection, state] : open) {
            if (sessions.queuedFrames(connection) > TaskDirectSessions::kMaximumQueuedFrames) fail("too many frames", step);
            const auto as = sessions.installation(connection);
            if (as && !letIn.insert(*as).second) fail("two connections let in as one installation", step);
        }
    }
    return 0;
}
