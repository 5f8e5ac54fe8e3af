#pragma once
// Admission of TCP connections at the SSH front doors, before any byte is relayed: at most 8
// held connections, 4 per source, 2 per source and 4 in all still waiting for their key login, and
// a token bucket per source (8 tokens, one more every 5 s). A source is the peer's address text.
// The policy is a plain value; the gate pairs one policy with one lock and is shared by every door
// of a host service, so the limits hold for LAN and outside connections together.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/uuid.h"

namespace tovrelin::direct {

class DirectSSHAdmissionPolicy {
public:
    struct Source {
        double tokens = 8;
        double updated = 0;
        double lastUsed = 0;
    };
    struct Connection {
        std::string source;
        bool authenticated = false;
    };

    static constexpr std::size_t kMaximumConnections = 8;
    static constexpr std::size_t kMaximumPerSource = 4;
    static constexpr std::size_t kMaximumUnauthenticatedPerSource = 2;
    static constexpr std::size_t kMaximumUnauthenticated = 4;
    static constexpr double kBucketSize = 8;
    static constexpr double kSecondsPerToken = 5;
    static constexpr double kSourceIdleLimit = 120;
    static constexpr std::size_t kMaximumSourceBytes = 128;

    explicit DirectSSHAdmissionPolicy(std::size_t maximumSources = 256) : maximumSources_(maximumSources) {}

    // True when connection `id` from `source` is taken on; `now` is monotonic seconds.
    bool admit(std::string_view source, const Uuid& id, double now);
    void release(const Uuid& id);
    void markAuthenticated(const Uuid& id);

    const std::map<std::string, Source, std::less<>>& sources() const { return sources_; }
    const std::map<Uuid, Connection>& connections() const { return connections_; }
    std::size_t maximumSources() const { return maximumSources_; }

private:
    std::map<std::string, Source, std::less<>> sources_;
    std::map<Uuid, Connection> connections_;
    std::size_t maximumSources_;
};

class DirectSSHAdmissionGate {
public:
    DirectSSHAdmissionGate() = default;
    DirectSSHAdmissionGate(const DirectSSHAdmissionGate&) = delete;
    DirectSSHAdmissionGate& operator=(const DirectSSHAdmissionGate&) = delete;

    bool admit(std::string_view source, const Uuid& id, double now) {
        std::lock_guard lock(mutex_);
        return policy_.admit(source, id, now);
    }
    void release(const Uuid& id) {
        std::lock_guard lock(mutex_);
        policy_.release(id);
    }
    void markAuthenticated(const Uuid& id) {
        std::lock_guard lock(mutex_);
        policy_.markAuthenticated(id);
    }
    // A copy, for tests and status.
    DirectSSHAdmissionPolicy snapshot() const {
        std::lock_guard lock(mutex_);
        return policy_;
    }

private:
    mutable std::mutex mutex_;
    DirectSSHAdmissionPolicy policy_;
};

}  // namespace tovrelin::direct
