#pragma once
// Admission of TCP connections at the SSH front doors, before any byte reaches sshd: at most 8
// held connections, 4 per source, 2 per source and 4 in all still waiting for their key login, and
// a token bucket per source (8 tokens, one more every 5 s, every second for a source a paired key
// logged in from within the last day). A source is the peer's address text.
// The policy is a plain value; the gate pairs one policy with one lock and is shared by every door
// of a host service, so the limits hold for LAN and outside connections together.
//
// Within those limits it keeps a flood from locking paired devices out: a source whose connection
// ends without a login accrues penalty time, and once that passes a threshold its connections are
// refused. A client that greets is still judged while silence alone earned the penalty; once one
// of the failures sent something (scanners and password guessers greet as SSH clients do), nothing
// from the source is. Connections through an outside door or from a source that failed recently,
// unless a paired key logged in from it lately, may together hold only part of the waiting slots,
// so the rest stay open to devices that behave. An address is often shared
// (carrier-grade NAT, a hotel or office network, a router rewriting the source of forwarded
// connections), so a source a paired key logged in from within the last day accrues slowly, is
// refused only briefly, never counts as restricted (through the outside door either), and while
// refused still lets in a client.
//
// A connection that finds the shared slots full (every waiting slot taken, or all 8 held) may wait
// in a short line for one instead of being refused at once, so that a burst of honest logins is
// served rather than turned away. The line is bounded in all and per source (one source cannot
// fill it), outside and penalised sources may hold only part of it, and it is served in arrival
// order, clients first, with every rule checked again at that moment. A source that tries to queue
// more than its share is refused (and, a stranger, penalised) as before. The door bounds each wait
// with its own timer.
//
// Against a stranger behind a device's own address, who shares all of that address's limits, the
// door tells the gate what each client has sent so far, without taking a byte from it, and the gate
// judges each connection by what it does over time:
// - a newcomer gets a short look for its first bytes; one that greets is a client at once, one that
//   still says nothing after the look is a client waiting for the server's identification (RFC 4253
//   lets a client wait for it), served as a client; garbage is no client and is refused;
// - on a device's address, the oldest connection not logged in when an honest login would have
//   finished gives its place to a newcomer of the address, whatever it sent (a greeting, a byte, a
//   key exchange at a crawl): no pattern of bytes holds one of the address's places for long, and
//   the device's own login, shorter than that, is never the one that goes; one still silent a
//   moment after sshd's identification went out to it (its door tells when; a client waiting for it
//   answers within a round trip) goes first, to any newcomer of the address, silent or not, and
//   while one is silent after it, a newcomer is not refused for a line full of young silent
//   waiters: the oldest of them makes room;
// - on a device's address, a client whose identification line ("SSH-2.0-…") failed there lately (its
//   connection ended without a login, having spoken, or gave way still not logged in past an
//   honest login) and never logged in there is taken for a stranger's: it gives its place,
//   admitted or in line, to a newcomer whose line did not, is served after it, and takes no silent
//   waiter's place (that may be the device's client waiting for the server);
// - elsewhere a client that greeted takes the place of the oldest connection of its source that has
//   sent nothing for a moment, admitted or in line (sshd's MaxStartups drops the newcomer; here
//   the idle one goes);
// - silence and garbage cannot spend an address's allowance: the last token of a bucket is kept
//   for a client, and a token comes back when its connection logs in or ends having sent nothing;
// - a refusal for its own allowance (tokens, its waiting slots) waits briefly in line when the
//   address is a device's, so the device's next try is not raced by the stranger's next connection,
//   and long enough for a token for each connection of the address waiting ahead of it;
//   the address's share of the line is larger than a stranger's, so that a stranger whose loops
//   each keep a connection waiting for the next token leaves the device a place beside them.
// What no rule here tells apart is a stranger whose client identifies itself as the device's does
// (the same SSH software, a wrong key, back to back), or one that keeps the address's places taken
// with silent connections as fast as they are freed while the device's client waits for the server
// to speak first: it shares the address's allowance and places with the device, which gets its turn
// among the stranger's.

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

