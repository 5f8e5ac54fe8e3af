// The fakes stand in for real desktops in the screen host's tests; these pin the few behaviours
// those tests lean on.

#include "platform/desktop/testing/fake_desktop.h"

#include <gtest/gtest.h>

namespace tovrelin::desktop {
namespace {

TEST(FakeScreenLock, UnknownStateIsNeitherLockedForAccessNorPositivelyLocked) {
    FakeScreenLock lock;
    int unlocks = 0;
    auto subscription = lock.onUnlocked([&] { ++unlocks; });
    struct Case {
        ScreenLockState state;
        bool lockedForAccess;
        bool positivelyLocked;
    };
    for (const Case& c : {Case{ScreenLockState::unlocked, false, false}, Case{ScreenLockState::locked, true, true},
                          Case{ScreenLockState::unknown, false, false}}) {
        lock.set(c.state);
        EXPECT_EQ(lock.lockedForAccess(), c.lockedForAccess);
        EXPECT_EQ(lock.positivelyLocked(), c.positivelyLocked);
    }
    EXPECT_EQ(unlocks, 0);  // unknown after locked is not an unlock
    lock.set(ScreenLockState::locked);
    lock.set(ScreenLockState::unlocked);
    EXPECT_EQ(unlocks, 1);
    subscription.cancel();
    lock.set(ScreenLockState::locked);
    lock.set(ScreenLockState::unlocked);
    EXPECT_EQ(unlocks, 1);
}

TEST(FakeDisplayWake, RenewsTheHeldAssertionAndReleasesOnce) {
    FakeDisplayWake wake;
    std::uint32_t id = 0;
    ASSERT_TRUE(wake.declareActivity("x", id));
    const auto first = id;
    ASSERT_TRUE(wake.declareActivity("x", id));
    EXPECT_EQ(id, first);
    wake.release(id);
    wake.release(id);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(wake.releases, 1);
}

}  // namespace
}  // namespace tovrelin::desktop
