#pragma once
// Admission of TCP connections at the SSH front doors, before any byte reaches sshd: at most 8
// held connections, 4 per source, 2 per source and 4 in all still waiting for their key login, and
// a token bucket per source (8 tokens, one more every 5 s, every second for a source a paired key
// logged in from within the last day). A source is the peer's address text.
// The policy is a plain value; the gate pairs one policy with one lock and is shared by every door
// of a host service, so the limits hold for LAN and outside connections together.
//
// Within those limits the gate decides only on what a stranger cannot choose: whether a connection
// makes progress (bytes go either way at the pace of its round trips, as its door's TCP counters
// tell; a client past its identification line is in the key exchange and gets the slowest pace),
// how long it has made none, its age, whether it closed, and whether a paired key logged in from
// its address lately (a "device's address"; the only proof there is). Whether a client has sent
// anything at all ranks it among its address's waiters (one that sent nothing has made no progress
// in all its age); what it sent (its identification line, its first byte) ranks nothing; garbage
// (no SSH) only ends its own connection.
//
//   address                    connection                       decision
//   any                        within the limits, has a token   admit
//   any                        its address's places are taken  take the place of the address's
//                              and one of them is stalled       connection stalled longest, which
//                                                               fails (penalty, token spent)
//   any                        no room, not garbage             wait in line (bounded per address
//                                                               and in all), served oldest first
//   device's                   line share full (32, of them 8   a closed or garbage waiter of the
//                              for clients silent past 0.25 s)  address goes; else one of its
//                                                               waiters silent past 0.25 s, at
//                                                               random; else its oldest silent
//                                                               one; else the newcomer is refused
//   stranger's                 line share full (2)              refuse
//   any                        closed or garbage, waiting       leaves the line at once
//   stranger's, penalised      any (silence-only penalty: a     refuse
//                              client that greeted is judged)
//   device's, penalised        not garbage                      judged as above
//   stranger's                 finds the waiting slots taken    refuse, penalise
//   outside or penalised       beyond their share of slots      wait or refuse (2 of 4 waiting
//   (not a device's)           or line                          slots, 8 of 48 line places kept)
// Invariants (the admission fuzzer checks each after every step, and after a restart): a connection
// that makes progress is never replaced; a newcomer takes no place in line from a client that sent
// something; what the gate holds is bounded (8 held, 48 waiting, 256 sources); no text a client
// sends changes the order in which an address's connections are served or replaced; a penalised
// stranger's address is let in only as the table says.
// docs/admission.md has the table at length and the measured figures.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/source_penalties.h"
#include "base/uuid.h"

namespace tovrelin::ssh_access {

// What a client has sent on its connection so far, as its door can tell without taking a byte.
enum class ClientGreeting {
    nothing,  // not a byte yet
    partial,  // fewer than four bytes, all of them the start of "SSH-"
    ssh,      // "SSH-": an SSH client's identification line begins
    other,    // anything else, or the connection closed: no client to serve
    begun,    // bytes came and the server has read them: the key exchange has begun
};

// How a connection is getting on, as its door's TCP counters tell (times on the gate's clock).
struct ConnectionActivity {
    bool serverSpoke = false;       // sshd's first bytes went out: from then on the client owes answers
    double latest = 0;              // the latest byte either way
    double roundTrip = 0;           // seconds, as the kernel measured it; 0 when unknown
    std::uint64_t clientBytes = 0;  // all the client sent so far
};

class DirectSSHAdmissionPolicy {
public:
    struct Source {
        double tokens = 8;
        double updated = 0;
        double lastUsed = 0;
    };
    // Asks the connection's door what the client has sent; called on any thread, under the gate's
    // lock.
    using Greeting = std::function<ClientGreeting()>;
    // Asks the connection's door how the connection is getting on, likewise.
    using Progress = std::function<ConnectionActivity()>;
    struct Connection {
        std::string source;
        bool authenticated = false;
        bool outside = false;  // came through an outside door
        Greeting greeting;
        double admitted = 0;
        Progress progress;  // none: the door cannot tell, and the connection is never replaced
    };
    enum class Door { lan, outside };
    struct Waiter {
        std::string source;
        bool outside = false;
        Greeting greeting;
        Progress progress;
        double since = 0;
        bool greeted = false;  // the client has sent "SSH-"
        bool own = false;      // waits for its source's own places or allowance, not a shared slot
        double limit = 0;      // how long the door lets it wait
    };
    // replaced: an admitted connection that made no progress, whose place went to a newcomer of its
    // source.
    enum class Decision { admitted, refused, penalised, waiting, replaced };
    // What a door hands in with a connection.
    struct Arrival {
        Door door = Door::lan;
        bool mayWait = false;  // may join the line
        Greeting greeting;     // none: the door cannot tell what its client sends
        Progress progress;     // none: the door cannot tell how it gets on
    };
    using Penalties = SourcePenalties;