// What a client has sent on its connection so far, as its door can tell without taking a byte.
enum class ClientGreeting {
    nothing,  // not a byte yet
    partial,  // fewer than four bytes, all of them the start of "SSH-"
    ssh,      // "SSH-": an SSH client's identification line begins
    other,    // anything else, or the end of the stream: no SSH client
    begun,    // bytes came and the server has read them: the key exchange has begun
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
    // Asks the connection's door for the identification line its client sent ("SSH-2.0-…", without
    // the line end), as far as the door saw it before sshd read it; empty when it did not.
    using Identification = std::function<std::string()>;
    struct Connection {
        std::string source;
        bool authenticated = false;
        bool outside = false;  // came through an outside door
        Greeting greeting;     // none: the door cannot tell, and the connection is never replaced
        double admitted = 0;
        // The door tells when sshd's identification went out to the client: its silence counts from
        // then, not from its admission.
        bool tellsBanner = false;
        std::optional<double> banner;  // when it went out
        // The identification line its client had sent when it was let in, as its door saw it; empty
        // when none had come whole (a client waiting for the server sends it only later).
        std::string identification;
    };
    enum class Door { lan, outside };
    struct Waiter {
        std::string source;
        bool outside = false;
        Greeting greeting;
        double since = 0;
        bool greeted = false;  // the client has sent "SSH-"
        bool own = false;      // waits for its source's own allowance or to replace one, not a shared slot
        bool tellsBanner = false;
        double limit = 0;  // how long the door lets it wait
        Identification identification;
    };
    // replaced: an admitted connection that sent nothing, whose place went to a client of its source
    // that greeted.
    enum class Decision { admitted, refused, penalised, waiting, replaced };
    // What a door hands in with a connection.
    struct Arrival {
        Door door = Door::lan;
        bool mayWait = false;  // may join the line
        Greeting greeting;     // none: the rules as if no client could ever be told to greet
        // When the connection came, if the door looked for its first bytes before asking: its silence
        // counts from then.
        std::optional<double> accepted;
        // The door will tell (bannerSent) when sshd's identification went out to the client once it
        // is admitted.
        bool tellsBanner = false;
        Identification identification;
    };
    using Penalties = SourcePenalties;

