// The X server going away under live connections of every backend: each one notices, the loss is
// reported once per connection, and the process goes on (Xlib's default would end it from
// whichever thread noticed first) and closes everything in order.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/main_loop.h"
#include "base/testing/expect.h"
#include "platform/desktop/session_screen_lock.h"
#include "platform/desktop/x11_capture.h"
#include "platform/desktop/x11_clipboard.h"
#include "platform/desktop/x11_connection.h"
#include "platform/desktop/x11_cursor.h"
#include "platform/desktop/x11_displays.h"
#include "platform/desktop/x11_input.h"
#include "platform/desktop/x11_test_support.h"
#include "platform/desktop/x11_wake.h"

// Connections whose server went away are never closed (Xlib cannot), so libXext's records of
// them stay behind when this process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libXext.so\n"; }

namespace tovrelin::desktop {
namespace {

TEST(X11ServerLoss, EveryBackendSurvivesTheServerGoingAwayAndReportsIt) {
    testing::XvfbServer server;
    std::atomic<int> reported{0};
    auto subscription = x11::onServerLost([&] { ++reported; });

    X11InputInjector input(server.name());
    X11Clipboard clipboard(server.name(), std::chrono::milliseconds(200));
    SessionScreenLockOptions lockOptions;
    lockOptions.displayName = server.name();
    lockOptions.sessionBusAddress = "";
    lockOptions.systemBusAddress = "";
    lockOptions.post = [](std::function<void()>) {};
    SessionScreenLock lock(lockOptions);
    X11DisplayWake wake(server.name());
    X11CursorSource cursor(server.name());
    ASSERT_TRUE(cursor.current());
    ASSERT_TRUE(clipboard.writeText("held"));

    X11ScreenCapture capture(server.name());
    std::mutex mutex;
    std::condition_variable changed;
    int frames = 0;
    bool stopped = false;
    ScreenCaptureCallbacks callbacks;
    callbacks.frame = [&](CapturedFrame) {
        std::lock_guard guard(mutex);
        ++frames;
        changed.notify_all();
    };
    callbacks.stopped = [&] {
        std::lock_guard guard(mutex);
        stopped = true;
        changed.notify_all();
    };
    MainLoop loop;
    X11DesktopDisplays displays(loop, server.name());
    auto list = displays.displays();
    ASSERT_FALSE(list.empty());
    ScreenCaptureKey key;
    key.displayID = list.front().id;
    key.width = static_cast<std::int64_t>(list.front().bounds.width);
    key.height = static_cast<std::int64_t>(list.front().bounds.height);
    key.cursor = true;
    auto session = capture.open(key, callbacks);
    session->start();
    {
        std::unique_lock guard(mutex);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return frames > 0; }));
    }

    ::kill(server.pid(), SIGKILL);  // as a crash or a logout ends it
    ASSERT_TRUE(tovrelin::testing::eventually([&] {
        Display* probe = XOpenDisplay(server.name().c_str());
        if (probe) XCloseDisplay(probe);
        return probe == nullptr;
    }));

    // Every backend is used after the loss; none ends the process.
    InputEvent move;
    move.type = InputEvent::Type::mouseMoved;
    move.location = {10, 10};
    input.post(move);
    EXPECT_FALSE(input.pointerLocation());
    EXPECT_FALSE(clipboard.readText());
    EXPECT_FALSE(clipboard.writeText("gone"));
    EXPECT_FALSE(lock.lockerHoldsKeyboard());
    std::uint32_t assertion = 0;
    wake.declareActivity("Tovrelin remote desktop connection", assertion);
    wake.release(assertion);
    EXPECT_FALSE(cursor.current());
    EXPECT_FALSE(capture.screenshot(key.displayID));
    {
        std::unique_lock guard(mutex);
        EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return stopped; }));
    }
    // Input, clipboard, lock, wake, cursor, the capture and the display list each had a connection.
    EXPECT_TRUE(tovrelin::testing::eventually([&] { return reported.load() >= 7; }, std::chrono::seconds(5)))
        << reported.load();
    session.reset();
}

}  // namespace
}  // namespace tovrelin::desktop
