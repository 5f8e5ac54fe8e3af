// Fuzz target: how the direct task channel judges its connections, without sockets. Up to four
// phone connections (two addresses, three installations) say hello (with the right or a wrong
// token), answer pings or not, acknowledge events, send broken bytes, take what we write at once,
// only later or not at all, and go away, while the clock runs, liveness passes come, events are
// delivered (in single passes and in waits for every acknowledgement) and forgotten, waits are
// given up, the authorizations change and everything is closed. Each step is two bytes:
// [event] [argument].
//
// Checks after every step: one write in flight per connection and none to a closed one; a broken
// write closes its connection; at most one connection per installation is let in; a liveness
// pass closes exactly the connections silent past their allowance (or that stopped reading or
// broke), and pings every authorized connection it keeps and no other; no connection queues more
// than its bound; a delivery reports only targeted installations that acknowledged; every wait
// ends exactly once, no later than the step that brought its last acknowledgement, with the
// targets that acknowledged.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/testing/fuzz_input.h"
#include "task_channels/task_direct_sessions.h"

using namespace tovrelin;
using namespace tovrelin::task_channels;
using terminal::TaskDirectMessage;
using terminal::TaskDirectRegistration;
using Kind = TaskDirectMessage::Kind;
using Write = TaskDirectSessions::Write;

namespace {

constexpr std::size_t kMaximumInput = 512;  // 256 steps reach all there is
std::size_t step = 0;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "step %zu: %s\n", step, what);
    std::abort();
}

constexpr std::array<const char*, 2> kAddresses = {"10.77.88.5", "10.77.88.6"};
// Canonical Base64 of 32 bytes: 43 characters and "=", the last one with its low bits clear.
const std::string kHomeID = std::string(43, 'A') + "=";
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

std::vector<TaskDirectAuthorization> everyAuthorization() {
    return {authorizationOf(0), authorizationOf(1), authorizationOf(2)};
}

std::set<Uuid> targetsOf(std::uint8_t bits) {
    std::set<Uuid> targets;
    for (std::size_t i = 0; i < kInstallations.size(); ++i) {
        if (bits & (1u << i)) targets.insert(kInstallations[i]);
    }
    return targets;
}

std::set<Uuid> intersection(const std::set<Uuid>& a, const std::set<Uuid>& b) {
    std::set<Uuid> both;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(both, both.end()));
    return both;
}

bool includes(const std::set<Uuid>& all, const std::set<Uuid>& some) {
    return std::includes(all.begin(), all.end(), some.begin(), some.end());
}

// How a phone's socket takes what is written to it.
enum class Socket : std::uint8_t { takes, holds, breaks };

struct Connection {
    std::string address;
    Socket socket = Socket::takes;
    bool inFlight = false;
    std::size_t offered = 0;  // frames handed to the socket
    // Every frame meant for the phone: handed to the socket or waiting (the one in flight is both).
    std::size_t lines(std::size_t queued) const { return offered + queued - (inFlight ? 1 : 0); }
    double lastHeard = 0;  // when it last opened, was let in or answered, by our clock
};

// The phone's lines and the events are the same bytes in every input: made once, so that each
// input spends its time in the sessions rather than in encoding what the phone says.
struct Phrases {
    std::array<std::array<Bytes, 2>, 3> hello;  // [installation][token]
    Bytes pong = TaskDirectMessage(Kind::pong).frame(0);
    std::array<Bytes, 2> ack;                                      // [event]
    std::array<std::optional<terminal::TaskPushEvent>, 2> events;  // createdAt set per delivery

    Phrases() {
        for (std::size_t installation = 0; installation < 3; ++installation) {
            for (std::size_t token = 0; token < 2; ++token) {
                const TaskDirectRegistration registration{kInstallations[installation], kHomeID, kTokens[token]};
                hello[installation][token] = TaskDirectMessage(Kind::hello, registration).frame(0);
            }
        }
        for (std::size_t event = 0; event < 2; ++event) {
            TaskDirectMessage message(Kind::ack);
            message.id = kEvents[event];
            ack[event] = message.frame(0);
            events[event].emplace(kSession, terminal::TaskPushKind::completed, std::string("turn-1"), 0.0,
                                  kEvents[event]);
        }
    }

    static const Phrases& get() {
        static const Phrases phrases;
        return phrases;
    }
};

struct Wait {
    Uuid event;
    std::set<Uuid> targets;
    bool stale = false;  // too old to send: it ends at once with nothing, as a delivery pass yields
    std::optional<std::set<Uuid>> result;
    bool checked = false;  // its ending was held against the acknowledgements of its step
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    testing::limitInputLength(argc, argv, kMaximumInput);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ManualClock clock;
    TaskDirectTimeouts timeouts;
    timeouts.clock = &clock;