    static constexpr std::size_t kMaximumConnections = 8;
    static constexpr std::size_t kMaximumPerSource = 4;
    static constexpr std::size_t kMaximumUnauthenticatedPerSource = 2;
    static constexpr std::size_t kMaximumUnauthenticated = 4;
    static constexpr double kBucketSize = 8;
    static constexpr double kSecondsPerToken = 5;
    // A device's address refills faster: a stranger behind it that speaks SSH takes each token as it
    // comes, and the device, waiting in line after it, needs the next one within its short wait.
    static constexpr double kProvenSecondsPerToken = 1;
    static constexpr double kSourceIdleLimit = 120;
    static constexpr std::size_t kMaximumSourceBytes = 128;
    // Waiting slots that outside and recently penalised sources may never take between them.
    static constexpr std::size_t kReservedUnauthenticated = 2;
    // The line of connections waiting for a slot: in all, per source, and the part of it that
    // outside and recently penalised sources may hold between them.
    static constexpr std::size_t kMaximumWaiting = 16;
    static constexpr std::size_t kMaximumWaitingPerSource = 2;
    // A device's address may hold more of it: a stranger behind it whose loops each keep a
    // connection waiting for the address's next token, or who keeps silent connections open as fast
    // as they give way, leaves the device room to wait its turn beside them.
    static constexpr std::size_t kMaximumWaitingPerDevice = 8;
    static constexpr std::size_t kMaximumRestrictedWaiting = 8;
    // How long a door lets a connection wait in the line before refusing it; a wait for the source's
    // own allowance is shorter, so that a device refused for it hears of that soon, but on a device's
    // address a token's time longer for each connection of the address waiting ahead of it.
    static constexpr double kMaximumWaitSeconds = 3;
    static constexpr double kMaximumOwnWaitSeconds = 2.5;
    static_assert(kProvenSecondsPerToken < kMaximumOwnWaitSeconds, "a device waiting in line sees its next token");
    // The longest wait of a device's address, however many of its connections wait ahead.
    static constexpr double kMaximumDeviceWaitSeconds = 5.5;
    // How long after its latest login a source counts as a device's.
    static constexpr double kProvenSeconds = 24 * 60 * 60;
    // A login renews a source's record for keeping across a restart at most this often.
    static constexpr double kProvenRenewalSeconds = 60 * 60;
    // A connection that has sent nothing this long (since sshd's identification went out to it, where
    // its door tells that) may give its place to one that greeted, or on a device's address to any
    // newcomer of the address.
    static constexpr double kQuietSeconds = 0.5;
    // Longer than an honest login takes (a phone's took at most 1.9 s on a loaded machine): a
    // connection of a device's address not logged in by then gives its place to a newcomer of the
    // address, whatever it sent, so that no pattern of bytes holds a place for long.
    static constexpr double kHonestLoginSeconds = 2;
    // How long a newcomer's first bytes are looked for before its silence counts as a client
    // waiting for the server to speak first.
    static constexpr double kLookSeconds = 0.25;
    // Identification lines kept per address: those paired keys logged in with, and those of clients
    // that failed there having spoken, for this long after their latest failure.
    static constexpr std::size_t kIdentificationsPerSource = 4;
    static constexpr double kFailedIdentificationSeconds = 10 * 60;
    // The least time between letting a connection in and taking its place again.
    static constexpr double kMomentSeconds = 0.001;
    static_assert(kHonestLoginSeconds < kMaximumOwnWaitSeconds,
                  "a device waiting in line sees the oldest connection of its address run past an honest login");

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
        return decide(source, id, now, Arrival{door, mayWait, nullptr}, newPenalty);
    }
    // The same for a door that can tell what its clients send: a connection may then also wait to
    // replace a silent one of its source, for its source's last token (which it takes once it
    // greeted), for its device's address's own allowance, or, from a penalised source, to greet.
    Decision decide(std::string_view source, const Uuid& id, double now, const Arrival& arrival,
                    std::optional<double>* newPenalty = nullptr);
    // The host ends the connection (door stopped, authorization or device list changed, a waiter's
    // client sent no SSH): no fault of the client. A connection still in line leaves it. One that
    // sent nothing gives its token back.
    void release(const Uuid& id, std::optional<double> now = std::nullopt);
    // The connection ended without a login (deadline, the client or sshd gave up, a refused key):
    // penalises its source. Returns how long the source is refused when this starts a refusal.
    std::optional<double> releaseFailed(const Uuid& id, double now);
    // sshd's identification went out to the admitted connection `id` (the first time counts): a
    // client answers it within a round trip, so the connection's silence counts from now.
    void bannerSent(const Uuid& id, double now);
    // The login succeeded: the source's penalty record is cleared and the token given back.
    void markAuthenticated(const Uuid& id, std::optional<double> now = std::nullopt);
    // Serves the line again: a client in it may have greeted, or tokens come back with time.
    void serve(double now) { serveLine(clock(now)); }
    // The wait of a connection in line ran out: admitted if it may be now (a client that has not
    // greeted may then take its source's last token), else refused; either way out of the line.
    Decision endWait(const Uuid& id, double now);
    // When the line should be served again for a waiting connection: its tokens come, its look for
    // first bytes ends, or a connection of its device's address runs past an honest login; nothing
    // when none of these is ahead.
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