    static constexpr std::size_t kMaximumConnections = 8;
    static constexpr std::size_t kMaximumPerSource = 4;
    static constexpr std::size_t kMaximumUnauthenticatedPerSource = 2;
    static constexpr std::size_t kMaximumUnauthenticated = 4;
    static constexpr double kBucketSize = 8;
    static constexpr double kSecondsPerToken = 5;
    // A device's address refills faster: a stranger behind it takes each token as it comes, and the
    // device, waiting in line, needs the next one within its wait.
    static constexpr double kProvenSecondsPerToken = 1;
    static constexpr double kSourceIdleLimit = 120;
    static constexpr std::size_t kMaximumSourceBytes = 128;
    // Waiting slots that outside and recently penalised sources may never take between them.
    static constexpr std::size_t kReservedUnauthenticated = 2;
    // The line of connections waiting for a place: in all, per source, per device's address (which
    // a stranger behind it shares), and the part that outside and penalised sources may hold.
    // A waiter holds one descriptor and no process, so a device's address may keep more of them
    // than a stranger behind it is likely to: 8 held connections (4 descriptors each) and the whole
    // line stay below 1/8 of the 1,024 descriptors a desktop session gives a process. Of a device's
    // share, clients that have sent nothing hold at most a quarter.
    static constexpr std::size_t kMaximumWaiting = 48;
    static constexpr std::size_t kMaximumWaitingPerSource = 2;
    static constexpr std::size_t kMaximumWaitingPerDevice = 32;
    static constexpr std::size_t kMaximumSilentWaitingPerDevice = 8;
    // How long a client that greets first may take to show its line once connected (a round trip,
    // and the phone's and this machine's scheduling under load): till then its silence tells nothing.
    static constexpr double kGreetingSeconds = 0.25;
    static constexpr std::size_t kMaximumRestrictedWaiting = 8;
    // How long a door lets a connection wait in line: for a shared slot, for its own source's places
    // or allowance, and on a device's address (a stalled connection's time to show it, and more for
    // each of the address's waiters ahead: its two places turn over about once a stall time).
    static constexpr double kMaximumWaitSeconds = 3;
    static constexpr double kMaximumOwnWaitSeconds = 2.5;
    static constexpr double kMaximumDeviceWaitSeconds = 5.5;
    static constexpr double kDeviceWaitPerWaiterAhead = 1;
    static constexpr double kLongestDeviceWaitSeconds = 30;
    // How long after its latest login a source counts as a device's.
    static constexpr double kProvenSeconds = 24 * 60 * 60;
    // A login renews a source's record for keeping across a restart at most this often.
    static constexpr double kProvenRenewalSeconds = 60 * 60;
    // A connection is stalled when, after sshd spoke to it, no byte went either way for this long
    // plus a few of its round trips (an honest client answers within one; sshd's own work on a
    // loaded machine takes the rest). Its round trip counts up to a bound, so that a stalled
    // connection shows well within the login deadline.
    // A client that has sent more than an identification line holds (RFC 4253, section 4.2: 255
    // bytes) is in the key exchange, a login under way: its pace is taken as the slowest, since
    // where its door's round trip is a proxy's or the punched path's loopback, the kernel's figure
    // is not the phone's.
    static constexpr double kStallSeconds = 1;
    static constexpr double kStallRoundTrips = 3;
    static constexpr double kLongestRoundTrip = 2;
    static constexpr std::uint64_t kIdentificationBytes = 255;
    static_assert(kStallSeconds + kStallRoundTrips * kLongestRoundTrip < 8, "a stall shows before the login deadline");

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
                    std::optional<double>* newPenalty = nullptr, bool mayWait = false) {
        return decide(source, id, now, Arrival{door, mayWait, nullptr, nullptr}, newPenalty);
    }
    // The same for a door that can tell what its clients send and how they get on: a connection may
    // then also take the place of a stalled one of its source, or wait for that.
    Decision decide(std::string_view source, const Uuid& id, double now, const Arrival& arrival,
                    std::optional<double>* newPenalty = nullptr);
    // The host ends the connection (door stopped, authorization or device list changed, a waiter's
    // client closed or sent no SSH): no fault of the client. A connection still in line leaves it.
    // One that sent nothing gives its token back.
    void release(const Uuid& id, std::optional<double> now = std::nullopt);
    // The connection ended without a login (deadline, the client or sshd gave up, a refused key):
    // penalises its source. Returns how long the source is refused when this starts a refusal.
    std::optional<double> releaseFailed(const Uuid& id, double now);
    // The login succeeded: the source's penalty record is cleared and the token given back.
    void markAuthenticated(const Uuid& id, std::optional<double> now = std::nullopt);
    // Serves the line again: a waiter may have closed, tokens come back with time, connections stall.
    void serve(double now) { serveLine(clock(now)); }
    // The wait of a connection in line ran out: admitted if it may be now, else refused; either way
    // out of the line.
    Decision endWait(const Uuid& id, double now);
    // When the line should be served again for a waiting connection: its tokens come, or a
    // connection of its source would stall if nothing goes on it; nothing when none is ahead.
    std::optional<double> retryDue(const Uuid& id) const;
    // How long the door lets a waiting connection wait, in seconds, as fixed when it joined the line.
    double waitLimit(const Uuid& id) const;
    // Connections that left the line since the last call (admitted, or refused) and admitted ones
    // that were replaced, in that order.
    std::vector<std::pair<Uuid, Decision>> takeServed() { return std::exchange(served_, {}); }
    // A login reported after its connection had already ended: clears the source all the same.
    void forgive(std::string_view source, std::optional<double> now = std::nullopt);

