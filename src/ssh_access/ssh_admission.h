#pragma once
// Admission of TCP connections at the SSH front doors, before any byte is relayed: at most 8
// held connections, 4 per source, 2 per source and 4 in all still waiting for their key login, and
// a token bucket per source (8 tokens, one more every 5 s). A source is the peer's address text.
// The policy is a plain value; the gate pairs one policy with one lock and is shared by every door
// of a host service, so the limits hold for LAN and outside connections together.
//
// Within those limits it keeps a flood from locking paired devices out: a source whose connection
// ends without a login is penalised (refused before it takes a slot or a token, for a time that
// grows with repeats), and connections through an outside door or from a recently penalised source
// may together hold only part of the waiting slots, so the rest stay open to well-behaved LAN
// devices.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.h"
#include "pairing/transport/source_penalties.h"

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
        bool outside = false;  // came through an outside door
    };
    enum class Door { lan, outside };
    enum class Decision { admitted, refused, penalised };
    using Penalties = pairing_transport::SourcePenalties;

    static constexpr std::size_t kMaximumConnections = 8;
    static constexpr std::size_t kMaximumPerSource = 4;
    static constexpr std::size_t kMaximumUnauthenticatedPerSource = 2;
    static constexpr std::size_t kMaximumUnauthenticated = 4;
    static constexpr double kBucketSize = 8;
    static constexpr double kSecondsPerToken = 5;
    static constexpr double kSourceIdleLimit = 120;
    static constexpr std::size_t kMaximumSourceBytes = 128;
    // Waiting slots that outside and recently penalised sources may never take between them.
    static constexpr std::size_t kReservedUnauthenticated = 2;

    explicit DirectSSHAdmissionPolicy(std::size_t maximumSources = 256)
        : maximumSources_(maximumSources), penalties_(maximumSources) {}

    // True when connection `id` from `source` is taken on; `now` is monotonic seconds.
    bool admit(std::string_view source, const Uuid& id, double now) {
        return decide(source, id, now, Door::lan) == Decision::admitted;
    }
    // The same, saying whether a refusal was a penalty (which the doors log once, not per connection);
    // `newPenalty` learns the length of a penalty this refusal began.
    Decision decide(std::string_view source, const Uuid& id, double now, Door door,
                    std::optional<double>* newPenalty = nullptr);
    // The host ends the connection (door stopped, authorization changed): no fault of the client.
    void release(const Uuid& id);
    // The connection ended without a login (deadline, the client or sshd gave up, a refused key):
    // penalises its source. Returns the penalty's length when a new penalty starts.
    std::optional<double> releaseFailed(const Uuid& id, double now);
    // The login succeeded; the source's penalty record is cleared.
    void markAuthenticated(const Uuid& id);
    // A login reported after its connection had already ended: clears the source all the same.
    void forgive(std::string_view source);

    const std::map<std::string, Source, std::less<>>& sources() const { return sources_; }
    const std::map<Uuid, Connection>& connections() const { return connections_; }
    std::size_t maximumSources() const { return maximumSources_; }
    const Penalties& penalties() const { return penalties_; }
    // Sources that have logged in (the most recent ones, as many as sources are kept).
    bool proven(std::string_view source) const { return proven_.contains(source); }

private:
    std::map<std::string, Source, std::less<>> sources_;
    std::map<Uuid, Connection> connections_;
    std::size_t maximumSources_;
    Penalties penalties_;
    std::map<std::string, std::uint64_t, std::less<>> proven_;  // source -> order of its latest login
    std::uint64_t provenCounter_ = 0;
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
    DirectSSHAdmissionPolicy::Decision decide(std::string_view source, const Uuid& id, double now,
                                              DirectSSHAdmissionPolicy::Door door,
                                              std::optional<double>* newPenalty = nullptr) {
        std::lock_guard lock(mutex_);
        return policy_.decide(source, id, now, door, newPenalty);
    }
    void release(const Uuid& id) {
        std::lock_guard lock(mutex_);
        policy_.release(id);
    }
    std::optional<double> releaseFailed(const Uuid& id, double now) {
        std::lock_guard lock(mutex_);
        return policy_.releaseFailed(id, now);
    }
    void markAuthenticated(const Uuid& id) {
        std::lock_guard lock(mutex_);
        policy_.markAuthenticated(id);
    }
    void forgive(std::string_view source) {
        std::lock_guard lock(mutex_);
        policy_.forgive(source);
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
