// The views' notice: once per operation, after it, only when due, and never from a gone adapter.

#include "app/coalesced_notice.h"

#include <gtest/gtest.h>

namespace tovrelin::app {
namespace {

TEST(CoalescedNotice, TheChangesOfOneOperationReachTheViewsOnceAfterIt) {
    MainLoop loop;
    bool due = true;
    CoalescedNotice notice(loop, [&] { return due; });
    int notices = 0;
    auto observed = notice.observe([&] { ++notices; });

    loop.post([&] {
        for (int field = 0; field < 3; ++field) notice.changed();
        EXPECT_EQ(notices, 0);  // not while the operation still runs
    });
    loop.runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(notices, 1);

    // The next operation is heard again; one that changed nothing the views show is not.
    loop.post([&] { notice.changed(); });
    loop.runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(notices, 2);
    due = false;
    loop.post([&] { notice.changed(); });
    loop.runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(notices, 2);
    due = true;
    loop.post([&] { notice.changed(); });
    loop.runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(notices, 3);
}

TEST(CoalescedNotice, ANoticeStillQueuedWhenItsOwnerGoesIsDropped) {
    MainLoop loop;
    bool asked = false;
    auto notice = std::make_unique<CoalescedNotice>(loop, [&] { return asked = true; });
    notice->changed();
    notice.reset();
    loop.runFor(std::chrono::milliseconds(20));
    EXPECT_FALSE(asked);
}

}  // namespace
}  // namespace tovrelin::app