    // The sources a key logged in from within the last day, each with its latest login on the
    // policy's clock: what to keep across a restart.
    std::vector<std::pair<std::string, double>> provenSources() const;
    // Takes in one such source, logged in from at `at` on this policy's clock; the later time wins.
    void adoptProven(std::string_view source, double at);
    // Counts the logins that added a source to those or renewed one older than an hour, and the
    // next login after keeping them failed.
    std::uint64_t provenRevision() const { return provenRevision_; }
    // Keeping them failed: the next login counts as a change, so that they are kept again then.
    void provenNotKept() { provenNotKept_ = true; }

    const std::map<std::string, Source, std::less<>>& sources() const { return sources_; }
    const std::map<Uuid, Connection>& connections() const { return connections_; }
    // The line, first come first.
    const std::vector<std::pair<Uuid, Waiter>>& line() const { return line_; }
    std::size_t maximumSources() const { return maximumSources_; }
    const Penalties& penalties() const { return penalties_; }
    // Sources a key logged in from within the last day (the most recent ones, as many as sources are
    // kept), as of the latest time the policy was given.
    bool proven(std::string_view source) const { return proven(source, latest_); }
    // The connection has made no progress for its stall time since sshd spoke to it. (What its
    // client sent tells nothing once sshd reads it: the unread rest of a key exchange looks like
    // garbage.)
    static bool stalled(const Connection& connection, double now);
    // How long a connection that goes on like this may go without a byte either way.
    static double stallSeconds(const ConnectionActivity& activity);

private:
    // admit; refuse: the source holds 4, or there is no room for a new source; ownSlotsTaken: the
    // source's own waiting slots (or, with no token left, the shared ones) are taken; noToken: its
    // bucket is empty; slotsTaken: the shared waiting slots are taken; full: all 8 are held.
    enum class Verdict { admit, refuse, ownSlotsTaken, noToken, slotsTaken, full };
    struct Claim {
        bool outside = false;
        // Takes the place and the token of this connection of its source, judged as if it were gone.
        const Uuid* replacing = nullptr;
    };
    // Applies the rules after the first checks to one connection from `source`: stores the
    // refilled bucket, and takes a token when the verdict is admit (unless replacing).
    Verdict judge(std::string_view source, double now, const Claim& claim);
    // Admits `id` in place of its source's connection stalled longest, when that alone lets it in;
    // the one replaced failed. True when it did.
    bool replace(const Uuid& id, std::string_view source, bool outside, const Greeting& greeting,
                 const Progress& progress, double now);
    // The source holds a connection not logged in whose door tells how it gets on: it may stall.
    bool holdsReplaceable(std::string_view source) const;
    // How long the door lets a newcomer of `source` wait in line.
    double waitLimitFor(std::string_view source, bool own, double now) const;
    // Admits waiters while they may get in, first come first; those that closed or sent garbage leave.
    void serveLine(double now);
    // Serves one waiter: a decision, or none while it keeps waiting.
    std::optional<Decision> serveWaiter(const Uuid& id, Waiter& waiter, double now, bool lastCall = false);
    // Makes room in the line for a newcomer of `source` (`silent`: its client has sent nothing):
    // waiters that closed or sent garbage leave; then, a device's address's share still full (or,
    // for a silent newcomer, its share for clients silent past their greeting time), one of its
    // waiters silent past that time, chosen at random, else the oldest silent one, gives way; one
    // that sent something never does. True when there is room.
    bool makeRoomInLine(std::string_view source, bool restricted, bool silent, double now);
    void giveTokenBack(std::string_view source);
    // Some waiting slot is free, for someone.
    bool hasFreeSlot() const;
    bool hasRoomInLine(std::string_view source, bool restricted, bool silent, double now) const;
    // A device's address is never restricted, through the outside door either: the reserve is for
    // sources that behave, and a flood of strangers that greet must not keep the device out.
    bool restricted(std::string_view source, bool outside, double now) const {
        return (outside || penalties_.recorded(source, now)) && !proven(source, now);
    }
    bool proven(std::string_view source, double now) const {
        const auto found = proven_.find(source);
        return found != proven_.end() && now - found->second.latest < kProvenSeconds;
    }
    double secondsPerToken(std::string_view source, double now) const {
        return proven(source, now) ? kProvenSecondsPerToken : kSecondsPerToken;
    }
    Penalties::Standing standing(std::string_view source, double now) const {
        return proven(source, now) ? Penalties::Standing::proven : Penalties::Standing::stranger;
    }
    // A penalised source's connection is let in only as the table says.
    bool passesPenalty(std::string_view source, ClientGreeting sent, bool greeted, double now) const;
    double clock(std::optional<double> now) {
        if (now && std::isfinite(*now)) latest_ = std::max(latest_, *now);
        return latest_;
    }

