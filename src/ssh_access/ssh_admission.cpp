#include "ssh_access/ssh_admission.h"

#include <set>

namespace tovrelin::ssh_access {

DirectSSHAdmissionPolicy::Decision DirectSSHAdmissionPolicy::decide(std::string_view source, const Uuid& id, double now,
                                                                    Door door, std::optional<double>* newPenalty,
                                                                    bool mayWait) {
    constexpr Decision refused = Decision::refused;
    if (source.empty() || source.size() > kMaximumSourceBytes || !std::isfinite(now)) return refused;
    const bool queued = std::any_of(line_.begin(), line_.end(), [&](const auto& entry) { return entry.first == id; });
    if (connections_.contains(id) || queued) return refused;
    // Without a line to wait in, a full table refuses before any source is touched.
    if (!mayWait && connections_.size() >= kMaximumConnections) return refused;
    clock(now);
    // Before any slot or token: a penalised source costs nothing but this lookup.
    if (penalties_.penalised(source, now)) return Decision::penalised;
    // A slot that time has freed goes to those already waiting, not to whoever arrives now. With
    // every slot taken (a flood) nothing can be served: the line is not walked for each arrival.
    if (!line_.empty() && hasFreeSlot()) serveLine(now);

    const bool outside = door == Door::outside;
    const Verdict verdict = judge(source, now, outside);
    if (verdict == Verdict::admit) {
        connections_.emplace(id, Connection{std::string(source), false, outside});
        return Decision::admitted;
    }
    const bool shared = verdict == Verdict::slotsTaken || verdict == Verdict::full;
    if (mayWait && shared && hasRoomInLine(source, restricted(source, outside, now), now)) {
        line_.emplace_back(id, Waiter{std::string(source), outside});
        return Decision::waiting;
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

DirectSSHAdmissionPolicy::Verdict DirectSSHAdmissionPolicy::judge(std::string_view source, double now, bool outside) {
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
    bucket.tokens = std::min(kBucketSize, bucket.tokens + elapsed / kSecondsPerToken);
    bucket.updated = std::max(now, bucket.updated);
    bucket.lastUsed = std::max(now, bucket.lastUsed);

    // Outside connections and recently penalised sources share what the reserve leaves, so that
    // neither a host on the internet nor a LAN flood can hold every waiting slot.
    const bool restrictedHere = restricted(source, outside, now);
    std::size_t fromSource = 0;
    std::size_t unauthenticatedFromSource = 0;
    std::size_t unauthenticated = 0;
    std::size_t restrictedUnauthenticated = 0;
    for (const auto& [connectionID, connection] : connections_) {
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
    const bool sharedTaken =
        unauthenticated >= kMaximumUnauthenticated ||
        (restrictedHere && restrictedUnauthenticated >= kMaximumUnauthenticated - kReservedUnauthenticated);
    if (fromSource >= kMaximumPerSource) return Verdict::refuse;
    if (unauthenticatedFromSource >= kMaximumUnauthenticatedPerSource) return Verdict::ownSlotsTaken;
    if (bucket.tokens < 1) return sharedTaken ? Verdict::ownSlotsTaken : Verdict::refuse;
    if (sharedTaken) return Verdict::slotsTaken;
    if (connections_.size() >= kMaximumConnections) return Verdict::full;
    sources_[key].tokens -= 1;
    return Verdict::admit;
}

bool DirectSSHAdmissionPolicy::hasRoomInLine(std::string_view source, bool restrictedHere, double now) const {
    if (line_.size() >= kMaximumWaiting) return false;
    std::size_t fromSource = 0;
    std::size_t restrictedWaiting = 0;
    for (const auto& [id, waiter] : line_) {
        fromSource += waiter.source == source ? 1 : 0;
        restrictedWaiting += restricted(waiter.source, waiter.outside, now) ? 1 : 0;
    }
    if (fromSource >= kMaximumWaitingPerSource) return false;
    return !restrictedHere || restrictedWaiting < kMaximumRestrictedWaiting;
}

bool DirectSSHAdmissionPolicy::hasFreeSlot() const {
    if (connections_.size() >= kMaximumConnections) return false;
    std::size_t unauthenticated = 0;
    for (const auto& [id, connection] : connections_) unauthenticated += connection.authenticated ? 0 : 1;
    return unauthenticated < kMaximumUnauthenticated;
}

void DirectSSHAdmissionPolicy::serveLine(double now) {
    for (auto entry = line_.begin(); entry != line_.end();) {
        const auto& [id, waiter] = *entry;
        std::optional<Decision> outcome;
        if (penalties_.penalised(waiter.source, now)) {
            outcome = Decision::penalised;
        } else {
            switch (judge(waiter.source, now, waiter.outside)) {
                case Verdict::admit:
                    connections_.emplace(id, Connection{waiter.source, false, waiter.outside});
                    outcome = Decision::admitted;
                    break;
                case Verdict::refuse:
                    outcome = Decision::refused;
                    break;
                case Verdict::slotsTaken:
                case Verdict::ownSlotsTaken:
                case Verdict::full:
                    break;  // still no slot for it: it keeps its place
            }
        }
        if (!outcome) {
            ++entry;
            continue;
        }
        served_.emplace_back(id, *outcome);
        entry = line_.erase(entry);
    }
}

void DirectSSHAdmissionPolicy::release(const Uuid& id, std::optional<double> now) {
    connections_.erase(id);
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
    // A failure from a device's address may be a stranger behind the same address: the device
    // keeps its mark.
    if (!connection.authenticated) penalty = penalties_.strike(connection.source, now, standing(connection.source, now));
    serveLine(latest_);
    return penalty;
}

void DirectSSHAdmissionPolicy::forgive(std::string_view source, std::optional<double> now) {
    clock(now);
    penalties_.clear(source);
    auto found = proven_.find(source);
    if (found == proven_.end()) found = proven_.emplace(std::string(source), latest_).first;
    found->second = std::max(found->second, latest_);
    if (proven_.size() > maximumSources_) {
        proven_.erase(std::min_element(proven_.begin(), proven_.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
}

void DirectSSHAdmissionPolicy::markAuthenticated(const Uuid& id, std::optional<double> now) {
    auto found = connections_.find(id);
    if (found == connections_.end()) return;
    found->second.authenticated = true;
    clock(now);
    forgive(found->second.source);
    serveLine(latest_);
}

}  // namespace tovrelin::ssh_access
