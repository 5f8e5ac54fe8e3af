// A question put to the session (is the screen locked, what are the monitors) never starts a
// program: the bus would start any installed service that a call names, such as GNOME Shell's
// screen saver in a KDE session of a machine that has both desktops installed.

#include "platform/desktop/session_bus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/testing/desktop_session.h"
#include "base/testing/expect.h"
#include "base/testing/openssl_cli.h"
#include "base/testing/scoped_env.h"
#include "base/testing/thread_names.h"
#include "platform/desktop/session_screen_lock.h"

namespace tovrelin::desktop {
namespace {

namespace fs = std::filesystem;
using tovrelin::testing::PrivateSessionBus;
using tovrelin::testing::ScopedEnv;
using tovrelin::testing::TempDir;

// Activatable stand-ins: a service file (the "[D-BUS Service]" group with Name and Exec, as the
// D-Bus reference's "Message Bus Starting Services" section gives it) whose program only
// leaves a mark that it was started.
class ActivatableServices {
public:
    explicit ActivatableServices(const std::vector<std::string>& names) {
        fs::create_directories(folder());
        for (const auto& name : names) {
            std::ofstream(folder() / (name + ".service"))
                << "[D-BUS Service]\nName=" << name << "\nExec=/usr/bin/touch " << mark(name).string() << "\n";
        }
    }
    fs::path folder() const { return root_.path() / "services"; }
    bool started(const std::string& name) const { return fs::exists(mark(name)); }

private:
    fs::path mark(const std::string& name) const { return root_.path() / ("started-" + name); }
    TempDir root_;
};

TEST(DbusQuestions, AskingStartsNoServiceAndOnlyThePortalIsStartedOnDemand) {
    const std::vector<std::string> sessionNames = {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver",
                                                   "org.gnome.Mutter.DisplayConfig", "org.freedesktop.portal.Desktop"};
    ActivatableServices session(sessionNames);
    ActivatableServices system({"org.freedesktop.login1"});
    PrivateSessionBus sessionBus({}, {}, {session.folder()});
    PrivateSessionBus systemBus({}, {}, {system.folder()});
    ScopedEnv busVariable("DBUS_SESSION_BUS_ADDRESS", sessionBus.address());

    struct Case {
        const char* name;
        std::function<void()> ask;
        std::vector<std::string> mayStart;
    };
    const Case cases[] = {
        {"the lock watch asks the screen savers and logind",
         [&] {
             SessionScreenLockOptions options;
             options.keyboard = LockScreenKeyboard::gnomeShellLocked;
             options.sessionBusAddress = sessionBus.address();
             options.systemBusAddress = systemBus.address();
             options.post = [](std::function<void()> work) { work(); };
             SessionScreenLock lock(options);
             EXPECT_EQ(lock.freshState(), ScreenLockState::unknown);
             EXPECT_FALSE(lock.lockerHoldsKeyboard());
         },
         {}},
        {"a one-off call",
         [] {
             EXPECT_EQ(callSessionBusOnce("org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver",
                                          "SimulateUserActivity", nullptr, nullptr, 1000),
                       nullptr);
         },
         {}},
        {"the compositor's bus thread",
         [] {
             SessionBusThread bus;
             EXPECT_FALSE(bus.call("org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                                   "org.gnome.Mutter.DisplayConfig", "GetCurrentState", nullptr, nullptr));
         },
         {}},
        // The portal is meant to be started when first asked for; this also shows that the
        // stand-ins above could have been started.
        {"the portal's bus thread",
         [] {
             SessionBusThread bus(SessionBusThread::Activation::onDemand);
             EXPECT_FALSE(bus.call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                   "org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", ""), nullptr));
         },
         {"org.freedesktop.portal.Desktop"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.ask();
        for (const auto& name : sessionNames) {
            const bool allowed = std::find(c.mayStart.begin(), c.mayStart.end(), name) != c.mayStart.end();
            EXPECT_EQ(session.started(name), allowed) << name;
        }
        EXPECT_FALSE(system.started("org.freedesktop.login1"));
    }
}

// The threads that wait on the session's buses carry names of their own, as `top -H`, a debugger
// and a core file show them, and are joined when their owner goes.
TEST(DbusQuestions, TheBusThreadsAreNamedAndJoined) {
    PrivateSessionBus sessionBus;
    PrivateSessionBus systemBus;
    ScopedEnv busVariable("DBUS_SESSION_BUS_ADDRESS", sessionBus.address());
    struct Case {
        const char* name;
        std::function<std::shared_ptr<void>()> make;
    };
    const Case cases[] = {
        {"tovrelin-bus", [] { return std::make_shared<SessionBusThread>(); }},
        {"tovrelin-lock",
         [&] {
             SessionScreenLockOptions options;
             options.keyboard = LockScreenKeyboard::none;
             options.sessionBusAddress = sessionBus.address();
             options.systemBusAddress = systemBus.address();
             options.post = [](std::function<void()> work) { work(); };
             return std::make_shared<SessionScreenLock>(options);
         }},
    };
    const auto running = [](const std::string& name) {
        const auto names = tovrelin::testing::threadNames();
        return std::count(names.begin(), names.end(), name);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto owner = c.make();
        // A new thread names itself once it is scheduled.
        EXPECT_TRUE(tovrelin::testing::eventually([&] { return running(c.name) == 1; }));
        owner.reset();
        EXPECT_EQ(running(c.name), 0);
    }
}

}  // namespace
}  // namespace tovrelin::desktop
