// The application on a Wayland session without an X display (no Xwayland, no DISPLAY), as GNOME
// Shell runs one: Qt starts on its Wayland platform plugin, and the tray item goes through
// StatusNotifierItem where a tray host watches for items; without one the panel is a window.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/testing/openssl_cli.h"
#include "base/testing/output_lines.h"
#include "base/testing/sanitizer_env.h"
#include "app/testing/status_notifier_watcher.h"
#include "base/testing/scoped_env.h"
#include "platform/desktop/testing/bus_service_thread.h"
#include "platform/desktop/testing/gnome_shell_test_session.h"
#include "platform/desktop/session_bus.h"
#include "wayland_client/activation_token.h"
#include "wayland_client/wayland_test_client.h"

namespace tovrelin::app {
namespace {

using testing::StatusNotifierWatcherStandIn;

const std::string kApp = TOVRELIN_BINARY_DIR "/Tovrelin.app/Contents/MacOS/Tovrelin";

// The application as a GNOME Wayland session starts it: WAYLAND_DISPLAY and the session bus, no
// DISPLAY and no platform chosen for Qt. Its startup line tells where its tray item went.
class GnomeShellApp : public ::testing::Test {
protected:
    // `extra`: variables a launcher adds.
    std::unique_ptr<tovrelin::testing::OutputLines> start(const Environment& extra = {}) {
        const std::string home = (temp.path() / "home").string();
        std::filesystem::create_directories(home);
        // What Qt 6.4 leaves to the end of the process, which a sanitizer build's leak report at the
        // end would name (found by the full stack, which the fast unwinder does not reach): its
        // Wayland platform's display globals (wl_compositor, wl_shm, ...), and the meta-objects its
        // D-Bus module builds for the interfaces it calls (the tray's watcher) and keeps cached.
        const auto suppressions = temp.path() / "lsan-qt.supp";
        std::ofstream(suppressions) << "leak:libQt6WaylandClient.so\nleak:QDBusMetaObject::createMetaObject\n";
        SpawnOptions options;
        options.executable = kApp;
        options.environment = {{"HOME", home},
                               {"WAYLAND_DISPLAY", shell.waylandDisplay()},
                               {"XDG_RUNTIME_DIR", std::getenv("XDG_RUNTIME_DIR")},
                               {"DBUS_SESSION_BUS_ADDRESS", shell.busAddress()},
                               {"XDG_SESSION_TYPE", "wayland"},
                               {"XDG_CURRENT_DESKTOP", "GNOME"},
                               {"XDG_DATA_DIRS", (temp.path() / "share").string()},
                               {"TOVRELIN_REPORT_STARTUP", "1"},
                               {"PATH", "/usr/bin:/bin"},
                               {"LANG", "C.UTF-8"},
                               {"ASAN_OPTIONS", "fast_unwind_on_malloc=0"},
                               {"LSAN_OPTIONS", "suppressions=" + suppressions.string()}};
        options.environment.insert(options.environment.end(), extra.begin(), extra.end());
        const auto sanitizer = tovrelin::testing::sanitizerEnvironment();
        options.environment.insert(options.environment.end(), sanitizer.begin(), sanitizer.end());
        return std::make_unique<tovrelin::testing::OutputLines>(options);
    }

