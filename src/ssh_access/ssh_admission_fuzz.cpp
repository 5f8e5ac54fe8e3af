// Drives the admission policy with arbitrary sequences of arrivals, releases, logins, what clients
// send, how their connections get on, ends of waits, restarts (proofs taken back in) and clock
// values (including clocks going back, NaN and infinity, and odd source texts), and checks after
// every step the invariants of the policy's table:
// - a connection that keeps making progress (a byte either way within its stall time, however slow
//   its round trip) is never replaced;
// - a newcomer takes no place in line from a client that has sent something: only waiters that sent
//   nothing give way (so a silent flood never puts a phone that made progress behind it), or those
//   that closed or sent garbage;
// - what the gate holds is bounded: 8 connections, 4 per source, 2 waiting per source and 4 in
//   all, at most 2 of them outside or penalised, 48 in line with each source's share, waits up to
//   a device's longest, tokens from 0 to 8, the source, penalty and proof tables;
// - no text a client sends on a device's address changes what happens to anyone: a twin policy
//   given the same steps, where those clients' greetings read differently, decides the same;
// - a penalised stranger's address is let in only as a client that greeted.
// The device's address is taken in as after a restart, before the first step.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ssh_access/ssh_admission.h"

using tovrelin::Uuid;
using tovrelin::ssh_access::ClientGreeting;
using tovrelin::ssh_access::ConnectionActivity;
using tovrelin::ssh_access::DirectSSHAdmissionPolicy;
using Policy = DirectSSHAdmissionPolicy;
using Decision = Policy::Decision;

