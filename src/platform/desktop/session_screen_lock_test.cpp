// The session's lock state from a screen saver service on a private bus, and the keyboard-grab
// evidence of a locker on Xvfb.

#include "platform/desktop/session_screen_lock.h"

#include <X11/Xatom.h>
#include <dbus/dbus.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "base/testing/expect.h"
#include "base/testing/openssl_cli.h"
#include "base/testing/scoped_env.h"
#include "platform/desktop/testing/dbus_test_support.h"
#include "platform/desktop/testing/x11_test_support.h"
#include "platform/desktop/remote_input_shield.h"
#include "platform/desktop/x11_screen_cover.h"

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
        result.reconnectSeconds = 0.2;
        return result;
    }

    testing::XvfbServer server;
    testing::PrivateSessionBus bus;
    tovrelin::testing::TempDir folders;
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

// The toolkit connects to the session bus through libdbus's shared-bus path while our lock watch
// opens its own connection. When a bus refuses or drops a connection during its registration,
// libdbus's own registration takes its two global bus locks in the opposite order to the shared
// path, so ours must not use it: seen as a hang at start, with a bus that refused the user.
// The lock watch's sleeps so far: each voluntary switch of its thread is one wake-up.
long lockWatchWakeups() {
    long total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name != "tovrelin-lock") continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(line.find(':') + 1));
        }
    }
    return total;
}

