#include "ssh_access/ssh_admission.h"

#include <set>

namespace tovrelin::ssh_access {

namespace {

ClientGreeting greetingOf(const DirectSSHAdmissionPolicy::Greeting& greeting) {
    return greeting ? greeting() : ClientGreeting::begun;
}

}  // namespace

DirectSSHAdmissionPolicy::Decision DirectSSHAdmissionPolicy::decide(std::string_view source, const Uuid& id, double now,
                                                                    const Arrival& arrival,
                                                                    std::optional<double>* newPenalty) {
    constexpr Decision refused = Decision::refused;
    if (source.empty() || source.size() > kMaximumSourceBytes || !std::isfinite(now)) return refused;
    const bool queued = std::any_of(line_.begin(), line_.end(), [&](const auto& entry) { return entry.first == id; });
    if (connections_.contains(id) || queued) return refused;
    // Without a line to wait in, a full table refuses before any source is touched.
    if (!arrival.mayWait && connections_.size() >= kMaximumConnections) return refused;
    clock(now);
    const bool outside = arrival.door == Door::outside;
    // A client can often be told by what it sent before the door got to it.
    const ClientGreeting sent = arrival.greeting ? arrival.greeting() : ClientGreeting::nothing;
    const bool greeted = sent == ClientGreeting::ssh;
    // Silent since the door took it, when the door looked for its first bytes before asking.
    const double since = arrival.accepted && std::isfinite(*arrival.accepted) ? std::min(now, *arrival.accepted) : now;
    // On a device's address, a client that sent an identification which failed there is no longer
    // taken for the device's.
    const bool suspectHere = suspect(source, lineOf(arrival.identification), now);
    auto join = [&](bool own) {
        const double limit = waitLimitFor(source, own, suspectHere, now);
        line_.emplace_back(id, Waiter{std::string(source), outside, arrival.greeting, since, greeted, own,
                                      arrival.tellsBanner, limit, arrival.identification});
        return Decision::waiting;
    };
    // Before any slot or token: a penalised source costs nothing but this lookup, unless its door
    // can tell whether the client speaks SSH; then a client that greets is judged like any other.
    // A client that greets is judged past a penalty only on a device's address, or where the penalty
    // was for silence alone: scanners and password guessers greet too, and fail having spoken.
    const bool judgedPast = proven(source, now) || !spokeBeforeFailing(source, now);
    if (penalties_.penalised(source, now) && !(greeted && judgedPast)) {
        if (!judgedPast || !arrival.mayWait || !arrival.greeting || sent == ClientGreeting::other) {
            return Decision::penalised;
        }
        if (!makeRoomInLine(source, restricted(source, outside, now), now, false, suspectHere)) {
            return Decision::penalised;
        }
        return join(true);
    }
    // A slot that time has freed goes to those already waiting, not to whoever arrives now. With
    // every slot taken (a flood) nothing can be served: the line is not walked for each arrival.
    if (!line_.empty() && hasFreeSlot()) serveLine(now);

    // One whose look is already over is a client waiting for the server, like one in line.
    const bool client = !greeted && arrival.greeting && now - since >= kLookSeconds &&
                        (sent == ClientGreeting::nothing || sent == ClientGreeting::partial);
    const Verdict verdict = judge(source, now, Claim{outside, client ? 1 : tokensNeeded(arrival.greeting, greeted)});
    if (verdict == Verdict::admit) {
        connections_.emplace(id, Connection{std::string(source), false, outside, arrival.greeting, now,
                                            arrival.tellsBanner, std::nullopt, lineOf(arrival.identification)});
        return Decision::admitted;
    }
    if (greeted || (proven(source, now) && sent != ClientGreeting::other)) {
        // Those already in line for a place of this address come before a newcomer.
        if (!line_.empty()) serveLine(now);
        if (replace(id,
                    Connection{std::string(source), false, outside, arrival.greeting, now, arrival.tellsBanner,
                               std::nullopt, lineOf(arrival.identification)},
                    greeted, suspectHere, now)) {
            return Decision::admitted;
        }
    }
    if (arrival.mayWait && sent != ClientGreeting::other) {
        const bool shared = verdict == Verdict::slotsTaken || verdict == Verdict::full;
        // Waits for its own source: to greet for the last token, to greet and replace a connection
        // of its source that sends nothing, or, a device's address, for its own allowance.
        const bool own = verdict == Verdict::lastToken || holdsSilent(source) ||
                         (proven(source, now) && (verdict == Verdict::noToken || verdict == Verdict::ownSlotsTaken));
        if ((shared || own) && makeRoomInLine(source, restricted(source, outside, now), now, greeted, suspectHere)) {
            return join(!shared);
        }
        // On a device's address a connection still silent after sshd spoke to it gives way within a
        // moment: a newcomer is not refused for a line full of young silent waiters meanwhile (it
        // cannot be told from them, and the place is as much its as theirs). The oldest of them,
        // which has had its turn longest, goes.
        if (own && proven(source, now) && !suspectHere && heardBannerSilent(source) && dropOldestSilentWaiter(source) &&
            hasRoomInLine(source, restricted(source, outside, now), now)) {
            return join(true);
        }
    }
    // A stranger that finds the waiting slots taken and no room in line for it is queueing up
    // behind a flood (or is one): it waits out a penalty like a failed connection, so it cannot
    // take over the slots the moment they free. A source a key logged in from lately never is.
    if ((verdict == Verdict::slotsTaken || verdict == Verdict::ownSlotsTaken) && !proven(source, now)) {
        const auto penalty = penalties_.strike(source, now);
        if (newPenalty) *newPenalty = penalty;
        // Once refused, its own places in line, if any, go with it.
        if (!penalties_.penalised(source, now)) return refused;
        std::erase_if(line_, [&](const auto& entry) {
            if (entry.second.source != source) return false;
            served_.emplace_back(entry.first, Decision::penalised);
            return true;
        });
    }
    return refused;
}

DirectSSHAdmissionPolicy::Verdict DirectSSHAdmissionPolicy::judge(std::string_view source, double now,
                                                                  const Claim& claim) {
    std::set<std::string, std::less<>> active;
    for (const auto& [connectionID, connection] : connections_) active.insert(connection.source);
    for (const auto& [waiterID, waiter] : line_) active.insert(waiter.source);
    std::erase_if(sources_, [&](const auto& entry) {
        return !active.contains(entry.first) && !(now - entry.second.lastUsed < kSourceIdleLimit);
    });

    auto existing = sources_.find(source);
    if (existing == sources_.end() && sources_.size() >= maximumSources_) {
        auto oldest = sources_.end();
        for (auto entry = sources_.begin(); entry != sources_.end(); ++entry) {
            if (active.contains(entry->first)) continue;
            if (oldest == sources_.end() || entry->second.lastUsed < oldest->second.lastUsed) oldest = entry;
        }
        if (oldest == sources_.end()) return Verdict::refuse;
        sources_.erase(oldest);
    }

    Source bucket = existing != sources_.end() ? existing->second : Source{kBucketSize, now, now};
    const double elapsed = std::max(0.0, now - bucket.updated);
    bucket.tokens = std::min(kBucketSize, bucket.tokens + elapsed / secondsPerToken(source, now));
    bucket.updated = std::max(now, bucket.updated);
    bucket.lastUsed = std::max(now, bucket.lastUsed);

    // Outside connections and recently penalised sources share what the reserve leaves, so that
    // neither a host on the internet nor a LAN flood can hold every waiting slot.
    const bool restrictedHere = restricted(source, claim.outside, now);
    std::size_t held = 0;
    std::size_t fromSource = 0;
    std::size_t unauthenticatedFromSource = 0;
    std::size_t unauthenticated = 0;
    std::size_t restrictedUnauthenticated = 0;
    for (const auto& [connectionID, connection] : connections_) {
        if (claim.replacing && connectionID == *claim.replacing) continue;
        ++held;
        if (!connection.authenticated) {
            ++unauthenticated;
            if (restrictedHere && restricted(connection.source, connection.outside, now)) ++restrictedUnauthenticated;
        }
        if (connection.source != source) continue;
        ++fromSource;
        if (!connection.authenticated) ++unauthenticatedFromSource;
    }
    const std::string key(source);
    sources_[key] = bucket;
    // One that takes another's place takes its token too.
    const bool tokenNeeded = !claim.replacing;
    const bool sharedTaken =
        unauthenticated >= kMaximumUnauthenticated ||
        (restrictedHere && restrictedUnauthenticated >= kMaximumUnauthenticated - kReservedUnauthenticated);
    if (fromSource >= kMaximumPerSource) return Verdict::refuse;
    if (unauthenticatedFromSource >= kMaximumUnauthenticatedPerSource) return Verdict::ownSlotsTaken;
    if (tokenNeeded && bucket.tokens < 1) return sharedTaken ? Verdict::ownSlotsTaken : Verdict::noToken;
    if (sharedTaken) return Verdict::slotsTaken;
    if (held >= kMaximumConnections) return Verdict::full;
    if (tokenNeeded && bucket.tokens < claim.tokens) return Verdict::lastToken;
    if (tokenNeeded) sources_[key].tokens -= 1;
    return Verdict::admit;
}

bool DirectSSHAdmissionPolicy::replace(const Uuid& id, Connection incoming, bool greeted, bool newcomerSuspect,
                                       double now) {
    const std::string source = incoming.source;
    const bool device = proven(source, now);
    // On a device's address, a client whose identification failed there goes first, to a newcomer
    // whose own did not, the oldest such. Then one silent for a moment after sshd spoke to it: it is
    // no client, while one past an honest login may still be the device's own on a slow day. Then
    // the oldest of the rest that may go.
    std::optional<Uuid> foreign;
    double foreignFrom = 0;
    std::optional<Uuid> silent;
    double silentFrom = 0;
    std::optional<Uuid> overdue;
    double overdueFrom = 0;
    for (const auto& [connectionID, connection] : connections_) {
        if (connection.source != source || connection.authenticated || !connection.greeting) continue;
        // Not one let in at this very moment, from the line the newcomer's arrival served first.
        if (device && !newcomerSuspect && connection.admitted < now &&
            suspect(source, connection.identification, now)) {
            if (!foreign || connection.admitted < foreignFrom) {
                foreign = connectionID;
                foreignFrom = connection.admitted;
            }
            continue;
        }
        // On a device's address, one still not logged in when an honest login would have finished
        // gives way whatever it sent (a greeting, a byte, a key exchange at a crawl), and one still
        // silent a moment after the server spoke to it gives way to any newcomer: a client that waits
        // for the server's identification answers it at once, so the newcomer may be the device's.
        // Elsewhere only silence gives way, and only to a client that greeted. Where the door does
        // not tell when sshd spoke, that is taken to be when the connection was let in.
        const auto quietFrom = silentSince(connection);
        const bool quiet = (greeted || device) && quietFrom && now - *quietFrom >= kQuietSeconds;
        if (quiet && connection.tellsBanner) {
            if (!silent || *quietFrom < silentFrom) {
                silent = connectionID;
                silentFrom = *quietFrom;
            }
            continue;
        }
        if ((quiet || (device && now - connection.admitted >= kHonestLoginSeconds)) &&
            (!overdue || connection.admitted < overdueFrom)) {
            overdue = connectionID;
            overdueFrom = connection.admitted;
        }
    }
    const std::optional<Uuid> oldest = foreign ? foreign : silent ? silent : overdue;
    if (!oldest || judge(source, now, Claim{incoming.outside, 1, &*oldest}) != Verdict::admit) return false;
    // One that identified itself and gave way on a device's address, still not logged in past an
    // honest login, failed there as surely as one whose deadline ran out: a stranger that reconnects
    // the moment its place is taken never reaches that deadline.
    if (const Connection& leaving = connections_.at(*oldest); device && now - leaving.admitted >= kHonestLoginSeconds) {
        noteFailedIdentification(source, leaving.identification, now);
    }
    connections_.erase(*oldest);
    served_.emplace_back(*oldest, Decision::replaced);
    incoming.admitted = now;
    connections_.emplace(id, std::move(incoming));
    return true;
}

std::optional<double> DirectSSHAdmissionPolicy::silentSince(const Connection& connection) {
    if (!connection.greeting || connection.greeting() != ClientGreeting::nothing) return std::nullopt;
    return connection.tellsBanner ? connection.banner : std::optional(connection.admitted);
}

bool DirectSSHAdmissionPolicy::heardBannerSilent(std::string_view source) const {
    return std::any_of(connections_.begin(), connections_.end(), [&](const auto& entry) {
        const Connection& connection = entry.second;
        return connection.source == source && !connection.authenticated && connection.tellsBanner &&
               connection.banner && silentSince(connection);
    });
}

bool DirectSSHAdmissionPolicy::dropOldestSilentWaiter(std::string_view source) {
    const auto oldest = std::find_if(line_.begin(), line_.end(), [&](const auto& entry) {
        const Waiter& waiter = entry.second;
        return waiter.source == source && !waiter.greeted && waiter.greeting &&
               waiter.greeting() == ClientGreeting::nothing;
    });
    if (oldest == line_.end()) return false;
    served_.emplace_back(oldest->first, Decision::refused);
    line_.erase(oldest);
    return true;
}

double DirectSSHAdmissionPolicy::waitLimitFor(std::string_view source, bool own, bool suspectNewcomer,
                                              double now) const {
    if (!own) return kMaximumWaitSeconds;
    if (!proven(source, now)) return kMaximumOwnWaitSeconds;
    // A device's address waits its turn for the address's tokens behind the stranger's connections
    // already in line (a wrong-key loop keeps one there): a token for each of them, then its own.
    // Suspect ones are served after it.
    const auto ahead = std::count_if(line_.begin(), line_.end(), [&](const auto& entry) {
        return entry.second.source == source &&
               (suspectNewcomer || !suspect(source, lineOf(entry.second.identification), now));
    });
    return std::min(kMaximumDeviceWaitSeconds,
                    kMaximumOwnWaitSeconds + static_cast<double>(ahead) * kProvenSecondsPerToken);
}

bool DirectSSHAdmissionPolicy::holdsSilent(std::string_view source) const {
    return std::any_of(connections_.begin(), connections_.end(), [&](const auto& entry) {
        const Connection& connection = entry.second;
        return connection.source == source && !connection.authenticated && connection.greeting &&
               connection.greeting() == ClientGreeting::nothing;
    });
}

bool DirectSSHAdmissionPolicy::hasRoomInLine(std::string_view source, bool restrictedHere, double now) const {
    if (line_.size() >= kMaximumWaiting) return false;
    std::size_t fromSource = 0;
    std::size_t restrictedWaiting = 0;
    for (const auto& [id, waiter] : line_) {
        fromSource += waiter.source == source ? 1 : 0;
        restrictedWaiting += restricted(waiter.source, waiter.outside, now) ? 1 : 0;
    }
    if (fromSource >= (proven(source, now) ? kMaximumWaitingPerDevice : kMaximumWaitingPerSource)) return false;
    return !restrictedHere || restrictedWaiting < kMaximumRestrictedWaiting;
}

bool DirectSSHAdmissionPolicy::makeRoomInLine(std::string_view source, bool restrictedHere, double now, bool greeted,
                                              bool suspectNewcomer) {
    if (hasRoomInLine(source, restrictedHere, now)) return true;
    const bool device = proven(source, now);
    // On a device's address, one whose identification failed there holds no place the device needs,
    // and gives it up first; a newcomer whose own failed there takes no other's place.
    auto idle = line_.end();
    if (device && !suspectNewcomer) {
        idle = std::find_if(line_.begin(), line_.end(), [&](const auto& entry) {
            return entry.second.source == source && suspect(source, lineOf(entry.second.identification), now);
        });
    }
    // A waiter of the same source that sent no SSH, or has sent nothing for a moment, holds no place
    // a client that may greet needs; one that has greeted takes the place of any silent one (a
    // stranger reconnecting at once keeps the line filled with silence younger than a moment).
    for (auto entry = line_.begin(); idle == line_.end() && entry != line_.end(); ++entry) {
        const Waiter& waiter = entry->second;
        if (waiter.source != source || waiter.greeted || !waiter.greeting) continue;
        const ClientGreeting sent = waiter.greeting();
        const bool silent = sent == ClientGreeting::nothing && !(device && suspectNewcomer) &&
                            (greeted || now - waiter.since >= kQuietSeconds);
        if (sent == ClientGreeting::other || silent) idle = entry;
    }
    if (idle == line_.end()) return false;
    served_.emplace_back(idle->first, Decision::refused);
    line_.erase(idle);
    return hasRoomInLine(source, restrictedHere, now);
}

bool DirectSSHAdmissionPolicy::hasFreeSlot() const {
    if (connections_.size() >= kMaximumConnections) return false;
    std::size_t unauthenticated = 0;
    for (const auto& [id, connection] : connections_) unauthenticated += connection.authenticated ? 0 : 1;
    return unauthenticated < kMaximumUnauthenticated;
}

std::optional<DirectSSHAdmissionPolicy::Decision> DirectSSHAdmissionPolicy::serveWaiter(const Uuid& id, Waiter& waiter,
                                                                                        double now, bool lastCall) {
    const ClientGreeting sent = waiter.greeting && !waiter.greeted ? waiter.greeting() : ClientGreeting::nothing;
    if (sent == ClientGreeting::ssh) waiter.greeted = true;
    if (sent == ClientGreeting::other) return Decision::refused;
    const bool device = proven(waiter.source, now);
    const bool client = waiter.greeted || looked(waiter, now);
    // A penalised source gets in only as a client: on a device's address one that greeted or one
    // that waits for the server to speak first; elsewhere one that greeted, where the penalty was
    // for silence alone.
    if (penalties_.penalised(waiter.source, now) && !(device && client) &&
        !(waiter.greeted && !spokeBeforeFailing(waiter.source, now))) {
        if (!waiter.greeting || (!device && spokeBeforeFailing(waiter.source, now))) return Decision::penalised;
        return lastCall ? std::optional(Decision::penalised) : std::nullopt;
    }
    const double tokens = lastCall || client ? 1 : tokensNeeded(waiter.greeting, waiter.greeted);
    const Verdict verdict = judge(waiter.source, now, Claim{waiter.outside, tokens});
    if (verdict == Verdict::admit) {
        connections_.emplace(id, Connection{waiter.source, false, waiter.outside, waiter.greeting, now,
                                            waiter.tellsBanner, std::nullopt, lineOf(waiter.identification)});
        return Decision::admitted;
    }
    if ((waiter.greeted || device) &&
        replace(id,
                Connection{waiter.source, false, waiter.outside, waiter.greeting, now, waiter.tellsBanner, std::nullopt,
                           lineOf(waiter.identification)},
                waiter.greeted, suspect(waiter.source, lineOf(waiter.identification), now), now)) {
        return Decision::admitted;
    }
    if (lastCall || verdict == Verdict::refuse) return Decision::refused;
    // Out of tokens, one that waited for a shared slot leaves; one waiting for its source's own
    // allowance stays.
    if (verdict == Verdict::noToken && !waiter.own) return Decision::refused;
    return std::nullopt;  // still no place for it: it keeps its place in line
}

void DirectSSHAdmissionPolicy::serveLine(double now) {
    // Clients first: one that greeted, or one that waits for the server's identification (RFC 4253
    // lets a client wait for it) once its look is over, is worth the place more than one whose first
    // bytes may still come. Last, on a device's address, clients whose identification failed there.
    // Arrival order within each.
    // Ranked once, so that a greeting arriving meanwhile cannot make a waiter miss every pass.
    enum Rank { client, undecided, suspected };
    std::map<Uuid, Rank> ranks;
    for (auto& [id, waiter] : line_) {
        if (!waiter.greeted && waiter.greeting && waiter.greeting() == ClientGreeting::ssh) waiter.greeted = true;
        ranks[id] = suspect(waiter.source, lineOf(waiter.identification), now) ? suspected
                    : waiter.greeted || looked(waiter, now)                    ? client
                                                                               : undecided;
    }
    for (const Rank pass : {client, undecided, suspected}) {
        for (auto entry = line_.begin(); entry != line_.end();) {
            auto& [id, waiter] = *entry;
            if (ranks[id] != pass) {
                ++entry;
                continue;
            }
            const auto outcome = serveWaiter(id, waiter, now);
            if (!outcome) {
                ++entry;
                continue;
            }
            served_.emplace_back(id, *outcome);
            entry = line_.erase(entry);
        }
    }
}

DirectSSHAdmissionPolicy::Decision DirectSSHAdmissionPolicy::endWait(const Uuid& id, double now) {
    clock(now);
    auto found = std::find_if(line_.begin(), line_.end(), [&](const auto& entry) { return entry.first == id; });
    if (found == line_.end()) return connections_.contains(id) ? Decision::admitted : Decision::refused;
    Waiter waiter = found->second;
    line_.erase(found);
    const Decision decision = serveWaiter(id, waiter, latest_, true).value_or(Decision::refused);
    serveLine(latest_);
    return decision;
}

std::optional<double> DirectSSHAdmissionPolicy::retryDue(const Uuid& id) const {
    const auto found = std::find_if(line_.begin(), line_.end(), [&](const auto& entry) { return entry.first == id; });
    if (found == line_.end()) return std::nullopt;
    const Waiter& waiter = found->second;
    std::optional<double> due;
    auto sooner = [&](double at) {
        if (at > latest_ && (!due || at < *due)) due = at;
    };
    // Its look ends: a client that waits for the server counts as a client from then on.
    if (waiter.greeting && !waiter.greeted) sooner(waiter.since + kLookSeconds);
    // A connection of a device's address runs past an honest login, or stays silent a moment after
    // the server spoke, and may give way.
    if (proven(waiter.source, latest_)) {
        const bool suspectWaiter = suspect(waiter.source, lineOf(waiter.identification), latest_);
        for (const auto& [connectionID, connection] : connections_) {
            if (connection.source == waiter.source && !connection.authenticated && connection.greeting) {
                // One whose line failed here, let in from the line at the moment this one came, gives
                // way a moment later.
                if (!suspectWaiter && suspect(waiter.source, connection.identification, latest_)) {
                    sooner(connection.admitted + kMomentSeconds);
                }
                sooner(connection.admitted + kHonestLoginSeconds);
                if (const auto quietFrom = silentSince(connection)) sooner(*quietFrom + kQuietSeconds);
            }
        }
    }
    const auto bucket = sources_.find(waiter.source);
    const double needed = looked(waiter, latest_) ? 1 : tokensNeeded(waiter.greeting, waiter.greeted);
    if (bucket != sources_.end() && bucket->second.tokens < needed) {
        sooner(bucket->second.updated + (needed - bucket->second.tokens) * secondsPerToken(waiter.source, latest_));
    }
    return due;
}

double DirectSSHAdmissionPolicy::waitLimit(const Uuid& id) const {
    const auto found = std::find_if(line_.begin(), line_.end(), [&](const auto& entry) { return entry.first == id; });
    return found != line_.end() ? found->second.limit : kMaximumWaitSeconds;
}

void DirectSSHAdmissionPolicy::giveTokenBack(std::string_view source) {
    auto found = sources_.find(source);
    if (found != sources_.end()) found->second.tokens = std::min(kBucketSize, found->second.tokens + 1);
}

void DirectSSHAdmissionPolicy::release(const Uuid& id, std::optional<double> now) {
    auto found = connections_.find(id);
    if (found != connections_.end()) {
        // A client that sent nothing cost its source nothing.
        if (!found->second.authenticated && greetingOf(found->second.greeting) == ClientGreeting::nothing) {
            giveTokenBack(found->second.source);
        }
        connections_.erase(found);
    }
    std::erase_if(line_, [&](const auto& entry) { return entry.first == id; });
    serveLine(clock(now));
}

std::optional<double> DirectSSHAdmissionPolicy::releaseFailed(const Uuid& id, double now) {
    clock(now);
    auto found = connections_.find(id);
    if (found == connections_.end()) {
        release(id, now);  // never admitted: it only leaves the line
        return std::nullopt;
    }
    const Connection connection = found->second;
    connections_.erase(found);
    std::optional<double> penalty;
    if (!connection.authenticated) {
        if (greetingOf(connection.greeting) == ClientGreeting::nothing) {
            giveTokenBack(connection.source);
        } else {
            noteSpokenFailure(connection.source, now);
            noteFailedIdentification(connection.source, connection.identification, latest_);
        }
        // A failure from a device's address may be a stranger behind the same address: the device
        // keeps its mark.
        penalty = penalties_.strike(connection.source, now, standing(connection.source, now));
    }
    serveLine(latest_);
    return penalty;
}

bool DirectSSHAdmissionPolicy::spokeBeforeFailing(std::string_view source, double now) const {
    const auto found = spoke_.find(source);
    return found != spoke_.end() && penalties_.recorded(source, now);
}

void DirectSSHAdmissionPolicy::noteSpokenFailure(std::string_view source, double now) {
    std::erase_if(spoke_, [&](const auto& entry) { return !penalties_.recorded(entry.first, now); });
    spoke_[std::string(source)] = now;
    if (spoke_.size() > maximumSources_) {
        spoke_.erase(std::min_element(spoke_.begin(), spoke_.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
}

void DirectSSHAdmissionPolicy::forgive(std::string_view source, std::optional<double> now) {
    clock(now);
    penalties_.clear(source);
    if (const auto found = spoke_.find(source); found != spoke_.end()) spoke_.erase(found);
    auto found = proven_.find(source);
    if (found == proven_.end()) found = proven_.emplace(std::string(source), Proven{latest_, -kProvenSeconds}).first;
    found->second.latest = std::max(found->second.latest, latest_);
    if (provenNotKept_ || !(found->second.latest - found->second.noted < kProvenRenewalSeconds)) {
        found->second.noted = found->second.latest;
        provenNotKept_ = false;
        ++provenRevision_;
    }
    dropOldestProven();
}

void DirectSSHAdmissionPolicy::dropOldestProven() {
    if (proven_.size() <= maximumSources_) return;
    proven_.erase(std::min_element(proven_.begin(), proven_.end(),
                                   [](const auto& a, const auto& b) { return a.second.latest < b.second.latest; }));
}

bool DirectSSHAdmissionPolicy::suspect(std::string_view source, std::string_view line, double now) const {
    if (line.empty() || !proven(source, now)) return false;
    const auto failed = failedIdentifications_.find(source);
    if (failed == failedIdentifications_.end()) return false;
    const bool failedHere = std::any_of(failed->second.begin(), failed->second.end(), [&](const auto& entry) {
        return entry.first == line && now - entry.second < kFailedIdentificationSeconds;
    });
    if (!failedHere) return false;
    const auto& loggedIn = proven_.find(source)->second.identifications;
    return std::find(loggedIn.begin(), loggedIn.end(), line) == loggedIn.end();
}

void DirectSSHAdmissionPolicy::noteFailedIdentification(std::string_view source, std::string line, double now) {
    if (line.empty()) return;
    for (auto entry = failedIdentifications_.begin(); entry != failedIdentifications_.end();) {
        std::erase_if(entry->second,
                      [&](const auto& failed) { return !(now - failed.second < kFailedIdentificationSeconds); });
        entry = entry->second.empty() ? failedIdentifications_.erase(entry) : std::next(entry);
    }
    auto& failed = failedIdentifications_[std::string(source)];
    std::erase_if(failed, [&](const auto& entry) { return entry.first == line; });
    failed.emplace_back(std::move(line), now);
    if (failed.size() > kIdentificationsPerSource) failed.erase(failed.begin());
    if (failedIdentifications_.size() > maximumSources_) {
        failedIdentifications_.erase(std::min_element(
            failedIdentifications_.begin(), failedIdentifications_.end(),
            [](const auto& a, const auto& b) { return a.second.back().second < b.second.back().second; }));
    }
}

void DirectSSHAdmissionPolicy::bannerSent(const Uuid& id, double now) {
    auto found = connections_.find(id);
    // Only from a door that said it would tell: for the others silence counts from their admission.
    if (found == connections_.end() || !found->second.tellsBanner || found->second.banner) return;
    found->second.banner = clock(now);
}

void DirectSSHAdmissionPolicy::markAuthenticated(const Uuid& id, std::optional<double> now) {
    auto found = connections_.find(id);
    if (found == connections_.end() || found->second.authenticated) return;
    found->second.authenticated = true;
    clock(now);
    // A login costs its source nothing: the tokens ration the attempts that fail.
    giveTokenBack(found->second.source);
    forgive(found->second.source);
    // What the device's client says it is: a stranger's failures with it never make it suspect.
    if (const std::string& line = found->second.identification; !line.empty()) {
        if (const auto proven = proven_.find(found->second.source); proven != proven_.end()) {
            auto& kept = proven->second.identifications;
            std::erase(kept, line);
            kept.push_back(line);
            if (kept.size() > kIdentificationsPerSource) kept.erase(kept.begin());
        }
    }
    serveLine(latest_);
}

std::vector<std::pair<std::string, double>> DirectSSHAdmissionPolicy::provenSources() const {
    std::vector<std::pair<std::string, double>> sources;
    for (const auto& [source, record] : proven_) {
        if (latest_ - record.latest < kProvenSeconds) sources.emplace_back(source, record.latest);
    }
    return sources;
}

void DirectSSHAdmissionPolicy::adoptProven(std::string_view source, double at) {
    if (source.empty() || source.size() > kMaximumSourceBytes || !std::isfinite(at)) return;
    // What was kept counts as noted: the next login renews it only after an hour.
    auto found = proven_.find(source);
    if (found == proven_.end()) found = proven_.emplace(std::string(source), Proven{at, at}).first;
    found->second.latest = std::max(found->second.latest, at);
    found->second.noted = std::max(found->second.noted, at);
    dropOldestProven();
}

}  // namespace tovrelin::ssh_access
