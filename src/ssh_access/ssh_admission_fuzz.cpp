// Drives the admission policy with arbitrary sequences of arrivals, releases, logins, clients'
// greetings, ends of waits and clock values (including clocks going back, NaN and infinity, and odd
// source texts) and checks after every step that its limits hold: 8 connections, 4 per source, 2
// waiting per source, 4 waiting in all, at most 2 of them through an outside door, a bucket of 0 to
// 8 tokens per source, bounded source and penalty tables, no admission of a penalised source
// unless its client greeted, bounded waits, and a server's first bytes to a connection never told
// before it was let in.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ssh_access/ssh_admission.h"

using tovrelin::Uuid;
using tovrelin::ssh_access::ClientGreeting;
using tovrelin::ssh_access::DirectSSHAdmissionPolicy;

namespace {

// Names the invariant that broke, which a stack trace of the inlined checks does not.
void check(bool condition, unsigned line = __builtin_LINE()) {
    if (condition) return;
    std::fprintf(stderr, "invariant broken at line %u\n", line);
    std::abort();
}

// Runs after every step, so it counts in a fixed table instead of maps: allocating here took
// most of the run time.
// `everProven`: the sources a login proved at some step of this input. Their connections through
// the outside door may use the reserve while the proof lasts and stay when it lapses, so only the
// others are held to the shared part of the waiting slots.
void checkInvariants(const DirectSSHAdmissionPolicy& policy, std::set<std::string>& everProven) {
    for (const auto& [source, at] : policy.provenSources()) everProven.insert(source);
    const auto& connections = policy.connections();
    check(connections.size() <= DirectSSHAdmissionPolicy::kMaximumConnections);
    struct Count {
        std::string_view source;
        std::size_t all = 0;
        std::size_t waiting = 0;
    };
    std::array<Count, DirectSSHAdmissionPolicy::kMaximumConnections> counts{};
    std::size_t used = 0;
    std::size_t waiting = 0;
    std::size_t outsideWaiting = 0;
    for (const auto& [id, connection] : connections) {
        outsideWaiting +=
            connection.outside && !connection.authenticated && !everProven.contains(connection.source) ? 1 : 0;
        std::size_t at = 0;
        while (at < used && counts[at].source != connection.source) ++at;
        if (at == used) counts[used++].source = connection.source;
        ++counts[at].all;
        if (!connection.authenticated) {
            ++waiting;
            ++counts[at].waiting;
        }
        check(policy.sources().contains(connection.source));
        check(!connection.banner || (connection.tellsBanner && *connection.banner >= connection.admitted));
    }
    check(waiting <= DirectSSHAdmissionPolicy::kMaximumUnauthenticated);
    check(outsideWaiting <=
          DirectSSHAdmissionPolicy::kMaximumUnauthenticated - DirectSSHAdmissionPolicy::kReservedUnauthenticated);
    check(policy.penalties().entries().size() <= policy.maximumSources());
    for (std::size_t at = 0; at < used; ++at) {
        check(counts[at].all <= DirectSSHAdmissionPolicy::kMaximumPerSource);
        check(counts[at].waiting <= DirectSSHAdmissionPolicy::kMaximumUnauthenticatedPerSource);
    }
    check(policy.sources().size() <= policy.maximumSources());
    // The line: bounded in all and per source, and never holding an admitted connection.
    const auto& line = policy.line();
    check(line.size() <= DirectSSHAdmissionPolicy::kMaximumWaiting);
    for (const auto& [id, waiter] : line) {
        check(!connections.contains(id));
        // A wait for a device's own allowance lasts a token longer for each of its waiters ahead, up to
        // a bound.
        check(policy.waitLimit(id) <= std::max(DirectSSHAdmissionPolicy::kMaximumWaitSeconds,
                                               DirectSSHAdmissionPolicy::kMaximumDeviceWaitSeconds));
        std::size_t fromSource = 0;
        for (const auto& [other, otherWaiter] : line) fromSource += otherWaiter.source == waiter.source ? 1 : 0;
        // A device's address may hold a larger share, so that it has room beside a stranger behind it.
        check(fromSource <= (policy.proven(waiter.source) ? DirectSSHAdmissionPolicy::kMaximumWaitingPerDevice
                                                          : DirectSSHAdmissionPolicy::kMaximumWaitingPerSource));
    }
    for (const auto& [source, bucket] : policy.sources()) {
        check(!source.empty() && source.size() <= DirectSSHAdmissionPolicy::kMaximumSourceBytes);
        check(bucket.tokens >= 0 && bucket.tokens <= DirectSSHAdmissionPolicy::kBucketSize);
    }
}

// Distinct ids without the secure random source, which would dominate the run time.
Uuid makeID(std::uint64_t counter) {
    Uuid id;
    std::memcpy(id.bytes.data(), &counter, sizeof counter);
    return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    DirectSSHAdmissionPolicy policy(16);  // small, so eviction is reached often
    std::vector<Uuid> ids;
    std::map<Uuid, ClientGreeting> sent;  // what each client sent, as its door tells it
    std::set<std::string> everProven;
    auto greetingOf = [&sent](const Uuid& id) {
        return [&sent, id] {
            const auto found = sent.find(id);
            return found == sent.end() ? ClientGreeting::nothing : found->second;
        };
    };
    double now = 0;
    std::uint64_t counter = 0;
    std::size_t index = 0;
    auto next = [&]() -> std::uint8_t { return index < size ? data[index++] : 0; };
    // Long sequences add little beyond a few hundred steps and only slow every run down.
    for (int step = 0; step < 300 && index < size; ++step) {
        const std::uint8_t op = next();
        const std::uint8_t argument = next();
        switch (op % 10) {
            case 0:
            case 1:
            case 2: {  // arrival from one of a few sources, or an odd text
                std::string source;
                if (argument < 200) {
                    source = "10.0.0." + std::to_string(argument % 24);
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
                const auto before = policy.connections().size();
                const bool penalised = policy.penalties().penalised(source, now);
                const auto door =
                    (op & 0x80) ? DirectSSHAdmissionPolicy::Door::outside : DirectSSHAdmissionPolicy::Door::lan;
                const bool mayWait = (op & 0x40) != 0;
                const bool tells = (op & 0x20) != 0;  // a door that can tell what its clients send
                // and when the server first spoke to them
                const bool tellsBanner = tells && (op & 0x10) != 0;
                // One of two identification lines, or none seen, as the door read it.
                static const std::string kLines[] = {"", "SSH-2.0-a", "SSH-2.0-b"};
                const std::string& line = kLines[(op >> 3) % 3];
                const auto decision =
                    tells ? policy.decide(source, id, now,
                                          DirectSSHAdmissionPolicy::Arrival{door, mayWait, greetingOf(id), std::nullopt,
                                                                            tellsBanner, [line] { return line; }})
                          : policy.decide(source, id, now, door, nullptr, mayWait);
                if (decision == DirectSSHAdmissionPolicy::Decision::admitted) {
                    check(!penalised || (tells && greetingOf(id)() == ClientGreeting::ssh));
                    check(policy.connections().contains(id));
                    // Waiters may have gone in first; a newcomer that greeted may have replaced one.
                    check(policy.connections().size() >= before);
                    ids.push_back(id);
                } else if (decision == DirectSSHAdmissionPolicy::Decision::waiting) {
                    check(mayWait && (!penalised || tells));
                    ids.push_back(id);
                }
                break;
            }
            case 3:
                if (ids.empty()) break;
                if (argument & 0x80) {
                    policy.releaseFailed(ids[argument % ids.size()], now);
                } else {
                    policy.release(ids[argument % ids.size()]);
                }
                break;
            case 4:
                if (ids.empty()) break;
                if (argument & 0x40) {
                    policy.bannerSent(ids[argument % ids.size()], now);  // the server spoke first
                } else {
                    policy.markAuthenticated(ids[argument % ids.size()]);
                }
                break;
            case 5: now += argument / 8.0; break;
            case 6:
                now -= argument / 16.0;  // a clock that went back
                break;
            case 7:  // a client sends something
                if (!ids.empty()) sent[ids[argument % ids.size()]] = static_cast<ClientGreeting>((argument >> 4) % 5);
                break;
            case 8:  // the door serves the line, or a wait runs out
                if (argument & 0x80 && !ids.empty()) {
                    const Uuid& id = ids[argument % ids.size()];
                    const bool inLine = std::any_of(policy.line().begin(), policy.line().end(),
                                                    [&](const auto& entry) { return entry.first == id; });
                    const auto decision = policy.endWait(id, now);
                    if (inLine)
                        check((decision == DirectSSHAdmissionPolicy::Decision::admitted) ==
                              policy.connections().contains(id));
                } else {
                    policy.serve(now);
                }
                break;
            default: {
                const double odd[] = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                      std::numeric_limits<double>::quiet_NaN()};
                const auto before = policy.sources().size();
                check(!policy.admit("10.0.0.1", makeID(++counter), odd[argument % 3]));
                check(policy.sources().size() == before);
                break;
            }
        }
        // Whoever leaves the line leaves it once: admitted into the table, or refused and gone.
        for (const auto& served : policy.takeServed()) {
            const Uuid& id = served.first;
            const auto decision = served.second;
            const bool inLine = std::any_of(policy.line().begin(), policy.line().end(),
                                            [&](const auto& entry) { return entry.first == id; });
            check(!inLine);
            check((decision == DirectSSHAdmissionPolicy::Decision::admitted) == policy.connections().contains(id));
        }
        checkInvariants(policy, everProven);
    }
    return 0;
}
