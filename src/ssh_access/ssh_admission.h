#pragma once
// Admission of TCP connections at the SSH front doors, before any byte reaches sshd: at most 8
// held connections, 4 per source, 2 per source and 4 in all still waiting for their key login, and
// a token bucket per source (8 tokens, one more every 5 s). A source is the peer's address text.
// The policy is a plain value; the gate pairs one policy with one lock and is shared by every door
// of a host service, so the limits hold for LAN and outside connections together.
//
// Within those limits it keeps a flood from locking paired devices out: a source whose connection
// ends without a login accrues penalty time, and once that passes a threshold it is refused before
// it takes a slot or a token; connections through an outside door or from a source that failed
// recently may together hold only part of the waiting slots, so the rest stay open to well-behaved
// LAN devices. An address is often shared (carrier-grade NAT, a router rewriting the source of
// forwarded connections), so a source a paired key logged in from within the last day accrues
// slowly, is refused only briefly and never counts as restricted: a stranger behind the phone's
// address cannot lock the phone out.
//
// A connection that finds the shared slots full (every waiting slot taken, or all 8 held) may wait
// in a short line for one instead of being refused at once, so that a burst of honest logins is
// served rather than turned away. The line is bounded in all and per source (one source cannot
// fill it), outside and penalised sources may hold only part of it, and it is served in arrival
// order with every rule checked again at that moment. A source that tries to queue more than its
// share is refused (and, a stranger, penalised) as before; a waiter whose source is penalised
// meanwhile leaves the line refused. The door bounds each wait with its own timer.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/source_penalties.h"
#include "base/uuid.h"

namespace tovrelin::ssh_access {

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
    struct Waiter {
        std::string source;
        bool outside = false;
    };
    enum class Decision { admitted, refused, penalised, waiting };
    using Penalties = SourcePenalties;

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
    // The line of connections waiting for a slot: in all, per source, and the part of it that
    // outside and recently penalised sources may hold between them.
    static constexpr std::size_t kMaximumWaiting = 16;
    static constexpr std::size_t kMaximumWaitingPerSource = 2;
    static constexpr std::size_t kMaximumRestrictedWaiting = 8;
    // How long a door lets a connection wait in the line before refusing it.
    static constexpr double kMaximumWaitSeconds = 3;
    // How long after its latest login a source counts as a device's.
    static constexpr double kProvenSeconds = 24 * 60 * 60;

    explicit DirectSSHAdmissionPolicy(std::size_t maximumSources = 256)
        : maximumSources_(maximumSources), penalties_(maximumSources) {}

    // True when connection `id` from `source` is taken on; `now` is monotonic seconds.
    bool admit(std::string_view source, const Uuid& id, double now) {
        return decide(source, id, now, Door::lan) == Decision::admitted;
    }
    // The same, saying whether a refusal was a penalty (which the doors log once, not per connection);
    // `newPenalty` learns the length of a penalty this refusal began. With `mayWait`, a connection
    // that finds the shared slots full joins the line when there is room for it (Decision::waiting).
    Decision decide(std::string_view source, const Uuid& id, double now, Door door,
                    std::optional<double>* newPenalty = nullptr, bool mayWait = false);
    // The host ends the connection (door stopped, authorization or device list changed, its wait ran
    // out): no fault of the client. A connection still in line leaves it.
    void release(const Uuid& id, std::optional<double> now = std::nullopt);
    // The connection ended without a login (deadline, the client or sshd gave up, a refused key):
    // penalises its source. Returns how long the source is refused when this starts a refusal.
    std::optional<double> releaseFailed(const Uuid& id, double now);
    // The login succeeded; the source's penalty record is cleared.
    void markAuthenticated(const Uuid& id, std::optional<double> now = std::nullopt);
    // Connections that left the line since the last call (admitted, or refused because their source
    // was penalised meanwhile), in the order they left it.
    std::vector<std::pair<Uuid, Decision>> takeServed() { return std::exchange(served_, {}); }
    // A login reported after its connection had already ended: clears the source all the same.
    void forgive(std::string_view source, std::optional<double> now = std::nullopt);

