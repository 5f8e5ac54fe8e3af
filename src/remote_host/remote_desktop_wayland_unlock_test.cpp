// Unlocking on a GNOME Wayland desktop through the real backend: a headless mutter with its
// remote-desktop service, a screen saver double on the desktop's private session bus, and the
// password typed through the sharing's keysym calls. Xwayland's display is never looked at.

#include <mutex>

#include "base/testing/expect.h"
#include "base/testing/scoped_env.h"
#include "platform/desktop/mutter_desktop.h"
#include "platform/desktop/testing/dbus_test_support.h"
#include "platform/desktop/testing/gnome_shell_test_session.h"
#include "platform/desktop/testing/mutter_test_session.h"
#include "platform/desktop/testing/x11_test_support.h"
#include "remote_host/testing/remote_desktop_control_fixture.h"
#include "remote_host/unlock_typing.h"

namespace tovrelin::remote_host::testing {
namespace {

using desktop::testing::FakeScreenSaverService;
using desktop::testing::ScreenSaverKind;

const std::string kPassword = "s3cret Pass!";

// The compositor's input as the service uses it, with what each event was and whether the
// compositor took it; `onReturn` plays the lock screen that checks the line typed before Return.
class RecordingInput final : public desktop::InputInjector {
public:
    explicit RecordingInput(std::shared_ptr<desktop::InputInjector> inner) : inner_(std::move(inner)) {}

    bool post(const desktop::InputEvent& event) override {
        const bool taken = inner_->post(event);
        std::function<void(const std::string&)> check;
        std::string line;
        {
            std::lock_guard lock(mutex_);
            ++posted_;
            if (!taken) ++refused_;
            if (event.type == desktop::InputEvent::Type::keyDown && event.text) line_ += *event.text;
            if (event.type == desktop::InputEvent::Type::keyUp && !event.text && event.keyCode == kReturnKeyCode) {
                check = onReturn;
                line = std::move(line_);
                line_.clear();
            }
        }
        if (check) check(line);
        return taken;
    }
    std::optional<desktop::DesktopPoint> pointerLocation() const override { return inner_->pointerLocation(); }

    std::size_t posted() const {
        std::lock_guard lock(mutex_);
        return posted_;
    }
    std::size_t refused() const {
        std::lock_guard lock(mutex_);
        return refused_;
    }

    std::function<void(const std::string&)> onReturn;

private:
    std::shared_ptr<desktop::InputInjector> inner_;
    mutable std::mutex mutex_;
    std::size_t posted_ = 0;
    std::size_t refused_ = 0;
    std::string line_;
};

class WaylandUnlock : public ::testing::Test {
protected:
    void build() {
        auto mutter = desktop::makeMutterDesktopPlatform(fixture.loop);
        lock = mutter.lock;
        input = std::make_shared<RecordingInput>(mutter.input);
        auto platform = fixture.desktop.platform();
        platform.lock = lock;
        platform.input = input;
        rebuildService(fixture, platform);
    }
    void settle(desktop::ScreenLockState expected) {
        ASSERT_TRUE(tovrelin::testing::eventually([&] { return lock->state() == expected; }));
    }

