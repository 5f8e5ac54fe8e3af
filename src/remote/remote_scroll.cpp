/*
 * Turns finger travel into whole-point deltas, axis and gesture choices, momentum steps and merged
 * queue entries. Non-finite input is stopped before it reaches carried fractions, momentum or
 * recorded samples, where one NaN would spoil the results that follow. The accumulator, momentum
 * and velocity classes keep state between calls, so their results depend on call order, while the
 * other functions work from their arguments alone. Queue merging looks only at the last entry,
 * which keeps the inputs in the order they were made.
 */
#include "remote/remote_scroll.h"

#include <algorithm>
#include <cmath>

namespace tovrelin::remote {

namespace {

constexpr double kLimit = RemoteDesktopInput::maximumScrollDelta;

bool samePoints(const std::vector<RemoteDesktopPoint>& a, const std::vector<RemoteDesktopPoint>& b) {
    return a == b;  // same count, each coordinate equal
}

}  // namespace

// --- RemoteScrollScale ---

double RemoteScrollScale::macPoints(double translation, double onscreenLength, std::optional<double> displayLength) {
    if (!std::isfinite(translation)) return 0;
    // Without a usable display length or picture size there is no ratio, so travel counts double;
    // the lower bound of 1 also keeps the division below away from zero.
    if (!displayLength || !std::isfinite(*displayLength) || *displayLength <= 0 || !std::isfinite(onscreenLength) ||
        onscreenLength < 1) {
        return translation * 2;
    }
    // The share of the picture crossed, applied to the display: 10 points on a 400-point picture
    // of a 1600-point display give 40.
    return translation / onscreenLength * *displayLength;
}

double RemoteScrollScale::clamp(double value) {
    // std::clamp would return NaN unchanged and turn infinity into a full-size scroll.
    if (!std::isfinite(value)) return 0;
    return std::clamp(value, -kLimit, kLimit);
}

// --- RemoteScrollAccumulator ---

RemoteScrollDelta RemoteScrollAccumulator::take(double dx, double dy) {
    auto axis = [](double& carried, double argument) {
        // A non-finite argument counts as 0, so the fraction already carried survives it.
        double sum = carried + (std::isfinite(argument) ? argument : 0);
        // Truncation rounds toward zero, so the remainder keeps the sign of the sum: -1.4 gives -1
        // and carries -0.4.
        double whole = std::trunc(sum);
        carried = sum - whole;
        // What the limit cuts off is lost; only the fraction is carried.
        return std::isfinite(whole) ? std::clamp(whole, -kLimit, kLimit) : 0.0;
    };
    double x = axis(x_, dx);
    double y = axis(y_, dy);
    return {x, y};
}

// --- RemoteScrollMomentum ---

std::optional<RemoteScrollMomentum> RemoteScrollMomentum::make(double velocityX, double velocityY) {
    // An infinite speed would make the factor below 0, and infinity times 0 is NaN.
    if (!std::isfinite(velocityX) || !std::isfinite(velocityY)) return std::nullopt;
    double speed = std::hypot(velocityX, velocityY);
    if (speed < minimumStartSpeed) return std::nullopt;
    // One factor for both axes keeps the direction: (-30000, 40000) has speed 50000, so 0.16 gives
    // (-4800, 6400).
    double factor = std::min(maximumSpeed / speed, 1.0);
    return RemoteScrollMomentum(velocityX * factor, velocityY * factor);
}

std::optional<RemoteScrollDelta> RemoteScrollMomentum::next() {
    // The end test changes nothing, so once it holds, later calls also return nothing.
    if (elapsed_ >= maximumDuration || std::hypot(velocityX_, velocityY_) < stopSpeed) return std::nullopt;
    // Travel uses the speed before decay: 300 gives 10 first, then 276 gives 9.2.
    RemoteScrollDelta step{velocityX_ * interval, velocityY_ * interval};
    velocityX_ *= decayPerStep;
    velocityY_ *= decayPerStep;
    elapsed_ += interval;
    return step;
}

// --- RemoteScrollCoalescing ---

bool RemoteScrollCoalescing::enqueue(const RemoteDesktopInput& input, std::vector<RemoteDesktopInput>& queue,
                                     std::int64_t limit) {
    using Kind = RemoteDesktopInput::Kind;
    using DragPhase = RemoteDesktopInput::DragPhase;
    if (!queue.empty()) {
        RemoteDesktopInput& last = queue.back();
        if (input.kind == Kind::drag && input.dragPhase == DragPhase::changed && last.kind == Kind::drag &&
            last.dragPhase == DragPhase::changed && last.geometryID == input.geometryID) {
            // Points are positions, so the newer ones replace the older; scroll deltas are amounts
            // and are added instead.
            last.points = input.points;
            return true;
        }
        if (input.kind == Kind::scroll && input.scrollPhase && RemoteDesktopInput::mergeable(*input.scrollPhase) &&
            last.kind == Kind::scroll && last.scrollPhase == input.scrollPhase && last.geometryID == input.geometryID &&
            samePoints(last.points, input.points)) {
            double sumY = last.deltaY.value_or(0) + input.deltaY.value_or(0);
            double sumX = last.deltaX.value_or(0) + input.deltaX.value_or(0);
            // A NaN sum fails both comparisons and so goes on to be appended, as does a sum beyond
            // the limit.
            if (std::fabs(sumY) <= kLimit && std::fabs(sumX) <= kLimit) {
                last.deltaY = sumY;
                if (last.deltaX || input.deltaX) last.deltaX = sumX;
                return true;
            }
        }
        if (input.kind == Kind::move && last.kind == Kind::move && last.geometryID == input.geometryID) {
            last.points = input.points;
            return true;
        }
    }
    // Reached only when nothing merged, so a full queue still takes mergeable input. The signed
    // cast makes a negative limit refuse everything.
    if (static_cast<std::int64_t>(queue.size()) < limit) {
        queue.push_back(input);
        return true;
    }
    return false;
}

// --- RemoteGestureLock ---

std::optional<RemoteGestureLock::Decision> RemoteGestureLock::decide(double translation, std::optional<double> scale) {
    if (!std::isfinite(translation)) return std::nullopt;
    if (!scale || !std::isfinite(*scale)) {
        if (translation >= panDistance) return Decision::pan;
        return std::nullopt;
    }
    // Pinching in and out count alike. A change from 0.04 up to 0.08 leaves the gesture undecided,
    // however far the fingers travelled.
    double change = std::fabs(*scale - 1);
    if (change >= zoomScaleChange) return Decision::zoom;
    if (translation >= panDistance && change < panScaleTolerance) return Decision::pan;
    return std::nullopt;
}

// --- RemoteScrollAxisLock ---

RemoteScrollAxis RemoteScrollAxisLock::decide(double dx, double dy) {
    if (!std::isfinite(dx) || !std::isfinite(dy)) return RemoteScrollAxis::free;
    // Tested first, so (0, 0) is vertical. With (3, 2) neither axis is twice the other, which
    // leaves it free.
    if (std::fabs(dy) >= dominance * std::fabs(dx)) return RemoteScrollAxis::vertical;
    if (std::fabs(dx) >= dominance * std::fabs(dy)) return RemoteScrollAxis::horizontal;
    return RemoteScrollAxis::free;
}

RemoteScrollDelta RemoteScrollAxisLock::filter(RemoteScrollAxis axis, double dx, double dy) {
    switch (axis) {
        case RemoteScrollAxis::vertical: return {0, dy};
        case RemoteScrollAxis::horizontal: return {dx, 0};
        case RemoteScrollAxis::free: break;
    }
    return {dx, dy};
}

// --- RemoteScrollVelocity ---

void RemoteScrollVelocity::record(double time, double x, double y) {
    if (!std::isfinite(time) || !std::isfinite(x) || !std::isfinite(y)) return;
    samples_.push_back(Sample{time, x, y});
    // Ages are measured from the new sample, which therefore stays; the order of the rest is kept.
    std::erase_if(samples_, [time](const Sample& sample) { return time - sample.time > 0.2; });
}

std::optional<RemoteScrollDelta> RemoteScrollVelocity::velocity(double now) const {
    if (samples_.empty()) return std::nullopt;
    const Sample& newest = samples_.back();
    if (now - newest.time > window) return std::nullopt;
    // The newest sample matches itself, so the search cannot run off the end.
    auto start = std::find_if(samples_.begin(), samples_.end(),
                              [&](const Sample& sample) { return newest.time - sample.time <= window; });
    double span = newest.time - start->time;
    // A lone sample has span 0, so this also prevents a division by zero.
    if (span < minimumSpan) return std::nullopt;
    return RemoteScrollDelta{(newest.x - start->x) / span, (newest.y - start->y) / span};
}

}  // namespace tovrelin::remote
