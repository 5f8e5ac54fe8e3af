#include "host_service/host_scheduler.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/main_loop.h"

namespace tovrelin::host_service {
namespace {

TEST(HostSchedulerTest, ManualCallsRunInDueOrderAtTheirTimeAndCancelledOnesNever) {
    ManualClock clock(1'800'000'000, 1000);
    ManualHostScheduler scheduler(clock);
    std::vector<std::pair<std::string, double>> ran;
    auto note = [&](std::string name) { return [&, name] { ran.emplace_back(name, clock.continuous()); }; };
    ScheduledCall chained;
    ScheduledCall late = scheduler.after(5, note("late"));
    ScheduledCall early = scheduler.after(1, [&] {
        ran.emplace_back("early", clock.continuous());
        // A call scheduled from a call runs in the same advance when it falls due inside it.
        chained = scheduler.after(2, note("chained"));
    });
    ScheduledCall dropped = scheduler.after(2, note("dropped"));
    dropped.cancel();
    { ScheduledCall released = scheduler.after(2, note("released")); }
    scheduler.advance(4);
    EXPECT_EQ(ran, (std::vector<std::pair<std::string, double>>{{"early", 1001}, {"chained", 1003}}));
    EXPECT_EQ(clock.continuous(), 1004);
    EXPECT_TRUE(late.active());
    scheduler.advance(1);
    EXPECT_EQ(ran.back(), (std::pair<std::string, double>{"late", 1005}));
    EXPECT_FALSE(late.active());
    EXPECT_EQ(scheduler.pending(), 0u);
}

TEST(HostSchedulerTest, LoopTimersRunOnTheLoopAndCancelledOnesNever) {
    MainLoop loop;
    LoopHostScheduler scheduler(loop);
    std::vector<int> ran;
    ScheduledCall second = scheduler.after(0.02, [&] { ran.push_back(2); });
    ScheduledCall first = scheduler.after(0, [&] { ran.push_back(1); });
    ScheduledCall cancelled = scheduler.after(0.01, [&] { ran.push_back(3); });
    cancelled.cancel();
    EXPECT_TRUE(loop.runUntil([&] { return ran.size() == 2; }, std::chrono::seconds(10)));
    loop.runFor(std::chrono::milliseconds(30));
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

// The loop's timers stand still while the machine sleeps; the continuous clock does not. A call due
// during a suspend runs soon after the machine wakes, not a whole delay later.
TEST(HostSchedulerTest, LoopTimersFollowTheContinuousClockAcrossASuspend) {
    MainLoop loop;
    ManualClock clock(1'800'000'000, 1000);
    LoopHostScheduler scheduler(loop, clock, std::chrono::milliseconds(20));
    bool ran = false;
    ScheduledCall call = scheduler.after(600, [&] { ran = true; });
    loop.runFor(std::chrono::milliseconds(60));
    EXPECT_FALSE(ran);
    clock.advance(600);  // ten minutes asleep
    EXPECT_TRUE(loop.runUntil([&] { return ran; }, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace tovrelin::host_service