    desktop::testing::MutterTestSession session;
    // logind is asked when no screen saver answers: this desktop's own, never the machine's.
    desktop::testing::PrivateSessionBus systemBus;
    tovrelin::testing::ScopedEnv systemBusAddress{"DBUS_SYSTEM_BUS_ADDRESS", systemBus.address()};
    std::shared_ptr<desktop::ScreenLock> lock;
    std::shared_ptr<RecordingInput> input;
    ScreenServiceFixture fixture;
};

// GNOME Shell saying its lock screen is up is the evidence: every key goes to mutter, and the
// lock screen's answer ends the wait.
TEST_F(WaylandUnlock, GnomeShellSayingLockedLetsThePasswordBeTypedThroughTheCompositor) {
    FakeScreenSaverService shell(session.busAddress(), true, ScreenSaverKind::gnomeShell);
    build();
    settle(desktop::ScreenLockState::locked);
    input->onReturn = [&](const std::string& line) {
        if (line == kPassword) shell.setActive(false);
    };
    auto viewer = lockedSession(fixture, [] {});
    const auto id = sendUnlock(*viewer, kPassword);
    auto ack = replyWhileTimePasses(fixture, *viewer, 8.5);
    ASSERT_TRUE(ack && ack->kind == Kind::ack && ack->id == id);
    EXPECT_EQ(ack->hostLocked, false);
    EXPECT_FALSE(ack->error);
    // A key-down and a key-up per character, then Return's, all taken by the compositor.
    EXPECT_EQ(input->posted(), 2 * kPassword.size() + 2);
    EXPECT_EQ(input->refused(), 0u);
}

// Without GNOME Shell's word nothing is typed: no service (unknown), a service that says
// unlocked, or another program's screen saver, which cannot say where the compositor's keys go.
TEST_F(WaylandUnlock, NothingIsTypedWithoutGnomeShellSayingLocked) {
    struct Case {
        const char* name;
        std::optional<ScreenSaverKind> service;
        bool active;
        desktop::ScreenLockState state;
        bool hostLocked;  // what the answer says
    };
    const Case cases[] = {
        {"no screen saver", std::nullopt, false, desktop::ScreenLockState::unknown, false},
        {"GNOME Shell says unlocked", ScreenSaverKind::gnomeShell, false, desktop::ScreenLockState::unlocked, false},
        {"another screen saver says locked", ScreenSaverKind::freedesktop, true, desktop::ScreenLockState::locked,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<FakeScreenSaverService> saver;
        if (c.service) saver.emplace(session.busAddress(), c.active, *c.service);
        build();
        settle(c.state);
        auto viewer = lockedSession(fixture, [] {});
        sendUnlock(*viewer, kPassword);
        auto ack = replyWhileTimePasses(fixture, *viewer, 1);
        ASSERT_TRUE(ack && ack->kind == Kind::ack);
        EXPECT_EQ(ack->hostLocked, c.hostLocked);
        EXPECT_EQ(ack->error.has_value(), c.hostLocked);
        EXPECT_EQ(input->posted(), 0u);
        fixture.service.reset();
        lock.reset();
        input.reset();
    }
}

// The session's DISPLAY is Xwayland, which shows only X clients: an X window that covers it and
// holds its keyboard grab says nothing about the desktop's lock, so it locks nothing for access.
TEST_F(WaylandUnlock, AnXwaylandWindowLikeALockerLocksNothing) {
    const std::string display = session.startXwayland();
    tovrelin::testing::ScopedEnv variable("DISPLAY", display);
    desktop::testing::EventRecorder locker(display, true);
    ASSERT_TRUE(locker.grabbed());
    build();
    settle(desktop::ScreenLockState::unknown);
    EXPECT_FALSE(tovrelin::testing::eventually([&] { return lock->lockedForAccess(); }, std::chrono::seconds(1)));
}

// GNOME Shell itself, locked through its screen saver (org.gnome.ScreenSaver.Lock): a device's
// hello is let in while the lock screen is up (the display is woken through the sharing; the
// shell's screen saver has no call for it), the password goes to the lock screen through the
// compositor, and the answer comes once the shell is unlocked. No display manager checks passwords
// here: the test plays that part when Return follows the right password, deactivating the shell's
// screen saver (SetActive false) as its lock screen does once the check succeeds.
TEST(GnomeShellUnlock, ALockedShellTakesThePasswordThroughTheCompositor) {
    desktop::testing::GnomeShellTestSession shell;
    ScreenServiceFixture fixture;
    auto gnome = desktop::makeMutterDesktopPlatform(fixture.loop);
    auto input = std::make_shared<RecordingInput>(gnome.input);
    auto platform = fixture.desktop.platform();
    platform.lock = gnome.lock;
    platform.input = input;
    platform.wake = gnome.wake;
    rebuildService(fixture, platform);
    input->onReturn = [&](const std::string& line) {
        if (line == kPassword) shell.screenSaver("SetActive", false);
    };

    auto viewer = lockedSession(fixture, [&] {
        ASSERT_TRUE(shell.screenSaver("Lock"));
        ASSERT_TRUE(
            tovrelin::testing::eventually([&] { return gnome.lock->state() == desktop::ScreenLockState::locked; }));
    });
    ASSERT_TRUE(viewer && !viewer->closed());
    const auto id = sendUnlock(*viewer, kPassword);
    ASSERT_TRUE(fixture.loop.runUntil([&] { return input->posted() == 2 * kPassword.size() + 2; }));
    auto ack = replyWhileTimePasses(fixture, *viewer, 8.5);
    ASSERT_TRUE(ack && ack->kind == Kind::ack && ack->id == id);
    EXPECT_EQ(ack->hostLocked, false);
    EXPECT_FALSE(ack->error);
    EXPECT_EQ(input->refused(), 0u);

    // The sharing the wake and the typing went through, with no capture running, is gone soon
    // after the viewer's leaving.
    viewer.reset();
    const auto left = std::chrono::steady_clock::now();
    EXPECT_TRUE(fixture.loop.runUntil([] { return desktop::testing::compositorSessions() == 0; },
                                      2 * desktop::testing::kSessionGoneBound));
    EXPECT_LT(std::chrono::steady_clock::now() - left, desktop::testing::kSessionGoneBound);
}

}  // namespace
}  // namespace tovrelin::remote_host::testing
