#include "base/clock.h"

#include <gtest/gtest.h>

#include <ctime>

namespace tovrelin {
namespace {

TEST(Clock, ReferenceDateIsTheStartOf2001) {
    std::tm start{};
    start.tm_year = 2001 - 1900;
    start.tm_mon = 0;
    start.tm_mday = 1;
    EXPECT_EQ(static_cast<double>(::timegm(&start)), kReferenceDateOffset);
    EXPECT_EQ(referenceDateFrom1970(978307200.5), 0.5);
    EXPECT_EQ(date1970FromReference(-0.5), 978307199.5);
}

TEST(Clock, SystemClockReadsTheMatchingKernelClocks) {
    const Clock& clock = Clock::system();
    EXPECT_EQ(&clock, &Clock::system());

    // Wall time is the calendar clock, not time since boot.
    double wall = clock.wallSince1970();
    EXPECT_NEAR(wall, static_cast<double>(std::time(nullptr)), 2.0);
    EXPECT_NEAR(clock.wallSinceReference(), wall - kReferenceDateOffset, 2.0);

    // Uptime and continuous time count from boot, so they are far below the calendar clock,
    // never go back, and carry sub-second resolution.
    double uptime = clock.uptime();
    double continuous = clock.continuous();
    EXPECT_GT(uptime, 0.0);
    EXPECT_LT(uptime, wall / 2);
    EXPECT_GT(continuous, 0.0);
    EXPECT_LT(continuous, wall / 2);
    double later = clock.uptime();
    while (later == uptime) later = clock.uptime();
    EXPECT_GT(later, uptime);
    EXPECT_LT(later - uptime, 0.5);
    EXPECT_GE(clock.continuous(), continuous);
}

}  // namespace
}  // namespace tovrelin
