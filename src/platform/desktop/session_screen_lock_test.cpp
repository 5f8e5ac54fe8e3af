// The session's lock state from a screen saver service on a private bus, and the keyboard-grab
// evidence of a locker on Xvfb.

#include "platform/desktop/session_screen_lock.h"

#include <gtest/gtest.h>

#include "base/testing/expect.h"
#include "platform/desktop/dbus_test_support.h"
#include "platform/desktop/x11_test_support.h"

namespace tovrelin::desktop {
namespace {

using tovrelin::testing::eventually;

class X11SessionLock : public ::testing::Test {
protected:
    SessionScreenLockOptions options() {
        SessionScreenLockOptions result;
        result.displayName = server.name();
        result.sessionBusAddress = bus.address();
        result.systemBusAddress = "";  // never the machine's own logind
        result.post = [this](std::function<void()> work) { work(); };
        result.refreshSeconds = 0.2;
        return result;
    }

    testing::XvfbServer server;
    testing::PrivateSessionBus bus;
};

TEST_F(X11SessionLock, FollowsTheScreenSaverServiceAndIsUnknownWithoutOne) {
    SessionScreenLock lock(options());
    EXPECT_TRUE(eventually([&] { return lock.state() == ScreenLockState::unknown; }));
    EXPECT_EQ(lock.freshState(), ScreenLockState::unknown);
    EXPECT_FALSE(lock.lockedForAccess());

    std::atomic<int> unlocks{0};
    auto subscription = lock.onUnlocked([&] { ++unlocks; });
    {
        testing::FakeScreenSaverService saver(bus.address(), false);
        EXPECT_TRUE(eventually([&] { return lock.state() == ScreenLockState::unlocked; }));
        saver.setActive(true);
        EXPECT_TRUE(eventually([&] { return lock.state() == ScreenLockState::locked; }));
        EXPECT_EQ(lock.freshState(), ScreenLockState::locked);
        saver.setActive(false);
        EXPECT_TRUE(eventually([&] { return unlocks == 1; }));
        EXPECT_EQ(lock.state(), ScreenLockState::unlocked);
        saver.setActive(true);
        EXPECT_TRUE(eventually([&] { return lock.state() == ScreenLockState::locked; }));
    }
    // The service went away while the screen was locked: nobody can say any more.
    EXPECT_TRUE(eventually([&] { return lock.state() == ScreenLockState::unknown; }));
    EXPECT_EQ(lock.freshState(), ScreenLockState::unknown);
    EXPECT_EQ(unlocks, 1);
}

TEST_F(X11SessionLock, LogindLockedHintStandsInWithoutAScreenSaverService) {
    testing::PrivateSessionBus system;
    testing::FakeLogindSession logind(system.address(), true);
    auto settings = options();
    settings.systemBusAddress = system.address();
    SessionScreenLock lock(settings);
    EXPECT_TRUE(eventually([&] { return lock.state() == ScreenLockState::locked; }));
    logind.setLocked(false);
    EXPECT_EQ(lock.freshState(), ScreenLockState::unlocked);
    // A screen saver service, once there, is the one that counts.
    testing::FakeScreenSaverService saver(bus.address(), true);
    EXPECT_TRUE(eventually([&] { return lock.state() == ScreenLockState::locked; }));
}

TEST_F(X11SessionLock, KeyboardGrabOfALockerIsTheEvidence) {
    SessionScreenLock lock(options());
    EXPECT_FALSE(lock.lockerHoldsKeyboard());
    {
        testing::EventRecorder locker(server.name(), true);
        ASSERT_TRUE(locker.grabbed());
        EXPECT_TRUE(lock.lockerHoldsKeyboard());
        locker.release();
        EXPECT_TRUE(eventually([&] { return !locker.grabbed(); }));
        EXPECT_FALSE(lock.lockerHoldsKeyboard());
    }
    // Our own check never keeps the keyboard.
    testing::EventRecorder other(server.name(), true);
    EXPECT_TRUE(other.grabbed());
}

}  // namespace
}  // namespace tovrelin::desktop