    desktop::testing::GnomeShellTestSession shell;
    tovrelin::testing::TempDir temp;
};

TEST_F(GnomeShellApp, StartsWithoutAnXDisplayAndPutsItsTrayItemWithTheWatcher) {
    StatusNotifierWatcherStandIn watcher;
    auto app = start();
    const auto shown = app->untilContaining("Tovrelin: tray icon shown after", std::chrono::seconds(60));
    EXPECT_TRUE(shown) << app->transcript;
    EXPECT_TRUE(app->child().running()) << app->transcript;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (watcher.items().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(watcher.items().size(), 1u);
    // The item's menu as the host reads it: GNOME's AppIndicator extension passes a single click
    // on only to an item without one, and shows this menu instead.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        shell.busAddress().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    const auto menu = testing::statusNotifierMenu(bus, watcher.items().front());
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->labels, (std::vector<std::string>{"Open Tovrelin", "Settings…", "---", "Quit Tovrelin"}));
    // Its last entry, picked there, quits in order.
    EXPECT_TRUE(testing::clickStatusNotifierMenuEntry(bus, *menu, menu->labels.size() - 1));
    g_object_unref(bus);
    EXPECT_EQ(app->exitStatus(std::chrono::seconds(30)), 0) << app->wholeTranscript();
}

// GNOME Shell keeps no tray of its own: the panel is a window there.
TEST_F(GnomeShellApp, WithoutATrayHostThePanelIsAWindow) {
    auto app = start();
    const auto shown =
        app->untilContaining("Tovrelin: no tray host: panel shown in a window", std::chrono::seconds(60));
    EXPECT_TRUE(shown) << app->transcript;
    EXPECT_TRUE(app->child().running()) << app->transcript;
    app->child().terminate();
}

// GNOME's launcher on Debian 12 (GLib 2.74) passes a launch's id only as DESKTOP_STARTUP_ID (later
// GLib passes it as XDG_ACTIVATION_TOKEN too); on Wayland that id is the launch's activation token,
// and the launch's feedback ends when a window is activated with it: the request
// xdg_activation_v1.activate(token, surface) of the xdg-activation-v1 protocol file
// (wayland-protocols, staging/xdg-activation), seen in the client's own protocol log. So for the
// window a first start shows, and for the window a launch that hands over brings forward, whichever
// variable carries the id.
TEST_F(GnomeShellApp, AStartAndAHandOverActivateTheirWindowWithTheLaunchersId) {
    int launch = 0;
    for (const char* variable : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"}) {
        SCOPED_TRACE(variable);
        const std::string first = "gnome-shell/Tovrelin/4211-" + std::to_string(++launch) + "-host_TIME0";
        auto app = start({{variable, first}, {"WAYLAND_DEBUG", "client"}});
        const auto activated = app->untilContaining(".activate(\"" + first + "\"", std::chrono::seconds(90));
        ASSERT_TRUE(activated) << app->transcript.substr(0, 4000);

        const std::string again = "gnome-shell/Tovrelin/4211-" + std::to_string(++launch) + "-host_TIME0";
        auto second = start({{variable, again}});
        // Read while the launch is answered: the running copy's protocol log must not fill its pipe.
        EXPECT_TRUE(app->untilContaining(".activate(\"" + again + "\"", std::chrono::seconds(60)));
        ASSERT_TRUE(second->child().wait(std::chrono::seconds(30))) << second->wholeTranscript();
        EXPECT_EQ(second->child().result()->status(), 0) << second->wholeTranscript();
        app->child().signalGroup(SIGTERM);
        app->wholeTranscript();  // read to its end, so that its quit never waits on a full pipe
        EXPECT_EQ(app->exitStatus(std::chrono::seconds(30)), 0);
    }
}

// GNOME Shell with Debian's AppIndicator extension, the tray host of GNOME users, enabled for the
// session's user. A launch from the Shell starts a startup sequence (its launch context asks for the
// launch's id: mutter's meta-launch-context.c, get_startup_notify_id), which keeps the launch's
// busy feedback until the sequence completes or times out after 15 s (startup-notification.c). A
// start that shows only its tray item has no window to end it with.
class GnomeShellLaunch : public ::testing::Test {
protected:
    static constexpr const char* kExtension = "ubuntu-appindicators@ubuntu.com";

    // A launch as the Shell makes one: its id, from the Shell's own launch context.
    std::string launchId(desktop::testing::GnomeShellTestSession& shell) {
        const auto entry = temp.path() / "dev.tovrelin.Tovrelin.desktop";
        std::ofstream(entry)
            << "[Desktop Entry]\nType=Application\nName=Tovrelin\nExec=/bin/true\nStartupNotify=true\n";
        // With the time of the click, as the Shell's launchers pass it: a sequence's time-out counts from
        // it (startup-notification.c, collect_timed_out_foreach).
        const auto id = shell.eval(
            "global.create_app_launch_context(global.display.get_current_time_roundtrip(), -1)"
            ".get_startup_notify_id("
            "imports.gi.Gio.DesktopAppInfo.new_from_filename('" +
            entry.string() + "'), [])");
        return id && id->size() > 2 ? id->substr(1, id->size() - 2) : std::string();
    }

