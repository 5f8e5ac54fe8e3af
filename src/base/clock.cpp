/*
 * Reads kernel clocks as seconds in a double and hands out one shared SystemClock.
 */
#include "base/clock.h"

#include <time.h>

namespace tovrelin {

namespace {

double seconds(clockid_t id) {
    timespec now{};
    ::clock_gettime(id, &now);  // cannot fail for these clock ids on Linux
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

double SystemClock::uptime() const { return seconds(CLOCK_MONOTONIC); }
double SystemClock::continuous() const { return seconds(CLOCK_BOOTTIME); }
double SystemClock::wallSince1970() const { return seconds(CLOCK_REALTIME); }

const Clock& Clock::system() {
    // Built on first use; C++ makes this initialisation thread-safe, and later calls return the
    // same object.
    static const SystemClock clock;
    return clock;
}

}  // namespace tovrelin
