#include "ssh_access/ssh_admission.h"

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
    const ClientGreeting sent = arrival.greeting ? arrival.greeting() : ClientGreeting::nothing;
    const bool greeted = sent == ClientGreeting::ssh;
    const bool garbage = sent == ClientGreeting::other;
    const bool silent = arrival.greeting && sent == ClientGreeting::nothing;
    auto join = [&](bool own) {
        line_.emplace_back(id, Waiter{std::string(source), outside, arrival.greeting, arrival.progress, now, greeted,
                                      own, waitLimitFor(source, own, now)});
        return Decision::waiting;
    };
    // Before any slot or token: a penalised source costs nothing but this lookup. Where the penalty
    // was for silence alone, a client that has not greeted yet may wait in line to greet.
    if (!passesPenalty(source, sent, greeted, now)) {
        if (garbage || !arrival.mayWait || !arrival.greeting || proven(source, now) ||
            spokeBeforeFailing(source, now) || !makeRoomInLine(source, restricted(source, outside, now), silent, now)) {
            return Decision::penalised;
        }
        return join(true);
    }
    // No SSH client: nothing to serve, and nothing spent on it.
    if (garbage) return refused;
    // Those already in line come before a newcomer: for a slot time freed, and for a connection of
    // their source that stalled.
    if (!line_.empty()) serveLine(now);

    const Verdict verdict = judge(source, now, Claim{outside});
    if (verdict == Verdict::admit) {
        connections_.emplace(id,
                             Connection{std::string(source), false, outside, arrival.greeting, now, arrival.progress});
        return Decision::admitted;
    }
    if (replace(id, source, outside, arrival.greeting, arrival.progress, now)) {
        return Decision::admitted;
    }
    if (arrival.mayWait) {
        const bool shared = verdict == Verdict::slotsTaken || verdict == Verdict::full;
        // Waits for its own source's places (one of them may stall), or, a device's address, for its
        // allowance.
        const bool device = proven(source, now);
        const bool own = (verdict == Verdict::ownSlotsTaken && (device || holdsReplaceable(source))) ||
                         (verdict == Verdict::noToken && device);
        if ((shared || own) && makeRoomInLine(source, restricted(source, outside, now), silent, now)) {
            return join(!shared);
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

bool DirectSSHAdmissionPolicy::passesPenalty(std::string_view source, ClientGreeting sent, bool greeted,
                                             double now) const {
    if (!penalties_.penalised(source, now)) return true;
    // A device's address is shared with whoever fails there: only garbage is kept out.
    if (proven(source, now)) return sent != ClientGreeting::other;
    // Scanners and password guessers greet too, and fail having spoken.
    return greeted && !spokeBeforeFailing(source, now);
}

DirectSSHAdmissionPolicy::Verdict DirectSSHAdmissionPolicy::judge(std::string_view source, double now,
                                                                  const Claim& claim) {
    // Asked only of idle sources, and on a full table: the gate asks this for every waiter it serves.
    auto active = [&](std::string_view name) {
        return std::any_of(connections_.begin(), connections_.end(),
                           [&](const auto& entry) { return entry.second.source == name; }) ||
               std::any_of(line_.begin(), line_.end(), [&](const auto& entry) { return entry.second.source == name; });
    };
    std::erase_if(sources_, [&](const auto& entry) {
        return !(now - entry.second.lastUsed < kSourceIdleLimit) && !active(entry.first);
    });

    auto existing = sources_.find(source);
    if (existing == sources_.end() && sources_.size() >= maximumSources_) {
        auto oldest = sources_.end();
        for (auto entry = sources_.begin(); entry != sources_.end(); ++entry) {
            if (active(entry->first)) continue;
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
    if (tokenNeeded) sources_[key].tokens -= 1;
    return Verdict::admit;
}

double DirectSSHAdmissionPolicy::stallSeconds(const ConnectionActivity& activity) {
    const bool inKeyExchange = activity.clientBytes > kIdentificationBytes;
    const double roundTrip = std::isfinite(activity.roundTrip) && !inKeyExchange
                                 ? std::clamp(activity.roundTrip, 0.0, kLongestRoundTrip)
                                 : kLongestRoundTrip;
    return kStallSeconds + kStallRoundTrips * roundTrip;
}

bool DirectSSHAdmissionPolicy::stalled(const Connection& connection, double now) {
    if (connection.authenticated || !connection.progress) return false;
    const ConnectionActivity activity = connection.progress();
    if (!activity.serverSpoke) return false;  // sshd has not spoken yet: nothing is owed
    const double from =
        std::isfinite(activity.latest) ? std::max(activity.latest, connection.admitted) : connection.admitted;
    return now - from >= stallSeconds(activity);
}

bool DirectSSHAdmissionPolicy::replace(const Uuid& id, std::string_view source, bool outside, const Greeting& greeting,
                                       const Progress& progress, double now) {
    // The one stalled longest goes: its latest byte, then its admission, the oldest.
    std::optional<Uuid> chosen;
    std::pair<double, double> chosenAge;
    for (const auto& [connectionID, connection] : connections_) {
        if (connection.source != source || !stalled(connection, now)) continue;
        const ConnectionActivity activity = connection.progress();
        const std::pair age{
            std::isfinite(activity.latest) ? std::max(activity.latest, connection.admitted) : connection.admitted,
            connection.admitted};
        if (!chosen || age < chosenAge) {
            chosen = connectionID;
            chosenAge = age;
        }
    }
    if (!chosen || judge(source, now, Claim{outside, &*chosen}) != Verdict::admit) return false;
    // It failed there as surely as one whose deadline ran out: a stranger that keeps places with
    // idle connections pays for each as for a failed login.
    if (greetingOf(connections_.at(*chosen).greeting) != ClientGreeting::nothing) noteSpokenFailure(source, now);
    penalties_.strike(source, now, standing(source, now));
    connections_.erase(*chosen);
    served_.emplace_back(*chosen, Decision::replaced);
    connections_.emplace(id, Connection{std::string(source), false, outside, greeting, now, progress});
    return true;
}

bool DirectSSHAdmissionPolicy::holdsReplaceable(std::string_view source) const {
    return std::any_of(connections_.begin(), connections_.end(), [&](const auto& entry) {
        return entry.second.source == source && !entry.second.authenticated && entry.second.progress;
    });
}

double DirectSSHAdmissionPolicy::waitLimitFor(std::string_view source, bool own, double now) const {
    if (!own) return kMaximumWaitSeconds;
    if (!proven(source, now)) return kMaximumOwnWaitSeconds;
    // Served first come, first served: its turn comes after those of its address ahead of it.
    const auto ahead =
        std::count_if(line_.begin(), line_.end(), [&](const auto& entry) { return entry.second.source == source; });
    return std::min(kLongestDeviceWaitSeconds,
                    kMaximumDeviceWaitSeconds + kDeviceWaitPerWaiterAhead * static_cast<double>(ahead));
}

namespace {

// Where the door cannot tell, it is not known to have sent nothing.
bool sentNothing(const DirectSSHAdmissionPolicy::Waiter& waiter) {
    return waiter.greeting && waiter.greeting() == ClientGreeting::nothing;
}

}  // namespace

bool DirectSSHAdmissionPolicy::hasRoomInLine(std::string_view source, bool restrictedHere, bool silent,
                                             double now) const {
    if (line_.size() >= kMaximumWaiting) return false;
    std::size_t fromSource = 0;
    std::size_t silentFromSource = 0;
    std::size_t restrictedWaiting = 0;
    for (const auto& [id, waiter] : line_) {
        if (waiter.source == source) {
            ++fromSource;
            silentFromSource += sentNothing(waiter) && !(now - waiter.since < kGreetingSeconds) ? 1 : 0;
        }
        restrictedWaiting += restricted(waiter.source, waiter.outside, now) ? 1 : 0;
    }
    const bool device = proven(source, now);
    if (fromSource >= (device ? kMaximumWaitingPerDevice : kMaximumWaitingPerSource)) return false;
    if (device && silent && silentFromSource >= kMaximumSilentWaitingPerDevice) return false;
    return !restrictedHere || restrictedWaiting < kMaximumRestrictedWaiting;
}

bool DirectSSHAdmissionPolicy::makeRoomInLine(std::string_view source, bool restrictedHere, bool silent, double now) {
    if (hasRoomInLine(source, restrictedHere, silent, now)) return true;
    // Those that closed or sent no SSH hold no place.
    std::erase_if(line_, [&](const auto& entry) {
        if (!entry.second.greeting || entry.second.greeting() != ClientGreeting::other) return false;
        served_.emplace_back(entry.first, Decision::refused);
        return true;
    });
    if (hasRoomInLine(source, restrictedHere, silent, now)) return true;
    if (!proven(source, now)) return false;
    // A device's address shares its places with whoever is behind it. A client that has sent nothing
    // has made no progress in all its age, and one that waits for the server's line cannot be told
    // from a silent stranger: one of the address's waiters that has sent nothing for longer than a
    // client that greets first takes to show its line gives way, chosen at random; failing that, the
    // oldest of those still within that time. Among clients that sent something nothing tells the
    // device's apart, so those in line keep their turn and the newcomer finds no room.
    std::vector<std::size_t> silentPast;
    std::optional<std::size_t> oldestYoung;
    for (std::size_t at = 0; at < line_.size(); ++at) {
        const Waiter& waiter = line_[at].second;
        if (waiter.source != source || !sentNothing(waiter)) continue;
        if (!(now - waiter.since < kGreetingSeconds)) {
            silentPast.push_back(at);
        } else if (!oldestYoung) {
            oldestYoung = at;
        }
    }
    std::optional<std::size_t> leaving;
    if (!silentPast.empty()) {
        leaving = silentPast[std::uniform_int_distribution<std::size_t>(0, silentPast.size() - 1)(random_)];
    } else {
        leaving = oldestYoung;
    }
    if (!leaving) return false;
    const auto entry = line_.begin() + static_cast<std::ptrdiff_t>(*leaving);
    served_.emplace_back(entry->first, Decision::refused);
    line_.erase(entry);
    return hasRoomInLine(source, restrictedHere, silent, now);
}

bool DirectSSHAdmissionPolicy::hasFreeSlot() const {
    if (connections_.size() >= kMaximumConnections) return false;
    std::size_t unauthenticated = 0;
    for (const auto& [id, connection] : connections_) unauthenticated += connection.authenticated ? 0 : 1;
    return unauthenticated < kMaximumUnauthenticated;
}

std::optional<DirectSSHAdmissionPolicy::Decision> DirectSSHAdmissionPolicy::serveWaiter(const Uuid& id, Waiter& waiter,
                                                                                        double now, bool lastCall) {
    const ClientGreeting sent = waiter.greeting ? waiter.greeting() : ClientGreeting::nothing;
    if (sent == ClientGreeting::ssh) waiter.greeted = true;
    if (sent == ClientGreeting::other) return Decision::refused;  // closed, or no SSH client
    if (!passesPenalty(waiter.source, sent, waiter.greeted, now)) {
        // Where the penalty was for silence alone, it may still greet before its wait ends.
        if (!waiter.greeting || spokeBeforeFailing(waiter.source, now)) return Decision::penalised;
        return lastCall ? std::optional(Decision::penalised) : std::nullopt;
    }
    const Verdict verdict = judge(waiter.source, now, Claim{waiter.outside});
    if (verdict == Verdict::admit) {
        connections_.emplace(id,
                             Connection{waiter.source, false, waiter.outside, waiter.greeting, now, waiter.progress});
        return Decision::admitted;
    }
    if (replace(id, waiter.source, waiter.outside, waiter.greeting, waiter.progress, now)) {
        return Decision::admitted;
    }
    if (lastCall || verdict == Verdict::refuse) return Decision::refused;
    // Out of tokens, one that waited for a shared slot leaves; one waiting for its source's own
    // allowance stays.
    if (verdict == Verdict::noToken && !waiter.own) return Decision::refused;
    return std::nullopt;  // still no place for it: it keeps its place in line
}

void DirectSSHAdmissionPolicy::serveLine(double now) {
    for (auto entry = line_.begin(); entry != line_.end();) {
        auto& [id, waiter] = *entry;
        const auto outcome = serveWaiter(id, waiter, now);
        if (!outcome) {
            ++entry;
            continue;
        }
        served_.emplace_back(id, *outcome);
        entry = line_.erase(entry);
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
    // A connection of its source stalls if nothing more goes on it.
    for (const auto& [connectionID, connection] : connections_) {
        if (connection.source != waiter.source || connection.authenticated || !connection.progress) continue;
        const ConnectionActivity activity = connection.progress();
        if (!activity.serverSpoke || !std::isfinite(activity.latest)) continue;
        sooner(std::max(activity.latest, connection.admitted) + stallSeconds(activity));
    }
    const auto bucket = sources_.find(waiter.source);
    if (bucket != sources_.end() && bucket->second.tokens < 1) {
        sooner(bucket->second.updated + (1 - bucket->second.tokens) * secondsPerToken(waiter.source, latest_));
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

void DirectSSHAdmissionPolicy::markAuthenticated(const Uuid& id, std::optional<double> now) {
    auto found = connections_.find(id);
    if (found == connections_.end() || found->second.authenticated) return;
    found->second.authenticated = true;
    clock(now);
    // A login costs its source nothing: the tokens ration the attempts that fail.
    giveTokenBack(found->second.source);
    forgive(found->second.source);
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