    // The state of the Shell's startup sequence `id` (Shell.WindowTracker.get_startup_sequences,
    // Meta.StartupSequence.get_completed): "running", "completed" or "none" (removed).
    std::string sequenceState(desktop::testing::GnomeShellTestSession& shell, const std::string& id) {
        const auto state = shell.eval(
            "(() => { const s = imports.gi.Shell.WindowTracker.get_default()"
            ".get_startup_sequences().find(q => q.get_id() === '" +
            id +
            "');"
            "return s ? (s.get_completed() ? 'completed' : 'running') : 'none'; })()");
        return state ? *state : "no answer";
    }

    // A launch, by the Shell or by a Wayland launcher, whose sequence runs; its id (empty if none runs).
    std::string launch(desktop::testing::GnomeShellTestSession& shell, bool waylandLauncher) {
        const std::string id =
            waylandLauncher ? wayland_client::requestActivationToken(shell.waylandDisplay(), "dev.tovrelin.Tovrelin")
                            : launchId(shell);
        // On X the sequence is the Shell's once its own message comes back from the X server.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (sequenceState(shell, id) != kRunning) {
            if (std::chrono::steady_clock::now() > deadline) return {};
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return id;
    }

    // The sequence's state once it has ended, or after 2 s.
    std::string stateWithin2s(desktop::testing::GnomeShellTestSession& shell, const std::string& id) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        std::string state;
        while ((state = sequenceState(shell, id)) == kRunning && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return state;
    }

    static constexpr const char* kRunning = "\"running\"";

    // The labels of the menus of the extension's items in the Shell's top bar (indicatorStatusIcon.js:
    // each item is Main.panel.statusArea["appindicator-…"], its menu filled from the item's dbusmenu).
    std::string panelMenus(desktop::testing::GnomeShellTestSession& shell) {
        const auto menus = shell.eval(
            "Object.entries(Main.panel.statusArea).filter(([k, v]) => k.startsWith('appindicator-') && v && "
            "v.visible).map(([k, v]) => v.menu._getMenuItems().map(i => i.label ? i.label.text : ''))");
        return menus ? *menus : "no answer";
    }

    std::unique_ptr<tovrelin::testing::OutputLines> start(desktop::testing::GnomeShellTestSession& shell,
                                                          bool onXwayland, const std::vector<std::string>& arguments,
                                                          const std::string& startupId) {
        const std::string home = (temp.path() / "home").string();
        // Set up earlier (its first-run window closed): the start shows its tray item alone.
        std::filesystem::create_directories(home + "/.config/Tovrelin");
        std::ofstream(home + "/.config/Tovrelin/defaults.json")
            << R"({"directMac.onboardingFinished": true, "direct.sharingWanted": false, "loginItem.decided": true})";
        const auto suppressions = temp.path() / "lsan-qt.supp";
        std::ofstream(suppressions) << "leak:libQt6WaylandClient.so\nleak:QDBusMetaObject::createMetaObject\n";
        SpawnOptions options;
        options.executable = kApp;
        options.arguments = arguments;
        options.environment = {{"HOME", home},
                               {"WAYLAND_DISPLAY", shell.waylandDisplay()},
                               {"XDG_RUNTIME_DIR", std::getenv("XDG_RUNTIME_DIR")},
                               {"DBUS_SESSION_BUS_ADDRESS", shell.busAddress()},
                               {"XDG_SESSION_TYPE", "wayland"},
                               {"XDG_CURRENT_DESKTOP", "GNOME"},
                               {"XDG_DATA_DIRS", (temp.path() / "share").string()},
                               {"DESKTOP_STARTUP_ID", startupId},
                               {"TOVRELIN_REPORT_STARTUP", "1"},
                               {"PATH", "/usr/bin:/bin"},
                               {"LANG", "C.UTF-8"},
                               {"ASAN_OPTIONS", "fast_unwind_on_malloc=0"},
                               {"LSAN_OPTIONS", "suppressions=" + suppressions.string()}};
        if (onXwayland) {
            options.environment.push_back({"DISPLAY", shell.xDisplay()});
            options.environment.push_back({"XAUTHORITY", shell.xAuthority()});
        }
        const auto sanitizer = tovrelin::testing::sanitizerEnvironment();
        options.environment.insert(options.environment.end(), sanitizer.begin(), sanitizer.end());
        return std::make_unique<tovrelin::testing::OutputLines>(options);
    }