namespace {

// Names the invariant that broke, which a stack trace of the inlined checks does not.
void check(bool condition, unsigned line = __builtin_LINE()) {
    if (condition) return;
    std::fprintf(stderr, "invariant broken at line %u\n", line);
    std::abort();
}

constexpr const char* kDevice = "10.0.0.1";

void checkBounds(const Policy& policy) {
    const auto& connections = policy.connections();
    check(connections.size() <= Policy::kMaximumConnections);
    std::map<std::string_view, std::pair<std::size_t, std::size_t>> counts;  // all, not logged in
    std::size_t waiting = 0;
    for (const auto& [id, connection] : connections) {
        auto& count = counts[connection.source];
        ++count.first;
        if (!connection.authenticated) {
            ++waiting;
            ++count.second;
        }
        check(policy.sources().contains(connection.source));
    }
    check(waiting <= Policy::kMaximumUnauthenticated);
    for (const auto& [source, count] : counts) {
        check(count.first <= Policy::kMaximumPerSource);
        check(count.second <= Policy::kMaximumUnauthenticatedPerSource);
    }
    check(policy.sources().size() <= policy.maximumSources());
    check(policy.penalties().entries().size() <= policy.maximumSources());
    check(policy.provenSources().size() <= policy.maximumSources());
    const auto& line = policy.line();
    check(line.size() <= Policy::kMaximumWaiting);
    std::map<std::string_view, std::size_t> inLine;
    for (const auto& [id, waiter] : line) {
        check(!connections.contains(id));
        check(policy.waitLimit(id) <= std::max(Policy::kMaximumWaitSeconds, Policy::kLongestDeviceWaitSeconds));
        ++inLine[waiter.source];
    }
    for (const auto& [source, count] : inLine) {
        check(count <= (policy.proven(source) ? Policy::kMaximumWaitingPerDevice : Policy::kMaximumWaitingPerSource));
    }
    for (const auto& [source, bucket] : policy.sources()) {
        check(!source.empty() && source.size() <= Policy::kMaximumSourceBytes);
        check(bucket.tokens >= 0 && bucket.tokens <= Policy::kBucketSize);
    }
}

// Distinct ids without the secure random source, which would dominate the run time.
Uuid makeID(std::uint64_t counter) {
    Uuid id;
    std::memcpy(id.bytes.data(), &counter, sizeof counter);
    return id;
}

struct Client {
    bool known = false;
    std::string source;
    ClientGreeting sent = ClientGreeting::nothing;
    bool serverSpoke = false;
    double latest = 0;
    double roundTrip = 0.001;
    std::uint64_t bytes = 0;  // all it sent
    // Keeps making progress: its latest byte is never older than this part of its stall time.
    std::optional<double> pace;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Policy policy(16);  // small, so eviction is reached often
    Policy twin(16);
    std::map<Uuid, Client> clients;
    std::vector<Uuid> ids;
    double now = 0;
    policy.adoptProven(kDevice, 0);
    twin.adoptProven(kDevice, 0);
    // `reads`: what the twin's door reads from a client on the device's address that sent "SSH-":
    // the start of it only, as if the rest were still on its way.
    auto greeting = [&clients](const Uuid& id, bool reads) -> Policy::Greeting {
        return [&clients, id, reads] {
            const Client& client = clients.at(id);
            if (reads && client.source == kDevice && client.sent == ClientGreeting::ssh) return ClientGreeting::partial;
            return client.sent;
        };
    };
    // A door reads the kernel's counts against its monotonic clock, whatever time a step was given.
    double monotonic = 0;
    auto progress = [&clients, &monotonic](const Uuid& id) -> Policy::Progress {
        return [&clients, &monotonic, id] {
            const Client& client = clients.at(id);
            if (!client.pace) {
                return ConnectionActivity{client.serverSpoke, client.latest, client.roundTrip, client.bytes};
            }
            // Its pace by its round trip alone, the shortest stall time the gate may give it.
            const double stall = Policy::kStallSeconds +
                                 Policy::kStallRoundTrips * std::min(client.roundTrip, Policy::kLongestRoundTrip);
            return ConnectionActivity{client.serverSpoke, monotonic - *client.pace * stall, client.roundTrip,
                                      client.bytes};
        };
    };
    std::uint64_t counter = 0;
    std::size_t index = 0;
    double latest = 0;  // the latest time any step was given
    // Of an arrival's step: the waiters that would have left the line had the door only served it.
    std::optional<std::vector<std::pair<Uuid, Decision>>> servedAnyway;
    auto next = [&]() -> std::uint8_t { return index < size ? data[index++] : 0; };
    auto pick = [&](std::uint8_t argument) -> const Uuid* {
        return ids.empty() ? nullptr : &ids[argument % ids.size()];
    };
    // Long sequences add little beyond a few hundred steps and only slow every run down.
    for (int step = 0; step < 300 && index < size; ++step) {
        const std::uint8_t op = next();
        const std::uint8_t argument = next();
        monotonic = std::max(monotonic, now);
        servedAnyway.reset();
        switch (op % 12) {
            case 0:
            case 1:
            case 2: {  // arrival from one of a few sources, or an odd text
                std::string source;
                if (argument < 200) {
                    source = "10.0.0." + std::to_string(argument % 6 + 1);
                } else if (argument < 230) {
                    source.assign(static_cast<std::size_t>(argument - 100), 'x');  // 100 to 129 bytes
                } else if (argument < 240) {
                    source.clear();
                } else {
                    const std::size_t take = std::min<std::size_t>(argument - 239, size - index);
                    source.assign(reinterpret_cast<const char*>(data + index), take);
                    index += take;
                }
                const Uuid id = (op % 3 == 2 && !ids.empty()) ? ids[argument % ids.size()] : makeID(++counter);
                const bool held = policy.connections().contains(id) ||
                                  std::any_of(policy.line().begin(), policy.line().end(),
                                              [&](const auto& entry) { return entry.first == id; });
                if (!held) clients[id].source = source;  // an id used again, from wherever it comes now
                if (!clients[id].known) {
                    Client& client = clients[id];
                    client.known = true;
                    client.sent = static_cast<ClientGreeting>((op >> 2) % 4);  // nothing, partial, ssh or garbage
                    client.latest = now;
                }
                const auto door = (op & 0x80) ? Policy::Door::outside : Policy::Door::lan;
                const bool mayWait = (op & 0x40) != 0;
                const bool tells = (op & 0x20) != 0;  // a door that can tell what its clients do
                const bool penalised = policy.penalties().penalised(source, now);
                const bool stranger = !policy.proven(source);
                const auto ask = [&](Policy& which, bool reads) {
                    return tells ? which.decide(source, id, now,
                                                Policy::Arrival{door, mayWait, greeting(id, reads), progress(id)})
                                 : which.decide(source, id, now, door, nullptr, mayWait);
                };
                if (!policy.line().empty() && now >= latest) {
                    Policy probe = policy;
                    probe.serve(now);
                    servedAnyway = probe.takeServed();
                }
                const Decision decision = ask(policy, false);
                check(ask(twin, true) == decision);
                if (decision == Decision::admitted) {
                    check(!penalised || !stranger || (tells && clients.at(id).sent == ClientGreeting::ssh));
                    check(policy.connections().contains(id));
                    ids.push_back(id);
                } else if (decision == Decision::waiting) {
                    check(mayWait);
                    ids.push_back(id);
                }
                break;
            }
            case 3:
                if (const Uuid* id = pick(argument)) {
                    if (argument & 0x80) {
                        check(policy.releaseFailed(*id, now) == twin.releaseFailed(*id, now));
                    } else {
                        policy.release(*id, now);
                        twin.release(*id, now);
                    }
                }
                break;
            case 4:
                if (const Uuid* id = pick(argument)) {
                    policy.markAuthenticated(*id, now);
                    twin.markAuthenticated(*id, now);
                }
                break;
            case 5:
                now += argument / 8.0;
                monotonic = std::max(monotonic, now);
                break;
            case 6: now -= argument / 16.0; break;  // a clock that went back
            case 7:                                 // a client sends something, or closes
                if (const Uuid* id = pick(argument))
                    clients[*id].sent = static_cast<ClientGreeting>((argument >> 4) % 5);
                break;
            case 8:  // the door serves the line, or a wait runs out
                if (const Uuid* id = pick(argument); id && (argument & 0x80)) {
                    const bool inLine = std::any_of(policy.line().begin(), policy.line().end(),
                                                    [&](const auto& entry) { return entry.first == *id; });
                    const Decision decision = policy.endWait(*id, now);
                    check(twin.endWait(*id, now) == decision);
                    if (inLine) check((decision == Decision::admitted) == policy.connections().contains(*id));
                } else {
                    policy.serve(now);
                    twin.serve(now);
                }
                break;
            case 9: {
                const double odd[] = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                      std::numeric_limits<double>::quiet_NaN()};
                const auto before = policy.sources().size();
                const Uuid id = makeID(++counter);
                check(!policy.admit(kDevice, id, odd[argument % 3]));
                check(!twin.admit(kDevice, id, odd[argument % 3]));
                check(policy.sources().size() == before);
                break;
            }
            case 10:  // how a connection gets on
                if (const Uuid* id = pick(argument)) {
                    Client& client = clients[*id];
                    switch ((argument >> 4) % 6) {
                        case 0: client.serverSpoke = true; break;
                        case 1: client.latest = now; break;  // a byte went
                        case 2: client.pace = (argument % 16) / 16.0; break;
                        case 3: client.pace.reset(); break;
                        case 4: client.roundTrip = (argument % 16) / 4.0; break;
                        default: client.bytes = (argument % 4) * 200; break;  // 255 and more: a key exchange
                    }
                }
                break;
            default: {  // a restart took in a proof kept from before
                const std::string source = "10.0.0." + std::to_string(argument % 6 + 1);
                policy.adoptProven(source, now - argument);
                twin.adoptProven(source, now - argument);
                break;
            }
        }
        if (std::isfinite(now)) latest = std::max(latest, now);
        // Whoever leaves the line leaves it once; none that keeps making progress is replaced.
        const auto served = policy.takeServed();
        check(served == twin.takeServed());
        for (const auto& [servedID, decision] : served) {
            const Uuid id = servedID;  // a lambda cannot take a structured binding
            // Dropped for a newcomer: only one that sent nothing, or closed or sent garbage.
            if (servedAnyway && decision != Decision::admitted && decision != Decision::replaced &&
                std::find(servedAnyway->begin(), servedAnyway->end(), std::pair{id, decision}) == servedAnyway->end()) {
                const ClientGreeting sent = clients.at(id).sent;
                const bool strangersOwn = !policy.proven(clients.at(id).source);  // a refused stranger's own line
                check(strangersOwn || sent == ClientGreeting::nothing || sent == ClientGreeting::other);
            }
            check(std::none_of(policy.line().begin(), policy.line().end(),
                               [&](const auto& entry) { return entry.first == id; }));
            if (decision == Decision::replaced) {
                check(!policy.connections().contains(id));
                check(!clients.at(id).pace.has_value());
            } else {
                check((decision == Decision::admitted) == policy.connections().contains(id));
            }
        }
        checkBounds(policy);
        check(policy.connections().size() == twin.connections().size());
        check(std::equal(policy.line().begin(), policy.line().end(), twin.line().begin(), twin.line().end(),
                         [](const auto& a, const auto& b) { return a.first == b.first; }));
    }
    return 0;
}
