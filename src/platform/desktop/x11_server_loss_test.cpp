// The X server going away under live connections of every backend: each one notices, the loss is
// reported once per connection, and the process goes on (Xlib's default would end it from
// whichever thread noticed first) and closes everything in order.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <signal.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

#include "base/main_loop.h"
#include "base/testing/expect.h"
#include "base/worker_threads.h"
#include "platform/desktop/desktop_error.h"
#include "platform/desktop/session_screen_lock.h"
#include "platform/desktop/x11_capture.h"
#include "platform/desktop/x11_clipboard.h"
#include "platform/desktop/x11_connection.h"
#include "platform/desktop/x11_cursor.h"
#include "platform/desktop/x11_displays.h"
#include "platform/desktop/x11_input.h"
#include "platform/desktop/testing/x11_test_support.h"
#include "platform/desktop/x11_wake.h"

// Connections whose server went away are never closed (Xlib cannot), so libXext's records of
// them stay behind when this process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libXext.so\n"; }

namespace tovrelin::desktop {
namespace {

// Keeps a killed server's display number from being taken by another test's Xvfb, which the
// backends would then reach as if the server had come back. Xvfb takes the first number whose
// abstract socket it can bind, so this binds it as soon as the dead server lets go of it; bound
// without listening, it refuses the backends' connections as a missing server would.
class DisplayNumberHold {
public:
    explicit DisplayNumberHold(const std::string& display) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string name = "/tmp/.X11-unix/X" + display.substr(1);
        std::copy(name.begin(), name.end(), address.sun_path + 1);  // abstract: leading NUL
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        // Tried closely, so that another server has little time to take the number first.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!held_ && fd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
            held_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0;
            if (!held_) ::usleep(100);
        }
    }
    ~DisplayNumberHold() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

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
    DisplayNumberHold hold(server.name());
    ASSERT_TRUE(hold.held());
    ASSERT_TRUE(tovrelin::testing::eventually([&] {
        try {
            x11::openDisplay(server.name());
            return false;
        } catch (const DesktopError&) {
            return true;
        }
    }));
    // Another test starting its own server meanwhile, as parallel tests do.
    testing::XvfbServer neighbour;
    ASSERT_NE(neighbour.name(), server.name());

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

// The session's owner may let it go from inside the `stopped` callback (the last reference held
// by that callback's own surroundings): the callback runs to its end, and the capture thread, which
// cannot wait for itself, is still joined.
TEST(X11ServerLoss, ASessionLetGoFromItsStoppedCallbackIsJoined) {
    testing::XvfbServer server;
    X11ScreenCapture capture(server.name());
    MainLoop loop;
    X11DesktopDisplays displays(loop, server.name());
    auto list = displays.displays();
    ASSERT_FALSE(list.empty());
    ScreenCaptureKey key;
    key.displayID = list.front().id;
    key.width = static_cast<std::int64_t>(list.front().bounds.width);
    key.height = static_cast<std::int64_t>(list.front().bounds.height);

    std::mutex mutex;
    std::condition_variable changed;
    bool framed = false;
    bool finished = false;
    auto holder = std::make_shared<std::shared_ptr<ScreenCaptureSession>>();
    ScreenCaptureCallbacks callbacks;
    callbacks.frame = [&](CapturedFrame) {
        std::lock_guard guard(mutex);
        framed = true;
        changed.notify_all();
    };
    callbacks.stopped = [&, holder] {
        holder->reset();               // the last owner lets go here
        std::lock_guard guard(mutex);  // read through this callback's own captures, after the session went
        finished = true;
        changed.notify_all();
    };
    *holder = capture.open(key, callbacks);
    (*holder)->start();
    {
        std::unique_lock guard(mutex);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return framed; }));
    }
    ::kill(server.pid(), SIGKILL);
    DisplayNumberHold hold(server.name());
    {
        std::unique_lock guard(mutex);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return finished; }));
    }
    EXPECT_TRUE(tovrelin::testing::eventually([] { return WorkerThreads::handedOver() == 0; }));
}

}  // namespace
}  // namespace tovrelin::desktop