    std::map<Uuid, Connection> open;
    std::map<Uuid, std::set<Uuid>> acknowledged;  // event -> installations whose ack was taken
    std::map<std::uint64_t, Wait> waits;          // by the sessions' number; ended ones stay
    std::vector<Wait> endedAtOnce;                // waits that ended inside deliverAndWait
    std::set<Uuid> brokenNow;                     // connections whose write broke in this step
    step = 0;

    TaskDirectSessions::Effects effects;
    effects.write = [&](const Uuid& id, const std::shared_ptr<const Bytes>& frame) {
        auto found = open.find(id);
        if (found == open.end()) fail("a write to a closed connection");
        if (found->second.inFlight) fail("a second write in flight");
        if (!frame || frame->empty() || frame->back() != '\n') fail("a write that is not one line");
        ++found->second.offered;
        switch (found->second.socket) {
            case Socket::takes: return Write::done;
            case Socket::holds: found->second.inFlight = true; return Write::pending;
            case Socket::breaks: brokenNow.insert(id); return Write::failed;
        }
        return Write::failed;
    };
    effects.close = [&](const Uuid& id) {
        if (open.erase(id) == 0) fail("a close of a connection that is not open");
    };
    TaskDirectSessions sessions(timeouts, effects);
    sessions.update(everyAuthorization());

    const auto wall = [&] { return clock.wallSinceReference(); };
    const Phrases& phrases = Phrases::get();
    const auto hear = [&](const Uuid& id, const Bytes& line) {
        if (open.contains(id)) sessions.received(id, line);
    };
    // The wait's ending is held against what was acknowledged before and after its step.
    const auto ended = [&](Wait& wait, std::set<Uuid> result) {
        if (wait.result) fail("a wait ended twice");
        wait.result = std::move(result);
    };

    testing::FuzzInput input(data, std::min(size, kMaximumInput));
    while (!input.empty()) {
        const std::uint8_t event = input.byte();
        const std::uint8_t argument = input.byte();
        const Uuid& id = kConnections[argument % kConnections.size()];
        // Only these steps change what was acknowledged; the others compare against it as it is.
        std::optional<std::map<Uuid, std::set<Uuid>>> saved;
        if (event % 16 == 3 || event % 16 == 12 || event % 16 == 15) saved = acknowledged;
        const auto& acknowledgedBefore = saved ? *saved : acknowledged;
        brokenNow.clear();
        endedAtOnce.clear();
        switch (event % 16) {
            case 0:
                if (!open.contains(id) && !sessions.full()) {
                    open[id] = Connection{kAddresses[(argument >> 2) % 2], Socket((argument >> 3) % 3), false, 0,
                                          clock.uptime()};
                    sessions.open(id, open[id].address);
                }
                break;
            case 1: {  // hello as installation (argument >> 2) % 3, with the right token or not
                const bool before = sessions.installation(id).has_value();
                hear(id, phrases.hello[(argument >> 2) % 3][(argument >> 4) % 2]);
                if (open.contains(id) && !before && sessions.installation(id)) open[id].lastHeard = clock.uptime();
                break;
            }
            case 2:
                hear(id, phrases.pong);
                if (open.contains(id)) open[id].lastHeard = clock.uptime();
                break;
            case 3: {
                const std::size_t which = (argument >> 2) % 2;
                const auto as = sessions.installation(id);
                hear(id, phrases.ack[which]);
                // Taken only for an event sent on this connection; anything else ends it.
                if (as && open.contains(id)) acknowledged[kEvents[which]].insert(*as);
                break;
            }
            case 4: {  // a few raw bytes, never a whole line: half lines that spoil the next one, garbage
                ByteView raw = input.bytes(argument >> 2);
                Bytes bytes(raw.begin(), raw.end());
                std::replace(bytes.begin(), bytes.end(), std::uint8_t('\n'), std::uint8_t('x'));
                if (open.contains(id)) sessions.received(id, bytes);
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
                    std::size_t lines;
                    bool authorized;
                    bool full;
                    double lastHeard;
                };
                std::map<Uuid, Before> before;
                for (const auto& [connection, state] : open) {
                    const std::size_t queued = sessions.queuedFrames(connection);
                    before[connection] = {state.lines(queued), sessions.installation(connection).has_value(),
                                          queued >= TaskDirectSessions::kMaximumQueuedFrames, state.lastHeard};
                }
                const double now = clock.uptime();
                sessions.livenessPass();
                for (const auto& [connection, was] : before) {
                    const double allowed = was.authorized ? timeouts.silenceTimeout : timeouts.helloTimeout;
                    const bool silent = now - was.lastHeard > allowed;
                    if (!open.contains(connection)) {
                        // Closed: silent too long, or its ping found the queue full or the socket broken.
                        const bool pingFailed = was.authorized && (was.full || brokenNow.contains(connection));
                        if (!silent && !pingFailed) fail("a live connection was closed");
                        continue;
                    }
                    if (silent) fail("a silent connection was kept");
                    const std::size_t lines = open[connection].lines(sessions.queuedFrames(connection));
                    if (was.authorized && lines != was.lines + 1) fail("an authorized connection got no ping");
                    if (!was.authorized && lines != was.lines) fail("a connection without hello was pinged");
                }
                break;
            }
            case 9:
            case 10: {
                terminal::TaskPushEvent taskEvent = *phrases.events[(argument >> 2) % 2];
                taskEvent.createdAt = wall() - (argument & 0x80 ? 400 : 0);
                const std::set<Uuid> targets = targetsOf(argument >> 3);
                if (event % 16 == 9) {
                    for (const Uuid& done : sessions.deliver(taskEvent, targets)) {
                        if (!targets.contains(done)) fail("a delivery reported an installation not targeted");
                        if (!acknowledged[taskEvent.id].contains(done)) fail("a delivery reported no acknowledgement");
                    }
                    break;
                }
                // The wait's number is known only once deliverAndWait returns; an ending inside it
                // lands in `atOnce`.
                auto number = std::make_shared<std::uint64_t>(0);
                const bool stale = argument & 0x80;
                Wait atOnce{taskEvent.id, targets, stale, std::nullopt, false};
                const std::uint64_t given =
                    sessions.deliverAndWait(taskEvent, targets, [&, number](std::set<Uuid> result) {
                        ended(*number == 0 ? atOnce : waits.at(*number), std::move(result));
                    });
                if (given == 0) {
                    if (!atOnce.result) fail("a wait said it ended but never told its owner");
                    endedAtOnce.push_back(atOnce);
                    break;
                }
                if (atOnce.result) fail("a wait that goes on has already ended");
                if (stale) fail("a wait for an event too old to send goes on");
                if (!waits.emplace(given, Wait{taskEvent.id, targets, false, std::nullopt, false}).second) {
                    fail("a wait number used twice");
                }
                *number = given;
                break;
            }
            case 11: {  // give up the wait numbered by the argument (or one that never was)
                sessions.stopWaiting(std::uint64_t(argument) + 1);
                break;
            }
            case 12:
                sessions.forget(kEvents[(argument >> 2) % 2]);
                acknowledged.erase(kEvents[(argument >> 2) % 2]);
                break;
            case 13: {
                std::vector<TaskDirectAuthorization> list;
                for (std::size_t i = 0; i < 3; ++i) {
                    if (!(argument & (1u << i))) list.push_back(authorizationOf(i, argument & (1u << (i + 3))));
                }
                sessions.update(std::move(list));
                break;
            }
            case 14:
                if (auto found = open.find(id); found != open.end()) found->second.socket = Socket((argument >> 2) % 3);
                break;
            case 15:
                sessions.closeAll();
                if (!open.empty()) fail("a connection outlived closing them all");
                if (sessions.waiting() != 0) fail("a wait outlived closing them all");
                acknowledged.clear();
                sessions.update(everyAuthorization());
                break;
        }