    std::map<std::string, Source, std::less<>> sources_;
    std::map<Uuid, Connection> connections_;
    std::size_t maximumSources_;
    Penalties penalties_;
    struct Proven {
        double latest = 0;  // its latest login
        double noted = 0;   // the login last counted in provenRevision_
    };
    std::map<std::string, Proven, std::less<>> proven_;
    // Sources whose recorded failures include a client that sent something (a greeting, a key
    // exchange, garbage), with the latest: their penalty stops clients that greet too.
    std::map<std::string, double, std::less<>> spoke_;
    bool spokeBeforeFailing(std::string_view source, double now) const;
    void noteSpokenFailure(std::string_view source, double now);
    void dropOldestProven();
    std::vector<std::pair<Uuid, Waiter>> line_;
    std::vector<std::pair<Uuid, Decision>> served_;
    double latest_ = 0;  // the latest time any operation was given, for those given none
    std::uint64_t provenRevision_ = 0;
    bool provenNotKept_ = false;
    std::minstd_rand random_{0x5eed};  // the random drop in a full line share; reproducible
};

class DirectSSHAdmissionGate {
public:
    using Policy = DirectSSHAdmissionPolicy;
    using Decision = Policy::Decision;
    // Told when a waiting connection leaves the line (admitted, refused or penalised), and when an
    // admitted one was replaced. Called on the thread whose operation decided it, after the lock is
    // let go: it only posts work.
    using Served = std::function<void(Decision)>;

    DirectSSHAdmissionGate() = default;
    DirectSSHAdmissionGate(const DirectSSHAdmissionGate&) = delete;
    DirectSSHAdmissionGate& operator=(const DirectSSHAdmissionGate&) = delete;

