// Unlocking through the real backends: a screen saver service on a private session bus, a locker
// on Xvfb that holds the keyboard grab and reads the password, and XTest typing.

#include "base/testing/expect.h"
#include "platform/desktop/session_screen_lock.h"
#include "platform/desktop/testing/dbus_test_support.h"
#include "platform/desktop/testing/x11_test_support.h"
#include "platform/desktop/x11_input.h"
#include "remote_host/testing/remote_desktop_control_fixture.h"

namespace tovrelin::remote_host::testing {
namespace {

using desktop::testing::EventRecorder;
using desktop::testing::FakeScreenSaverService;
using desktop::testing::PrivateSessionBus;
using desktop::testing::RecordedEvent;

// Characters on the keymap only: those typed through a borrowed key code sometimes reach a
// locker that holds the keyboard grab with their old, empty meaning, which is still open.
const std::string kPassword = "s3cret Pass!";

class X11Unlock : public ::testing::Test {
protected:
    void build() {
        desktop::SessionScreenLockOptions options;
        options.displayName = server.name();
        options.sessionBusAddress = bus.address();
        options.systemBusAddress = "";
        options.post = [](std::function<void()> work) { work(); };
        options.reconnectSeconds = 0.2;
        options.lockerLookSeconds = 0.1;
        lock = std::make_shared<desktop::SessionScreenLock>(options);
        auto platform = fixture.desktop.platform();
        platform.input = std::make_shared<desktop::X11InputInjector>(server.name());
        platform.lock = lock;
        rebuildService(fixture, platform);
    }
    // Waits until the cached state says what the lock service says.
    void settle(desktop::ScreenLockState expected) {
        ASSERT_TRUE(tovrelin::testing::eventually([&] { return lock->state() == expected; }));
    }
    std::size_t keys(const EventRecorder& recorder) {
        std::size_t count = 0;
        for (auto& event : recorder.events()) {
            if (event.type == RecordedEvent::Type::keyPress || event.type == RecordedEvent::Type::keyRelease) ++count;
        }
        return count;
    }

    desktop::testing::XvfbServer server;
    PrivateSessionBus bus;
    std::shared_ptr<desktop::SessionScreenLock> lock;
    ScreenServiceFixture fixture;
};

TEST_F(X11Unlock, RightPasswordReachesTheLockerWhichUnlocks) {
    FakeScreenSaverService saver(bus.address(), true);
    EventRecorder locker(server.name(), true);
    ASSERT_TRUE(locker.grabbed());
    locker.onReturn([&](const std::string& line) {
        if (line != kPassword) return false;
        saver.setActive(false);
        return true;
    });
    build();
    settle(desktop::ScreenLockState::locked);
    auto viewer = lockedSession(fixture, [] {});
    const auto id = sendUnlock(*viewer, kPassword);
    auto ack = replyWhileTimePasses(fixture, *viewer, 8.5);
    ASSERT_TRUE(ack && ack->kind == Kind::ack && ack->id == id);
    EXPECT_EQ(ack->hostLocked, false);
    EXPECT_FALSE(ack->error);
    EXPECT_EQ(locker.typed(), kPassword);
    EXPECT_TRUE(tovrelin::testing::eventually([&] { return !locker.grabbed(); }));
}

TEST_F(X11Unlock, WrongPasswordFailsAfterTheWaitWithTheScreenStillLocked) {
    FakeScreenSaverService saver(bus.address(), true);
    EventRecorder locker(server.name(), true);
    locker.onReturn([&](const std::string& line) { return line == kPassword; });
    build();
    settle(desktop::ScreenLockState::locked);
    auto viewer = lockedSession(fixture, [] {});
    sendUnlock(*viewer, "not it");
    EXPECT_FALSE(replyWhileTimePasses(fixture, *viewer, 7.5));
    auto ack = replyWhileTimePasses(fixture, *viewer, 1);
    ASSERT_TRUE(ack && ack->kind == Kind::ack);
    EXPECT_EQ(ack->hostLocked, true);
    EXPECT_EQ(ack->error, "unlockFailed");
    EXPECT_EQ(locker.returns(), 1u);
    EXPECT_TRUE(locker.grabbed());
}

// The recording client holds the focus (and, where said, the grab); it must see no key at all.
TEST_F(X11Unlock, NothingIsTypedWithoutEvidence) {
    struct Case {
        const char* name;
        bool service;
        bool active;
        bool grab;
        bool hostLocked;  // what the answer says
    };
    const Case cases[] = {
        // A locker covering the screen with the grab: locked for access, yet no word from a service.
        {"no lock service", false, false, true, true},
        {"lock service says inactive", true, false, true, false},
        {"keyboard not grabbed", true, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<FakeScreenSaverService> saver;
        if (c.service) saver.emplace(bus.address(), c.active);
        EventRecorder recorder(server.name(), c.grab);
        build();
        settle(c.service ? (c.active ? desktop::ScreenLockState::locked : desktop::ScreenLockState::unlocked)
                         : desktop::ScreenLockState::unknown);
        ASSERT_TRUE(tovrelin::testing::eventually([&] { return lock->lockedForAccess() == c.hostLocked; }));
        auto viewer = lockedSession(fixture, [] {});
        sendUnlock(*viewer, kPassword);
        auto ack = fixture.next(*viewer);
        ASSERT_TRUE(ack && ack->kind == Kind::ack);
        EXPECT_EQ(ack->hostLocked, c.hostLocked);
        EXPECT_EQ(ack->error.has_value(), c.hostLocked);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(keys(recorder), 0u);
        fixture.service.reset();
        lock.reset();
    }
}

}  // namespace
}  // namespace tovrelin::remote_host::testing