        for (const Uuid& broken : brokenNow) {
            if (open.contains(broken)) fail("a broken write left its connection open");
        }
        if (sessions.size() != open.size()) fail("the sessions and the sockets disagree");
        std::set<Uuid> letIn;
        for (const auto& [connection, state] : open) {
            if (sessions.queuedFrames(connection) > TaskDirectSessions::kMaximumQueuedFrames) fail("too many frames");
            if (state.inFlight != (sessions.queuedFrames(connection) > 0)) fail("a queue without a write in flight");
            const auto as = sessions.installation(connection);
            if (as && !letIn.insert(*as).second) fail("two connections let in as one installation");
        }
        std::size_t going = 0;
        const auto checkEnding = [&](const Wait& wait) {
            const std::set<Uuid>& result = *wait.result;
            if (wait.stale) {
                if (!result.empty()) fail("a wait for an event too old to send reported acknowledgements");
                return;
            }
            auto before = acknowledgedBefore.find(wait.event);
            auto after = acknowledged.find(wait.event);
            std::set<Uuid> least = before == acknowledgedBefore.end() ? std::set<Uuid>{} : before->second;
            std::set<Uuid> most = least;
            if (after != acknowledged.end()) most.insert(after->second.begin(), after->second.end());
            if (!includes(wait.targets, result)) fail("a wait ended with an installation not targeted");
            if (!includes(result, intersection(wait.targets, least))) fail("a wait ended without an acknowledgement");
            if (!includes(intersection(wait.targets, most), result)) fail("a wait ended with no acknowledgement");
        };
        for (const Wait& wait : endedAtOnce) checkEnding(wait);
        for (auto& [number, wait] : waits) {
            if (wait.result) {
                if (!wait.checked) checkEnding(wait);
                wait.checked = true;
                continue;
            }
            ++going;
            auto known = acknowledged.find(wait.event);
            if (known != acknowledged.end() && includes(known->second, wait.targets)) {
                fail("a wait outlived its last acknowledgement");
            }
        }
        if (going != sessions.waiting()) fail("the sessions wait for other than their owner");
        ++step;
    }
    return 0;
}
