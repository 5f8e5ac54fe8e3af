#pragma once
// The viewer's half: turns touch gestures into input events. Zoom-or-pan and axis decisions,
// scaling of finger travel to Mac points, whole-point deltas with carried fractions, release
// velocity, decaying momentum, and merging of queued inputs. Pure values: the caller passes every
// time and drives every step.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "remote/remote_desktop_input.h"

namespace tovrelin::remote {

struct RemoteScrollDelta {
    double dx = 0;
    double dy = 0;
    bool operator==(const RemoteScrollDelta&) const = default;
};

struct RemoteScrollScale {
    // Finger travel on the viewer's picture of the display, in points of the Mac display.
    static double macPoints(double translation, double onscreenLength, std::optional<double> displayLength);
    // Limits a delta to the protocol's largest scroll amount; 0 for a non-finite value.
    static double clamp(double value);
};

class RemoteScrollAccumulator {
public:
    // Whole points per axis, the fractions carried to the next call.
    RemoteScrollDelta take(double dx, double dy);
    void reset() {
        x_ = 0;
        y_ = 0;
    }

private:
    double x_ = 0;
    double y_ = 0;
};

class RemoteScrollMomentum {
public:
    static constexpr double interval = 1.0 / 30;
    static constexpr double decayPerStep = 0.92;
    static constexpr double minimumStartSpeed = 300;
    static constexpr double stopSpeed = 40;
    static constexpr double maximumSpeed = 8000;
    static constexpr double maximumDuration = 1.5;

    // No momentum for a release slower than minimumStartSpeed or not finite.
    static std::optional<RemoteScrollMomentum> make(double velocityX, double velocityY);

    // The next step's travel, or nothing once the momentum has ended.
    std::optional<RemoteScrollDelta> next();

    double velocityX() const { return velocityX_; }
    double velocityY() const { return velocityY_; }

private:
    RemoteScrollMomentum(double velocityX, double velocityY) : velocityX_(velocityX), velocityY_(velocityY) {}

    double velocityX_;
    double velocityY_;
    double elapsed_ = 0;
};

struct RemoteScrollCoalescing {
    // Merges the input into the last queued one where that loses nothing the host needs, else
    // appends it while the queue holds fewer than `limit`. False when the input was dropped.
    static bool enqueue(const RemoteDesktopInput& input, std::vector<RemoteDesktopInput>& queue, std::int64_t limit);
};

struct RemoteGestureLock {
    static constexpr double panDistance = 10;
    static constexpr double zoomScaleChange = 0.08;
    static constexpr double panScaleTolerance = 0.04;

    enum class Decision { zoom, pan };

    static std::optional<Decision> decide(double translation, std::optional<double> scale);
};

enum class RemoteScrollAxis { vertical, horizontal, free };

struct RemoteScrollAxisLock {
    static constexpr double dominance = 2;

    static RemoteScrollAxis decide(double dx, double dy);
    static RemoteScrollDelta filter(RemoteScrollAxis axis, double dx, double dy);
};

class RemoteScrollVelocity {
public:
    static constexpr double window = 0.1;
    static constexpr double minimumSpan = 0.02;

    // x and y are the gesture's cumulative translation at `time`.
    void record(double time, double x, double y);
    void reset() { samples_.clear(); }
    std::optional<RemoteScrollDelta> velocity(double now) const;  // points per second

private:
    struct Sample {
        double time;
        double x;
        double y;
    };
    std::vector<Sample> samples_;
};

}  // namespace tovrelin::remote