    const std::map<std::string, Source, std::less<>>& sources() const { return sources_; }
    const std::map<Uuid, Connection>& connections() const { return connections_; }
    // The line, first come first.
    const std::vector<std::pair<Uuid, Waiter>>& line() const { return line_; }
    std::size_t maximumSources() const { return maximumSources_; }
    const Penalties& penalties() const { return penalties_; }
    // Sources a key logged in from within the last day (the most recent ones, as many as sources are
    // kept), as of the latest time the policy was given.
    bool proven(std::string_view source) const { return proven(source, latest_); }

private:
    // admit; refuse; ownSlotsTaken: the source's own waiting slots (or, with no token left, the
    // shared ones) are taken; slotsTaken: the shared waiting slots are; full: all 8 are held.
    enum class Verdict { admit, refuse, ownSlotsTaken, slotsTaken, full };
    // Applies the rules after the first checks to one connection from `source`: stores the
    // refilled bucket, and takes a token when the verdict is admit.
    Verdict judge(std::string_view source, double now, bool outside);
    // Admits waiters while a slot is free for them.
    void serveLine(double now);
    // Some waiting slot is free, for someone.
    bool hasFreeSlot() const;
    bool hasRoomInLine(std::string_view source, bool restricted, double now) const;
    bool restricted(std::string_view source, bool outside, double now) const {
        return outside || (penalties_.recorded(source, now) && !proven(source, now));
    }
    bool proven(std::string_view source, double now) const {
        const auto found = proven_.find(source);
        return found != proven_.end() && now - found->second < kProvenSeconds;
    }
    Penalties::Standing standing(std::string_view source, double now) const {
        return proven(source, now) ? Penalties::Standing::proven : Penalties::Standing::stranger;
    }
    double clock(std::optional<double> now) {
        if (now && std::isfinite(*now)) latest_ = std::max(latest_, *now);
        return latest_;
    }

    std::map<std::string, Source, std::less<>> sources_;
    std::map<Uuid, Connection> connections_;
    std::size_t maximumSources_;
    Penalties penalties_;
    std::map<std::string, double, std::less<>> proven_;  // source -> time of its latest login
    std::vector<std::pair<Uuid, Waiter>> line_;
    std::vector<std::pair<Uuid, Decision>> served_;
    double latest_ = 0;  // the latest time any operation was given, for those given none
};

class DirectSSHAdmissionGate {
public:
    using Decision = DirectSSHAdmissionPolicy::Decision;
    // Told once when a waiting connection leaves the line (admitted, refused or penalised). Called
    // on the thread whose operation freed the slot, after the lock is let go: it only posts work.
    using Served = std::function<void(Decision)>;

    DirectSSHAdmissionGate() = default;
    DirectSSHAdmissionGate(const DirectSSHAdmissionGate&) = delete;
    DirectSSHAdmissionGate& operator=(const DirectSSHAdmissionGate&) = delete;

    bool admit(std::string_view source, const Uuid& id, double now) {
        return decide(source, id, now, DirectSSHAdmissionPolicy::Door::lan) == Decision::admitted;
    }
    // With `served`, a connection that finds the slots full may wait in line (Decision::waiting);
    // `served` then learns how its wait ended, unless the caller releases it first.
    Decision decide(std::string_view source, const Uuid& id, double now, DirectSSHAdmissionPolicy::Door door,
                    std::optional<double>* newPenalty = nullptr, Served served = nullptr) {
        return apply([&] {
            const bool mayWait = static_cast<bool>(served);
            const Decision decision = policy_.decide(source, id, now, door, newPenalty, mayWait);
            if (decision == Decision::waiting) waiting_.emplace(id, std::move(served));
            return decision;
        });
    }
    void release(const Uuid& id, std::optional<double> now = std::nullopt) {
        apply([&] {
            waiting_.erase(id);
            policy_.release(id, now);
        });
    }
    std::optional<double> releaseFailed(const Uuid& id, double now) {
        return apply([&] { return policy_.releaseFailed(id, now); });
    }
    void markAuthenticated(const Uuid& id, std::optional<double> now = std::nullopt) {
        apply([&] { policy_.markAuthenticated(id, now); });
    }
    void forgive(std::string_view source, std::optional<double> now = std::nullopt) {
        apply([&] { policy_.forgive(source, now); });
    }
    // A copy, for tests and status.
    DirectSSHAdmissionPolicy snapshot() const {
        std::lock_guard lock(mutex_);
        return policy_;
    }

private:
    // Runs one operation under the lock, then tells the waiters it served, outside the lock.
    template <typename Operation>
    std::invoke_result_t<Operation> apply(Operation operation) {
        std::vector<std::pair<Served, Decision>> notices;
        auto collect = [&] {
            for (const auto& [id, decision] : policy_.takeServed()) {
                auto found = waiting_.find(id);
                if (found == waiting_.end()) continue;
                notices.emplace_back(std::move(found->second), decision);
                waiting_.erase(found);
            }
        };
        auto tell = [&] {
            for (auto& [served, decision] : notices) served(decision);
        };
        if constexpr (std::is_void_v<decltype(operation())>) {
            {
                std::lock_guard lock(mutex_);
                operation();
                collect();
            }
            tell();
        } else {
            std::unique_lock lock(mutex_);
            auto result = operation();
            collect();
            lock.unlock();
            tell();
            return result;
        }
    }

    mutable std::mutex mutex_;
    DirectSSHAdmissionPolicy policy_;
    std::map<Uuid, Served> waiting_;
};

}  // namespace tovrelin::ssh_access