    tovrelin::testing::TempDir temp;
};

// Whether the application runs on Wayland (a session without Xwayland) or as an X client of the
// Xwayland a GNOME session runs, a start from the Shell that shows only the tray item (at login, or
// a menu start while the panel stays hidden) ends its launch within 2 s of the item's showing. The
// item is in the Shell's top bar, with its menu.
TEST_F(GnomeShellLaunch, AStartThatShowsOnlyItsTrayItemEndsTheLaunchersFeedback) {
    struct Case {
        const char* name;
        bool onXwayland;
        std::vector<std::string> arguments;
        // The launch begun by a Wayland client (GTK's launch context: a file manager, a GNOME
        // session whose Xwayland starts on demand) rather than by the Shell's own launch context.
        bool waylandLauncher = false;
    };
    const Case cases[] = {
        {"Wayland, at login", false, {"--autostart"}},
        {"Xwayland, from the menu", true, {}},
        // A sequence of the compositor's own, which no X message or X window ends.
        {"Xwayland, from a Wayland launcher", true, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop::testing::GnomeShellTestSession shell(1280, 800, c.onXwayland, {kExtension});
        const std::string id = launch(shell, c.waylandLauncher);
        ASSERT_FALSE(id.empty());
        auto app = start(shell, c.onXwayland, c.arguments, id);
        ASSERT_TRUE(app->untilContaining("Tovrelin: tray icon shown after", std::chrono::seconds(90)))
            << app->transcript;
        EXPECT_NE(stateWithin2s(shell, id), kRunning) << app->transcript;

        const std::string menu = R"([["Open Tovrelin","Settings…","","Quit Tovrelin"]])";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::string menus;
        while ((menus = panelMenus(shell)) != menu && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(menus, menu);
        app->child().signalGroup(SIGTERM);
        app->wholeTranscript();
        EXPECT_EQ(app->exitStatus(std::chrono::seconds(30)), 0);
    }
}

// On the Xwayland of a GNOME session the application's windows are X windows, which end a launch the
// Shell began through X (its startup message, or the window's startup id) but not one of the
// compositor's own: a first start that shows its panel in a window and a launch that hands over to
// it end their launch within 2 s either way.
TEST_F(GnomeShellLaunch, AWindowOnXwaylandAndAHandOverEndTheLaunchersFeedback) {
    for (const bool waylandLauncher : {false, true}) {
        SCOPED_TRACE(waylandLauncher ? "from a Wayland launcher" : "from the Shell");
        // No tray host: the panel is a window.
        desktop::testing::GnomeShellTestSession shell(1280, 800, true,
                                                      {desktop::testing::GnomeShellTestSession::kEvalExtension});
        const std::string first = launch(shell, waylandLauncher);
        ASSERT_FALSE(first.empty());
        auto app = start(shell, true, {}, first);
        ASSERT_TRUE(app->untilContaining("Tovrelin: no tray host: panel shown in a window", std::chrono::seconds(90)))
            << app->transcript;
        EXPECT_NE(stateWithin2s(shell, first), kRunning) << app->transcript;

        const std::string again = launch(shell, waylandLauncher);
        ASSERT_FALSE(again.empty());
        auto second = start(shell, true, {}, again);
        ASSERT_TRUE(second->child().wait(std::chrono::seconds(30))) << second->wholeTranscript();
        EXPECT_EQ(second->child().result()->status(), 0) << second->wholeTranscript();
        EXPECT_NE(stateWithin2s(shell, again), kRunning) << app->transcript;
        app->child().signalGroup(SIGTERM);
        app->wholeTranscript();
        EXPECT_EQ(app->exitStatus(std::chrono::seconds(30)), 0);
    }
}

// The same session with the Xwayland GNOME runs for X clients, and a user who asked Qt for its
// Wayland platform for every program. The application's windows are X windows all the same (on
// Qt's Wayland platform the sharing indicator could be neither kept on top nor shielded), and the
// panel that comes up on its own after the wait for a tray at login leaves the keyboard where the
// person is typing.
class GnomeShellAppOnXwayland : public ::testing::Test {
protected:
    std::unique_ptr<tovrelin::testing::OutputLines> start() {
        const std::string home = (temp.path() / "home").string();
        // Set up earlier (its first-run window closed): at login nothing else opens a window.
        std::filesystem::create_directories(home + "/.config/Tovrelin");
        std::ofstream(home + "/.config/Tovrelin/defaults.json")
            << R"({"directMac.onboardingFinished": true, "direct.sharingWanted": false, "loginItem.decided": true})";
        SpawnOptions options;
        options.executable = kApp;
        options.arguments = {"--autostart"};
        options.environment = {{"HOME", home},
                               {"WAYLAND_DISPLAY", shell.waylandDisplay()},
                               {"DISPLAY", shell.xDisplay()},
                               {"XAUTHORITY", shell.xAuthority()},
                               {"QT_QPA_PLATFORM", "wayland"},
                               {"XDG_RUNTIME_DIR", std::getenv("XDG_RUNTIME_DIR")},
                               {"DBUS_SESSION_BUS_ADDRESS", shell.busAddress()},
                               {"XDG_SESSION_TYPE", "wayland"},
                               {"XDG_CURRENT_DESKTOP", "GNOME"},
                               {"XDG_DATA_DIRS", (temp.path() / "share").string()},
                               {"TOVRELIN_REPORT_STARTUP", "1"},
                               {"PATH", "/usr/bin:/bin"},
                               {"LANG", "C.UTF-8"}};
        const auto sanitizer = tovrelin::testing::sanitizerEnvironment();
        options.environment.insert(options.environment.end(), sanitizer.begin(), sanitizer.end());
        return std::make_unique<tovrelin::testing::OutputLines>(options);
    }

    // Whether a viewable window of the process `pid` is on the X display (its _NET_WM_PID, on a
    // top-level window or on the client window inside the window manager's frame).
    bool hasViewableXWindow(pid_t pid) {
        tovrelin::testing::ScopedEnv authority("XAUTHORITY", shell.xAuthority());
        xcb_connection_t* connection = xcb_connect(shell.xDisplay().c_str(), nullptr);
        bool found = false;
        if (!xcb_connection_has_error(connection)) {
            const auto pidAtom = internAtom(connection, "_NET_WM_PID");
            const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
            for (xcb_window_t top : children(connection, root)) {
                auto* attributes =
                    xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, top), nullptr);
                const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
                std::free(attributes);
                if (!viewable) continue;
                std::vector<xcb_window_t> candidates = children(connection, top);
                candidates.push_back(top);
                for (xcb_window_t window : candidates) {
                    auto* reply = xcb_get_property_reply(
                        connection, xcb_get_property(connection, 0, window, pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
                    if (reply && xcb_get_property_value_length(reply) == 4 &&
                        *static_cast<const std::uint32_t*>(xcb_get_property_value(reply)) ==
                            static_cast<std::uint32_t>(pid)) {
                        found = true;
                    }
                    std::free(reply);
                }
            }
        }
        xcb_disconnect(connection);
        return found;
    }

    desktop::testing::GnomeShellTestSession shell{1280, 800, true};
    wayland_client::WaylandTestClient window{shell.waylandDisplay()};
    tovrelin::testing::TempDir temp;

private:
    static xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
        auto* reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        std::free(reply);
        return atom;
    }
    static std::vector<xcb_window_t> children(xcb_connection_t* connection, xcb_window_t window) {
        auto* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr);
        if (!tree) return {};
        const xcb_window_t* first = xcb_query_tree_children(tree);
        std::vector<xcb_window_t> list(first, first + xcb_query_tree_children_length(tree));
        std::free(tree);
        return list;
    }
};

TEST_F(GnomeShellAppOnXwayland, ItsWindowsAreXWindowsAndThePanelAtLoginTakesNoFocus) {
    ASSERT_TRUE(window.waitShown());
    desktop::testing::VirtualKeyboard keyboard;
    ASSERT_TRUE(window.waitFor([&] { return window.keyboardFocus(); }));
    auto app = start();
    // No tray host: after its wait for one the panel comes up in a window of its own.
    ASSERT_TRUE(app->untilContaining("Tovrelin: no tray host: panel shown in a window", std::chrono::seconds(90)))
        << app->transcript;
    EXPECT_TRUE(app->child().running()) << app->transcript;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool shownOnX = false;
    while (!(shownOnX = hasViewableXWindow(app->child().pid())) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(shownOnX) << app->transcript;
    // Time for the compositor to have handed the focus over, had it done so.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(window.keyboardFocus());
    app->child().terminate();
}

}  // namespace
}  // namespace tovrelin::app
