/*
 * Paces a video stream in two independent parts. One keeps the list of unacknowledged frames,
 * which sending extends and a cumulative acknowledgement shortens from the front, and refuses more
 * frames when that list is too long, too heavy or too old. The other sums round trips and blocked
 * time over a window of at least half a second and moves the bit rate at most once when it closes.
 */
#include "remote/remote_video_flow.h"

#include <algorithm>
#include <cmath>

namespace tovrelin::remote {

// --- RemoteVideoFlow ---

bool RemoteVideoFlow::canSend(double now) const {
    if (pending_.size() >= maximumInFlight) return false;
    if (pending_.empty()) return true;
    // The next frame's size is not considered, so the total may pass the limit by one frame.
    if (bytesInFlight() >= maximumBytesInFlight) return false;
    return !(now - pending_.front().sentAt > maximumAge);
}

std::uint64_t RemoteVideoFlow::sent(double now, std::int64_t bytes) {
    ++lastSent_;
    pending_.push_back(Pending{lastSent_, now, std::max<std::int64_t>(bytes, 0)});
    return lastSent_;
}

bool RemoteVideoFlow::acked(std::uint64_t sequence, double now) {
    if (sequence > lastSent_) return false;
    // Must run before the erase below, which removes the matching frame. A repeated or late
    // sequence matches nothing and keeps the old round trip.
    for (const Pending& frame : pending_) {
        if (frame.sequence == sequence) {
            lastRoundTrip_ = std::max(now - frame.sentAt, 0.0);
            break;
        }
    }
    std::erase_if(pending_, [sequence](const Pending& frame) { return frame.sequence <= sequence; });
    lastAcked_ = std::max(lastAcked_, sequence);
    return true;
}

std::int64_t RemoteVideoFlow::bytesInFlight() const {
    std::int64_t sum = 0;
    for (const Pending& frame : pending_) sum += frame.bytes;
    return sum;
}

// --- RemoteVideoRate ---

void RemoteVideoRate::noteBlocked(double seconds) {
    if (seconds > 0) blockedTime_ += seconds;  // negative or NaN adds nothing
}

std::optional<std::int64_t> RemoteVideoRate::update(double now, std::optional<double> roundTrip) {
    if (roundTrip) {
        baseline_ = baseline_ ? std::min(*baseline_, *roundTrip) : *roundTrip;
        roundTripSum_ += *roundTrip;
        ++roundTripCount_;
    }
    if (!windowStart_) {
        windowStart_ = now;
        return std::nullopt;
    }
    if (now - *windowStart_ < window) return std::nullopt;

    const double average = roundTripCount_ > 0 ? roundTripSum_ / static_cast<double>(roundTripCount_) : 0;
    const double base = baseline_.value_or(0);
    // Lets the baseline creep up 1 ms per window, so a lastingly slower path eventually stops
    // counting as congestion; a faster sample lowers it at once.
    baseline_ = base + 0.001;
    const auto floor = static_cast<std::int64_t>(static_cast<double>(maximum_) * minimumFraction);

    std::optional<std::int64_t> candidate;
    const bool congested =
        (roundTripCount_ > 0 && average > base + std::max(base, 0.05)) || blockedTime_ >= blockedLimit;
    if (congested) {
        lastDecrease_ = now;
        candidate = std::max(static_cast<std::int64_t>(static_cast<double>(current_) * 0.7), floor);
    } else if (now - lastDecrease_ >= 2 && current_ < maximum_) {
        // The extra 1 lets tiny rates grow: 5 * 1.1 truncates to 5, then becomes 6.
        candidate = std::min(static_cast<std::int64_t>(static_cast<double>(current_) * 1.1) + 1, maximum_);
    }

    windowStart_ = now;
    blockedTime_ = 0;
    roundTripSum_ = 0;
    roundTripCount_ = 0;

    if (candidate && *candidate != current_) {
        current_ = *candidate;
        return current_;
    }
    return std::nullopt;
}

}  // namespace tovrelin::remote
