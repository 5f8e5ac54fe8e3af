#pragma once
// The host's view of one viewer's video stream: frames in flight (so frames never pile up on a
// slow link) and the bit rate that follows the measured round trips. Times are seconds of one
// monotonic clock, passed in by the caller.

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace tovrelin::remote {

class RemoteVideoFlow {
public:
    static constexpr std::size_t maximumInFlight = 32;
    static constexpr std::int64_t maximumBytesInFlight = 2'097'152;
    static constexpr double maximumAge = 0.25;

    struct Pending {
        std::uint64_t sequence = 0;
        double sentAt = 0;
        std::int64_t bytes = 0;
    };

    bool canSend(double now) const;
    // Records a sent frame and returns its stream sequence (1 for the first frame).
    std::uint64_t sent(double now, std::int64_t bytes);
    // Cumulative acknowledgement; false (and nothing changed) for a sequence never sent.
    bool acked(std::uint64_t sequence, double now);
    // Forgets the frames in flight; sequences keep counting.
    void restart() { pending_.clear(); }

    const std::vector<Pending>& pending() const { return pending_; }
    std::size_t inFlight() const { return pending_.size(); }
    std::int64_t bytesInFlight() const;
    std::uint64_t lastSent() const { return lastSent_; }
    std::uint64_t lastAcked() const { return lastAcked_; }
    std::optional<double> lastRoundTrip() const { return lastRoundTrip_; }

private:
    std::vector<Pending> pending_;  // ascending sequence
    std::uint64_t lastSent_ = 0;
    std::uint64_t lastAcked_ = 0;
    std::optional<double> lastRoundTrip_;
};

class RemoteVideoRate {
public:
    static constexpr double window = 0.5;
    static constexpr double minimumFraction = 0.15;
    static constexpr double blockedLimit = 0.1;

    explicit RemoteVideoRate(std::int64_t maximum) : maximum_(maximum), current_(maximum) {}

    std::int64_t maximum() const { return maximum_; }
    std::int64_t current() const { return current_; }

    void noteBlocked(double seconds);
    // Returns the new bit rate when a completed window changes it.
    std::optional<std::int64_t> update(double now, std::optional<double> roundTrip);

private:
    std::int64_t maximum_;
    std::int64_t current_;
    std::optional<double> baseline_;
    std::optional<double> windowStart_;
    double blockedTime_ = 0;
    double roundTripSum_ = 0;
    std::int64_t roundTripCount_ = 0;
    double lastDecrease_ = -std::numeric_limits<double>::infinity();
};

}  // namespace tovrelin::remote