private:
    // admit; refuse: the source holds 4, or there is no room for a new source; ownSlotsTaken: the
    // source's own waiting slots (or, with no token left, the shared ones) are taken; noToken: its
    // bucket is empty; lastToken: only the last token is left, for a client that greeted;
    // slotsTaken: the shared waiting slots are taken; full: all 8 are held.
    enum class Verdict { admit, refuse, ownSlotsTaken, noToken, lastToken, slotsTaken, full };
    struct Claim {
        bool outside = false;
        double tokens = 1;  // what the bucket must hold
        // Takes the place and the token of this connection of its source, judged as if it were gone.
        const Uuid* replacing = nullptr;
    };
    // Applies the rules after the first checks to one connection from `source`: stores the
    // refilled bucket, and takes a token when the verdict is admit (unless replacing).
    Verdict judge(std::string_view source, double now, const Claim& claim);
    // Admits `id` in place of the oldest connection of its source that has sent nothing for a
    // moment, when that alone lets it in; true when it did.
    // `suspect`: the newcomer's own identification failed on the address (see `suspect`).
    bool replace(const Uuid& id, Connection incoming, bool greeted, bool suspect, double now);
    // On a device's address, a client whose identification line failed there lately (it ended
    // without a login having spoken, or gave way past an honest login) and never logged in there:
    // most likely a stranger's client behind the device's address, which gives its place to a
    // newcomer that is not.
    bool suspect(std::string_view source, std::string_view line, double now) const;
    void noteFailedIdentification(std::string_view source, std::string line, double now);
    static std::string lineOf(const Identification& identification) {
        return identification ? identification() : std::string();
    }
    // The source holds a connection not logged in that has said nothing since sshd spoke to it.
    bool heardBannerSilent(std::string_view source) const;
    // Refuses the source's oldest waiter that has said nothing; true when there was one.
    bool dropOldestSilentWaiter(std::string_view source);
    // Since when the connection has said nothing while it had something to answer, if it has said
    // nothing at all: since sshd's identification went out to it where its door tells that (none
    // before), else since it was let in.
    static std::optional<double> silentSince(const Connection& connection);
    // How long the door lets a newcomer of `source` wait in line, given what waits ahead of it.
    double waitLimitFor(std::string_view source, bool own, bool suspect, double now) const;
    // A waiter that has sent nothing through its look, nor garbage: a client waiting for the server.
    static bool looked(const Waiter& waiter, double now) {
        if (waiter.greeted || !waiter.greeting || now - waiter.since < kLookSeconds) return false;
        const ClientGreeting sent = waiter.greeting();
        return sent == ClientGreeting::nothing || sent == ClientGreeting::partial;
    }
    // Admits waiters while they may get in, those that greeted first.
    void serveLine(double now);
    // Serves one waiter: a decision, or none while it keeps waiting.
    std::optional<Decision> serveWaiter(const Uuid& id, Waiter& waiter, double now, bool lastCall = false);
    // Makes room in the source's share of the line by refusing its oldest waiter that sent no SSH,
    // or nothing for a moment; true when there is room for one more of it.
    // `suspect`: the newcomer's own identification failed on the address (see `suspect`).
    bool makeRoomInLine(std::string_view source, bool restricted, double now, bool greeted, bool suspect);
    void giveTokenBack(std::string_view source);
    // The source has a connection waiting for its login that has sent nothing.
    bool holdsSilent(std::string_view source) const;
    static double tokensNeeded(const Greeting& greeting, bool greeted) { return greeting && !greeted ? 2 : 1; }
    // Some waiting slot is free, for someone.
    bool hasFreeSlot() const;
    bool hasRoomInLine(std::string_view source, bool restricted, double now) const;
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
    double clock(std::optional<double> now) {
        if (now && std::isfinite(*now)) latest_ = std::max(latest_, *now);
        return latest_;
    }

    std::map<std::string, Source, std::less<>> sources_;
    std::map<Uuid, Connection> connections_;
    std::size_t maximumSources_;
    Penalties penalties_;
    struct Proven {
        double latest = 0;                         // its latest login
        double noted = 0;                          // the login last counted in provenRevision_
        std::vector<std::string> identifications;  // that logged in, the latest last
    };
    std::map<std::string, Proven, std::less<>> proven_;
    // Sources whose recorded failures include a client that sent something (a greeting, a key
    // exchange, garbage), with the latest: their penalty stops clients that greet too.
    std::map<std::string, double, std::less<>> spoke_;
    // Per source, identification lines of clients that failed having spoken, each with its latest
    // failure, the latest last.
    std::map<std::string, std::vector<std::pair<std::string, double>>, std::less<>> failedIdentifications_;
    bool spokeBeforeFailing(std::string_view source, double now) const;
    void noteSpokenFailure(std::string_view source, double now);
    void dropOldestProven();
    std::vector<std::pair<Uuid, Waiter>> line_;
    std::vector<std::pair<Uuid, Decision>> served_;
    double latest_ = 0;  // the latest time any operation was given, for those given none
    std::uint64_t provenRevision_ = 0;
    bool provenNotKept_ = false;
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
        const Policy::Arrival arrival{door, static_cast<bool>(served), nullptr};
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
            if (served && (decision == Decision::waiting || (decision == Decision::admitted && given.greeting))) {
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
    void bannerSent(const Uuid& id, double now) {
        apply([&] { policy_.bannerSent(id, now); });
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