// At idle the watch sleeps until the bus or the display says something changed, whether or not
// anyone can say the screen is locked.
TEST_F(X11SessionLock, SleepsWhileNothingChanges) {
    struct Case {
        const char* name;
        bool bus;
        std::optional<bool> saver;   // the screen saver service's answer, none without one
        std::optional<bool> logind;  // logind's lock hint, none without a system bus
        ScreenLockState state;
    };
    const Case cases[] = {
        {"no session bus", false, std::nullopt, std::nullopt, ScreenLockState::unknown},
        {"a bus without a screen saver", true, std::nullopt, std::nullopt, ScreenLockState::unknown},
        {"a screen saver saying unlocked", true, false, std::nullopt, ScreenLockState::unlocked},
        {"a screen saver saying locked", true, true, std::nullopt, ScreenLockState::locked},
        {"logind alone saying unlocked", true, std::nullopt, false, ScreenLockState::unlocked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<testing::FakeScreenSaverService> saver;
        if (c.saver) saver.emplace(bus.address(), *c.saver);
        std::optional<testing::PrivateSessionBus> system;
        std::optional<testing::FakeLogindSession> logind;
        SessionScreenLockOptions settings = options();
        if (c.logind) {
            system.emplace();
            logind.emplace(system->address(), *c.logind);
            settings.systemBusAddress = system->address();
        }
        settings.reconnectSeconds = SessionScreenLockOptions{}.reconnectSeconds;
        settings.lockerLookSeconds = SessionScreenLockOptions{}.lockerLookSeconds;
        if (!c.bus) settings.sessionBusAddress = "";
        SessionScreenLock lock(settings);
        ASSERT_TRUE(eventually([&] { return lock.state() == c.state && lockWatchWakeups() > 0; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const long before = lockWatchWakeups();
        std::this_thread::sleep_for(std::chrono::seconds(4));
        EXPECT_LE(lockWatchWakeups() - before, 1);
        EXPECT_EQ(lock.state(), c.state);
    }
}

TEST_F(X11SessionLock, ConnectsBesideAnotherLibdbusUserOfARefusingBus) {
    // A bus that hangs up on everyone as soon as they connect.
    const std::string path = folders.path() / "refusing-bus";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 64), 0);
    std::atomic<bool> done{false};
    std::thread refuser([&] {
        while (!done) {
            pollfd ready{listener, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) ::close(client);
        }
    });

    auto settings = options();
    settings.sessionBusAddress = "unix:path=" + path;
    SessionScreenLock lock(settings);
    tovrelin::testing::ScopedEnv variable("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path);
    std::atomic<bool> toolkitStop{false};
    std::thread toolkit([&] {
        while (!toolkitStop) {
            DBusError error;
            dbus_error_init(&error);
            DBusConnection* shared = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
            dbus_error_free(&error);
            if (shared) {
                dbus_connection_close(shared);
                dbus_connection_unref(shared);
            }
        }
    });
    std::atomic<bool> watched{false};
    std::thread watch([&] {
        for (int i = 0; i < 300; ++i) EXPECT_EQ(lock.freshState(), ScreenLockState::unknown);
        watched = true;
    });
    // A deadlock shows as a run that never ends; the bound is far above what 300 rounds take.
    if (!eventually([&] { return watched.load(); }, std::chrono::seconds(60))) {
        ADD_FAILURE() << "the two bus users deadlocked";
        std::quick_exit(1);
    }
    watch.join();
    toolkitStop = true;
    toolkit.join();
    done = true;
    refuser.join();
    ::close(listener);
}

TEST_F(X11SessionLock, LogindLockedHintStandsInWithoutAScreenSaverService) {
    testing::PrivateSessionBus system;
    testing::FakeLogindSession logind(system.address(), true);
    auto settings = options();
    settings.systemBusAddress = system.address();
    SessionScreenLock lock(settings);
    EXPECT_TRUE(eventually([&] { return lock.state() == ScreenLockState::locked; }));
    logind.setLocked(false);
    EXPECT_TRUE(eventually([&] { return lock.state() == ScreenLockState::unlocked; }));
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

// The lock's own watch asks about the keyboard on its thread while a caller asks on another: each
// probe takes the keyboard for a moment, so unless they take turns one sees the other's grab and
// reports a locker that is not there.
TEST_F(X11SessionLock, TwoProbesOfTheSameProcessNeverSeeEachOther) {
    struct Disconnect {
        void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
    };
    struct Probe {
        std::unique_ptr<xcb_connection_t, Disconnect> connection;
        const xcb_screen_t* screen = nullptr;
        explicit Probe(const std::string& name) {
            int number = 0;
            connection.reset(xcb_connect(name.c_str(), &number));
            screen = x11::screenAt(connection.get(), number);
        }
    };
    std::atomic<bool> stop{false};
    std::atomic<int> seen{0};
    // Connected one after the other: libXau's first look for the authority file is not safe from
    // two threads at once (it leaks its name's buffer).
    Probe one(server.name()), other(server.name());
    ASSERT_NE(one.screen, nullptr);
    ASSERT_NE(other.screen, nullptr);
    auto probeLoop = [&](Probe& probe) {
        while (!stop) {
            if (x11::keyboardGrabbedByOther(probe.connection.get(), *probe.screen)) ++seen;
        }
    };
    std::thread first(probeLoop, std::ref(one));
    std::thread second(probeLoop, std::ref(other));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    first.join();
    second.join();
    EXPECT_EQ(seen, 0) << "a probe took the other's grab for a locker's";
}

// A popup menu as toolkits make one: a small unmanaged window holding the keyboard grab.
struct PopupMenu {
    explicit PopupMenu(const std::string& displayName)
        : connection(x11::openDisplay(displayName)), display(connection.get()) {
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        window = XCreateWindow(display, DefaultRootWindow(display), 100, 100, 200, 300, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect, &attributes);
        XMapRaised(display, window);
        XSync(display, False);
        grabbed = eventually([&] {
            return XGrabKeyboard(display, window, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
        });
        XSync(display, False);
    }
    x11::DisplayPtr connection;
    Display* display;
    Window window = 0;
    bool grabbed = false;
};

// Without a lock service, a locker that covers the screen and holds the keyboard counts as locked
// for access, but never as the positive evidence that typing a password needs; a menu holding the
// grab is no locker.
TEST_F(X11SessionLock, ALockerWithoutAServiceCountsAsLockedForAccessOnly) {
    auto settings = options();
    settings.lockerLookSeconds = 0.05;
    SessionScreenLock lock(settings);
    ASSERT_TRUE(eventually([&] { return lock.state() == ScreenLockState::unknown; }));
    EXPECT_FALSE(lock.lockedForAccess());
    {
        PopupMenu menu(server.name());
        ASSERT_TRUE(menu.grabbed);
        EXPECT_FALSE(eventually([&] { return lock.lockedForAccess(); }, std::chrono::milliseconds(500)));
    }
    {
        testing::EventRecorder locker(server.name(), true);
        ASSERT_TRUE(locker.grabbed());
        EXPECT_TRUE(eventually([&] { return lock.lockedForAccess(); }));
        EXPECT_FALSE(lock.positivelyLocked());
        EXPECT_EQ(lock.state(), ScreenLockState::unknown);
        locker.release();
        EXPECT_TRUE(eventually([&] { return !lock.lockedForAccess(); }));
    }
    // A lock service that answers has the last word.
    testing::EventRecorder locker(server.name(), true);
    testing::FakeScreenSaverService saver(bus.address(), false);
    EXPECT_TRUE(eventually([&] { return lock.state() == ScreenLockState::unlocked; }));
    EXPECT_FALSE(lock.lockedForAccess());
}

// A small window over the locker, as a notice or a menu makes one; `ours` marks it (or, under a
// window manager, the client window inside its frame) as a window of this application.
struct WindowOnTop {
    WindowOnTop(const std::string& displayName, bool ours, bool framed)
        : connection(x11::openDisplay(displayName)), display(connection.get()) {
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        window = XCreateWindow(display, DefaultRootWindow(display), 100, 20, 330, 72, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect, &attributes);
        Window marked = window;
        if (framed) {
            marked = XCreateWindow(display, window, 0, 0, 330, 72, 0, CopyFromParent, InputOutput, CopyFromParent, 0,
                                   nullptr);
            XMapWindow(display, marked);
        }
        if (ours) {
            const long one = 1;
            XChangeProperty(display, marked, XInternAtom(display, kRemoteInputShield, False), XA_CARDINAL, 32,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(&one), 1);
        }
        XMapRaised(display, window);
        XSync(display, False);
    }
    x11::DisplayPtr connection;
    Display* display;
    Window window = 0;
};

// Without a lock service, only someone else's window on top hides the locker: one of ours (the
// sharing indicator) is passed over, framed or not.
TEST_F(X11SessionLock, WindowsOfOursNeverHideALocker) {
    struct Case {
        const char* name;
        bool ours;
        bool framed;
        bool locked;
    };
    const Case cases[] = {
        {"ours on top", true, false, true},
        {"ours inside a frame on top", true, true, true},
        {"another client's on top", false, false, false},
    };
    testing::EventRecorder locker(server.name(), true);
    ASSERT_TRUE(locker.grabbed());
    auto settings = options();
    settings.lockerLookSeconds = 0.05;
    SessionScreenLock lock(settings);
    ASSERT_TRUE(eventually([&] { return lock.lockedForAccess(); }));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowOnTop above(server.name(), c.ours, c.framed);
        if (c.locked) {
            EXPECT_FALSE(eventually([&] { return !lock.lockedForAccess(); }, std::chrono::milliseconds(500)));
        } else {
            EXPECT_TRUE(eventually([&] { return !lock.lockedForAccess(); }));
        }
        XDestroyWindow(above.display, above.window);
        XSync(above.display, False);
        ASSERT_TRUE(eventually([&] { return lock.lockedForAccess(); }));
    }
}

}  // namespace
}  // namespace tovrelin::desktop
