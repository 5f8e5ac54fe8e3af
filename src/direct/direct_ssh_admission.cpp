/*
 * Decides which connections may be held, from two tables: connections_ has those admitted now,
 * sources_ a token bucket per source text. admit() checks its input, drops idle buckets, makes
 * room for a new source, refills the bucket and then applies the limits; only a pass adds a
 * connection. That connection counts until release() gets its id, and counts as unauthenticated
 * until markAuthenticated() does, so a missed call keeps a slot taken.
 */
#include "direct/direct_ssh_admission.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace tovrelin::direct {

bool DirectSSHAdmissionPolicy::admit(std::string_view source, const Uuid& id, double now) {
    if (source.empty() || source.size() > kMaximumSourceBytes || !std::isfinite(now)) return false;
    if (connections_.contains(id) || connections_.size() >= kMaximumConnections) return false;

    std::set<std::string, std::less<>> active;
    for (const auto& [connectionID, connection] : connections_) active.insert(connection.source);
    std::erase_if(sources_, [&](const auto& entry) {
        // A bucket outlives the idle limit while its source still holds a connection.
        return !active.contains(entry.first) && !(now - entry.second.lastUsed < kSourceIdleLimit);
    });

    auto existing = sources_.find(source);
    if (existing == sources_.end() && sources_.size() >= maximumSources_) {
        auto oldest = sources_.end();
        for (auto entry = sources_.begin(); entry != sources_.end(); ++entry) {
            // Sources with a held connection are not evicted; if that leaves none, the newcomer is
            // refused.
            if (active.contains(entry->first)) continue;
            if (oldest == sources_.end() || entry->second.lastUsed < oldest->second.lastUsed) oldest = entry;
        }
        if (oldest == sources_.end()) return false;
        sources_.erase(oldest);
    }

    Source bucket = existing != sources_.end() ? existing->second : Source{kBucketSize, now, now};
    const double elapsed = std::max(0.0, now - bucket.updated);
    // From 0 tokens, 12 s add 12 / 5 = 2.4, enough for two admissions; a clock that steps back
    // adds nothing.
    bucket.tokens = std::min(kBucketSize, bucket.tokens + elapsed / kSecondsPerToken);
    bucket.updated = std::max(now, bucket.updated);
    bucket.lastUsed = std::max(now, bucket.lastUsed);

    std::size_t fromSource = 0;
    std::size_t unauthenticatedFromSource = 0;
    std::size_t unauthenticated = 0;
    for (const auto& [connectionID, connection] : connections_) {
        if (!connection.authenticated) ++unauthenticated;
        if (connection.source != source) continue;
        ++fromSource;
        if (!connection.authenticated) ++unauthenticatedFromSource;
    }
    const std::string key(source);
    // A refusal here saves the refilled bucket and its new lastUsed, but takes no token.
    if (fromSource >= kMaximumPerSource || unauthenticatedFromSource >= kMaximumUnauthenticatedPerSource ||
        unauthenticated >= kMaximumUnauthenticated || bucket.tokens < 1) {
        sources_[key] = bucket;
        return false;
    }
    bucket.tokens -= 1;
    sources_[key] = bucket;
    connections_.emplace(id, Connection{key, false});
    return true;
}

void DirectSSHAdmissionPolicy::release(const Uuid& id) { connections_.erase(id); }

void DirectSSHAdmissionPolicy::markAuthenticated(const Uuid& id) {
    auto found = connections_.find(id);
    if (found != connections_.end()) found->second.authenticated = true;
}

}  // namespace tovrelin::direct