    bool admit(std::string_view source, const Uuid& id, double now) {
        return decide(source, id, now, Policy::Door::lan) == Decision::admitted;
    }
    // With `served`, a connection that finds the slots full may wait in line (Decision::waiting);
    // `served` then learns how its wait ended, unless the caller releases it first.
    Decision decide(std::string_view source, const Uuid& id, double now, Policy::Door door,
                    std::optional<double>* newPenalty = nullptr, Served served = nullptr) {
        const Policy::Arrival arrival{door, static_cast<bool>(served), nullptr, nullptr};
        return decide(source, id, now, arrival, newPenalty, std::move(served));
    }
    // The same with what the door can tell of the client (see the policy); `served` also learns,
    // until the connection is released, that it was replaced.
    Decision decide(std::string_view source, const Uuid& id, double now, const Policy::Arrival& arrival,
                    std::optional<double>* newPenalty, Served served) {
        return apply([&] {
            Policy::Arrival given = arrival;
            given.mayWait = given.mayWait && served;
            const Decision decision = policy_.decide(source, id, now, given, newPenalty);
            if (served && (decision == Decision::waiting || (decision == Decision::admitted && given.progress))) {
                notices_.emplace(id, std::move(served));
            }
            return decision;
        });
    }
    void release(const Uuid& id, std::optional<double> now = std::nullopt) {
        apply([&] {
            notices_.erase(id);
            policy_.release(id, now);
        });
    }
    std::optional<double> releaseFailed(const Uuid& id, double now) {
        return apply([&] {
            notices_.erase(id);
            return policy_.releaseFailed(id, now);
        });
    }
    void markAuthenticated(const Uuid& id, std::optional<double> now = std::nullopt) {
        apply([&] { policy_.markAuthenticated(id, now); });
    }
    void forgive(std::string_view source, std::optional<double> now = std::nullopt) {
        apply([&] { policy_.forgive(source, now); });
    }
    void serve(double now) {
        apply([&] { policy_.serve(now); });
    }
    // The connection's wait ran out: admitted or refused, told here and not through `served`.
    Decision endWait(const Uuid& id, double now) {
        return apply([&] {
            const Decision decision = policy_.endWait(id, now);
            if (decision != Decision::admitted) notices_.erase(id);
            return decision;
        });
    }
    std::optional<double> retryDue(const Uuid& id) const {
        std::lock_guard lock(mutex_);
        return policy_.retryDue(id);
    }
    double waitLimit(const Uuid& id) const {
        std::lock_guard lock(mutex_);
        return policy_.waitLimit(id);
    }
    // Told, after the lock is let go, when a login added a source to those a key logged in from or
    // renewed one older than an hour: the time to keep them.
    void setProvenChanged(std::function<void()> changed) {
        std::lock_guard lock(mutex_);
        provenChanged_ = std::move(changed);
    }
    std::vector<std::pair<std::string, double>> provenSources() const {
        std::lock_guard lock(mutex_);
        return policy_.provenSources();
    }
    void adoptProven(std::string_view source, double at) {
        std::lock_guard lock(mutex_);
        policy_.adoptProven(source, at);
    }
    void provenNotKept() {
        std::lock_guard lock(mutex_);
        policy_.provenNotKept();
    }
    bool proven(std::string_view source) const {
        std::lock_guard lock(mutex_);
        return policy_.proven(source);
    }
    // A copy, for tests and status.
    Policy snapshot() const {
        std::lock_guard lock(mutex_);
        return policy_;
    }

private:
    // Runs one operation under the lock, then tells the doors what it decided, outside the lock.
    template <typename Operation>
    std::invoke_result_t<Operation> apply(Operation operation) {
        std::vector<std::pair<Served, Decision>> notices;
        std::function<void()> provenChanged;
        auto collect = [&](std::uint64_t revision) {
            for (const auto& [id, decision] : policy_.takeServed()) {
                auto found = notices_.find(id);
                if (found == notices_.end()) continue;
                if (decision == Decision::admitted) {
                    notices.emplace_back(found->second, decision);  // kept: it may be replaced later
                } else {
                    notices.emplace_back(std::move(found->second), decision);
                    notices_.erase(found);
                }
            }
            if (policy_.provenRevision() != revision) provenChanged = provenChanged_;
        };
        auto tell = [&] {
            for (auto& [served, decision] : notices) served(decision);
            if (provenChanged) provenChanged();
        };
        if constexpr (std::is_void_v<decltype(operation())>) {
            {
                std::lock_guard lock(mutex_);
                const std::uint64_t revision = policy_.provenRevision();
                operation();
                collect(revision);
            }
            tell();
        } else {
            std::unique_lock lock(mutex_);
            const std::uint64_t revision = policy_.provenRevision();
            auto result = operation();
            collect(revision);
            lock.unlock();
            tell();
            return result;
        }
    }

    mutable std::mutex mutex_;
    Policy policy_;
    // What to tell each door of its connections that wait or may be replaced.
    std::map<Uuid, Served> notices_;
    std::function<void()> provenChanged_;
};

}  // namespace tovrelin::ssh_access
