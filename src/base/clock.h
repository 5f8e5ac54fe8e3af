#pragma once
// Time sources. Deadlines use uptime; records carry wall-clock dates in one of two epochs.

#include <atomic>

namespace tovrelin {

// Seconds between 1970-01-01 and 2001-01-01, the reference date of the record formats.
inline constexpr double kReferenceDateOffset = 978307200.0;

inline double referenceDateFrom1970(double secondsSince1970) { return secondsSince1970 - kReferenceDateOffset; }
inline double date1970FromReference(double secondsSinceReference) {
    return secondsSinceReference + kReferenceDateOffset;
}

class Clock {
public:
    virtual ~Clock() = default;
    virtual double uptime() const = 0;         // seconds, CLOCK_MONOTONIC: stops while asleep
    virtual double continuous() const = 0;     // seconds, CLOCK_BOOTTIME: keeps counting while asleep
    virtual double wallSince1970() const = 0;  // seconds, CLOCK_REALTIME
    double wallSinceReference() const { return referenceDateFrom1970(wallSince1970()); }

    static const Clock& system();
};

class SystemClock final : public Clock {
public:
    double uptime() const override;
    double continuous() const override;
    double wallSince1970() const override;
};

// A clock that only moves when told to; thread-safe.
class ManualClock final : public Clock {
public:
    explicit ManualClock(double wall1970 = 1'800'000'000.0, double uptime = 1000.0)
        : wall_(wall1970), uptime_(uptime), continuous_(uptime) {}
    double uptime() const override { return uptime_.load(); }
    double continuous() const override { return continuous_.load(); }
    double wallSince1970() const override { return wall_.load(); }
    void advance(double seconds) {
        wall_ = wall_ + seconds;
        uptime_ = uptime_ + seconds;
        continuous_ = continuous_ + seconds;
    }
    void setWall(double wall1970) { wall_ = wall1970; }

private:
    std::atomic<double> wall_;
    std::atomic<double> uptime_;
    std::atomic<double> continuous_;
};

}  // namespace tovrelin
