#include "remote_host/clock_timers.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tovrelin::remote_host {
namespace {

struct Timers {
    asio::io_context context;
    ManualClock clock;
    ClockTimers timers{context, clock};
    std::string ran;
};

TEST(ClockTimers, RunsWhatIsDueEarliestFirstAndSkipsWhatEarlierWorkCancelled) {
    Timers t;
    auto late = t.timers.after(3, [&] { t.ran += "late "; });
    ClockTimers::Handle cancelled;
    auto first = t.timers.after(1, [&] {
        t.ran += "first ";
        cancelled.cancel();
        // Made while running: due now, but waits for the next pass.
        auto again = t.timers.after(0, [&] { t.ran += "again "; });
        (void)again;
    });
    cancelled = t.timers.after(2, [&] { t.ran += "cancelled "; });
    auto notYet = t.timers.after(5, [&] { t.ran += "notYet "; });
    t.clock.advance(4);
    t.timers.runDue();
    EXPECT_EQ(t.ran, "first late ");
    EXPECT_FALSE(first.active());
    EXPECT_FALSE(cancelled.active());
    EXPECT_TRUE(notYet.active());
    t.timers.runDue();  // the handle made inside was dropped at once, which cancelled it
    EXPECT_EQ(t.ran, "first late ");
    t.clock.advance(1);
    t.timers.runDue();
    EXPECT_EQ(t.ran, "first late notYet ");
}

// Work that owns other deadlines' handles cancels them as it is destroyed, in the middle of the
// cancel or the destruction that drops it.
TEST(ClockTimers, WorkOwningHandlesCancelsThemWhenDroppedUnrun) {
    for (bool destroyWhole : {false, true}) {
        auto t = std::make_unique<Timers>();
        auto& ran = t->ran;
        ClockTimers::Handle keep = t->timers.after(1, [&ran] { ran += "keep "; });
        auto holder = std::make_shared<std::vector<ClockTimers::Handle>>(3);
        ClockTimers::Handle dropped = t->timers.after(1, [holder] {});
        for (int n = 0; n < 3; ++n) {
            (*holder)[n] = t->timers.after(1, [&ran, n] { ran += "owned" + std::to_string(n) + " "; });
        }
        ClockTimers::Handle last = t->timers.after(1, [&ran] { ran += "last "; });
        holder.reset();
        if (destroyWhole) {
            t.reset();  // the timers go first; the handles outlive them
            EXPECT_FALSE(keep.active());
            continue;
        }
        dropped.cancel();
        t->clock.advance(1);
        t->timers.runDue();
        EXPECT_EQ(ran, "keep last ");
    }
}

// A deadline a hair later than a manual clock stands (sums of small steps land just short of it)
// is not due yet: the loop must not look again and again without end while the clock stands still.
TEST(ClockTimers, ADeadlineJustAheadOfAStandingClockDoesNotKeepTheLoopBusy) {
    for (double ahead : {1e-13, 4e-7, 2e-6}) {
        Timers t;
        auto soon = t.timers.after(ahead, [&] { t.ran += "soon "; });
        // run_for comes back after its time however busy the loop is; a busy loop shows in the count.
        const auto handlers = t.context.run_for(std::chrono::milliseconds(20));
        EXPECT_LT(handlers, 100u) << ahead;
        EXPECT_EQ(t.ran, "") << ahead;
        t.clock.advance(ahead);
        t.timers.runDue();
        EXPECT_EQ(t.ran, "soon ") << ahead;
    }
}

}  // namespace
}  // namespace tovrelin::remote_host
