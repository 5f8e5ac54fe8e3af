#include "ssh_access/ssh_admission.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace tovrelin::direct {

DirectSSHAdmissionPolicy::Decision DirectSSHAdmissionPolicy::decide(std::string_view source, const Uuid& id, double now,
                                                                    Door door, std::optional<double>* newPenalty) {
    constexpr Decision refused = Decision::refused;
    if (source.empty() || source.size() > kMaximumSourceBytes || !std::isfinite(now)) return refused;
    if (connections_.contains(id) || connections_.size() >= kMaximumConnections) return refused;
    // Before any slot or token: a penalised source costs nothing but this lookup.
    if (penalties_.penalised(source, now)) return Decision::penalised;

    std::set<std::string, std::less<>> active;
    for (const auto& [connectionID, connection] : connections_) active.insert(connection.source);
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
        if (oldest == sources_.end()) return refused;
        sources_.erase(oldest);
    }

    Source bucket = existing != sources_.end() ? existing->second : Source{kBucketSize, now, now};
    const double elapsed = std::max(0.0, now - bucket.updated);
    bucket.tokens = std::min(kBucketSize, bucket.tokens + elapsed / kSecondsPerToken);
    bucket.updated = std::max(now, bucket.updated);
    bucket.lastUsed = std::max(now, bucket.lastUsed);

    // Outside connections and recently penalised sources share what the reserve leaves, so that
    // neither a host on the internet nor a LAN flood can hold every waiting slot.
    const bool outside = door == Door::outside;
    auto restricted = [&](const Connection& connection) {
        return connection.outside || penalties_.recorded(connection.source, now);
    };
    const bool restrictedHere = outside || penalties_.recorded(source, now);
    std::size_t fromSource = 0;
    std::size_t unauthenticatedFromSource = 0;
    std::size_t unauthenticated = 0;
    std::size_t restrictedUnauthenticated = 0;
    for (const auto& [connectionID, connection] : connections_) {
        if (!connection.authenticated) {
            ++unauthenticated;
            if (restrictedHere && restricted(connection)) ++restrictedUnauthenticated;
        }
        if (connection.source != source) continue;
        ++fromSource;
        if (!connection.authenticated) ++unauthenticatedFromSource;
    }
    const std::string key(source);
    // A stranger that finds the waiting slots taken is queueing up behind a flood (or is one): it
    // waits out a penalty like a failed connection, so it cannot take over the slots the moment
    // they free. A source that has logged in before is never penalised for finding them full.
    const bool slotsTaken =
        unauthenticatedFromSource >= kMaximumUnauthenticatedPerSource || unauthenticated >= kMaximumUnauthenticated ||
        (restrictedHere && restrictedUnauthenticated >= kMaximumUnauthenticated - kReservedUnauthenticated);
    if (fromSource >= kMaximumPerSource || slotsTaken || bucket.tokens < 1) {
        sources_[key] = bucket;
        if (slotsTaken && fromSource < kMaximumPerSource && !proven_.contains(source)) {
            const auto penalty = penalties_.strike(source, now);
            if (newPenalty) *newPenalty = penalty;
        }
        return refused;
    }
    bucket.tokens -= 1;
    sources_[key] = bucket;
    connections_.emplace(id, Connection{key, false, outside});
    return Decision::admitted;
}

void DirectSSHAdmissionPolicy::release(const Uuid& id) { connections_.erase(id); }

std::optional<double> DirectSSHAdmissionPolicy::releaseFailed(const Uuid& id, double now) {
    auto found = connections_.find(id);
    if (found == connections_.end()) return std::nullopt;
    const Connection connection = found->second;
    connections_.erase(found);
    if (connection.authenticated) return std::nullopt;
    proven_.erase(connection.source);
    return penalties_.strike(connection.source, now);
}

void DirectSSHAdmissionPolicy::forgive(std::string_view source) {
    penalties_.clear(source);
    auto found = proven_.find(source);
    if (found == proven_.end()) found = proven_.emplace(std::string(source), 0).first;
    found->second = ++provenCounter_;
    if (proven_.size() > maximumSources_) {
        proven_.erase(std::min_element(proven_.begin(), proven_.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
}

void DirectSSHAdmissionPolicy::markAuthenticated(const Uuid& id) {
    auto found = connections_.find(id);
    if (found == connections_.end()) return;
    found->second.authenticated = true;
    forgive(found->second.source);
}

}  // namespace tovrelin::direct
