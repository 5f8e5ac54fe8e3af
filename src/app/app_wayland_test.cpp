// The application on a Wayland session without an X display (no Xwayland, no DISPLAY), as GNOME
// Shell runs one: Qt starts on its Wayland platform plugin, and the tray item goes through
// StatusNotifierItem where a tray host watches for items; without one the panel is a window.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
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

// What the application gets in a test's GNOME session: that session's display and buses, its own
// home, and the sanitizers' settings (Qt's leaks at exit suppressed from `suppressions`).
Environment appEnvironment(const desktop::testing::GnomeShellTestSession& shell, const std::string& home,
                           const std::filesystem::path& temp, const std::filesystem::path& suppressions) {
    Environment environment = {{"HOME", home},
                               {"WAYLAND_DISPLAY", shell.waylandDisplay()},
                               {"XDG_RUNTIME_DIR", std::getenv("XDG_RUNTIME_DIR")},
                               {"DBUS_SESSION_BUS_ADDRESS", shell.busAddress()},
                               {"XDG_SESSION_TYPE", "wayland"},
                               {"XDG_CURRENT_DESKTOP", "GNOME"},
                               {"XDG_DATA_DIRS", (temp / "share").string()},
                               {"TOVRELIN_REPORT_STARTUP", "1"},
                               {"PATH", "/usr/bin:/bin"},
                               {"LANG", "C.UTF-8"},
                               {"ASAN_OPTIONS", "fast_unwind_on_malloc=0"},
                               {"LSAN_OPTIONS", "suppressions=" + suppressions.string()}};
    const auto sanitizer = tovrelin::testing::sanitizerEnvironment();
    environment.insert(environment.end(), sanitizer.begin(), sanitizer.end());
    return environment;
}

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
        options.environment = appEnvironment(shell, home, temp.path(), suppressions);
        options.environment.insert(options.environment.end(), extra.begin(), extra.end());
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

// The panel as the window it is on GNOME, where no tray hosts it, with the session's Xwayland for
// the application's windows, and the person's pointer: a virtual pointer of the shell's own
// (Clutter's seat, created in the shell's unsafe mode, as the session's extension turns it on).
class GnomeShellPanelWindow : public ::testing::Test {
protected:
    std::unique_ptr<tovrelin::testing::OutputLines> start() {
        const std::string home = (temp.path() / "home").string();
        std::filesystem::create_directories(home + "/.config/Tovrelin");
        std::ofstream(home + "/.config/Tovrelin/defaults.json")
            << R"({"directMac.onboardingFinished": true, "direct.sharingWanted": false, "loginItem.decided": true})";
        // Besides Qt's leaks at the end of the process (above): the device its X platform sets up
        // for the shell's virtual pointer when that pointer appears, which it keeps to the end.
        const auto suppressions = temp.path() / "lsan-qt.supp";
        std::ofstream(suppressions) << "leak:libQt6WaylandClient.so\nleak:QDBusMetaObject::createMetaObject\n"
                                       "leak:QXcbConnection::xi2SetupSlavePointerDevice\n";
        // In a network namespace of its own (loopback only): a switch may turn connections on.
        SpawnOptions options;
        options.executable = "/usr/bin/unshare";
        options.arguments = {"--net", kApp};
        options.environment = appEnvironment(shell, home, temp.path(), suppressions);
        options.environment.insert(options.environment.end(),
                                   {{"DISPLAY", shell.xDisplay()}, {"XAUTHORITY", shell.xAuthority()}});
        return std::make_unique<tovrelin::testing::OutputLines>(options);
    }

    struct Frame {
        int x = 0, y = 0, width = 0, height = 0;
    };
    // The frame (title bar included) of the process's window titled `title`, as the shell places it.
    std::optional<Frame> frameOf(pid_t pid, const std::string& title) {
        const auto found = shell.eval(
            "global.get_window_actors().map(a => a.meta_window).filter(w => w.get_pid() === " + std::to_string(pid) +
            " && w.get_title() === " + Json(title).dump() +
            ").map(w => { const r = w.get_frame_rect(); return [r.x, r.y, r.width, r.height]; })");
        if (!found) return std::nullopt;
        const Json list = parseJson(*found);
        if (!list.is_array() || list.empty()) return std::nullopt;
        return Frame{list[0][0].get<int>(), list[0][1].get<int>(), list[0][2].get<int>(), list[0][3].get<int>()};
    }
    std::optional<Frame> waitForFrame(pid_t pid, const std::string& title, bool shown = true) {
        std::optional<Frame> frame;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while ((frame = frameOf(pid, title)).has_value() != shown && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // The window manager may still place a window that was just mapped.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        return shown ? frameOf(pid, title) : frame;
    }

    // A press and release of the primary button at (x, y).
    bool click(int x, int y) {
        const std::string pointer =
            "const {Clutter, GLib} = imports.gi; if (!global.tovrelinPointer) global.tovrelinPointer = "
            "Clutter.get_default_backend().get_default_seat().create_virtual_device("
            "Clutter.InputDeviceType.POINTER_DEVICE); const p = global.tovrelinPointer; const t = "
            "GLib.get_monotonic_time(); ";
        if (!shell.eval(pointer + "p.notify_absolute_motion(t, " + std::to_string(x) + ", " + std::to_string(y) +
                        "); true")) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return shell
            .eval(pointer +
                  "p.notify_button(t, Clutter.BUTTON_PRIMARY, Clutter.ButtonState.PRESSED); "
                  "p.notify_button(t + 20000, Clutter.BUTTON_PRIMARY, Clutter.ButtonState.RELEASED); true")
            .has_value();
    }

    // The frame's pixels as the screen shows them (RGB, row by row), taken with the shell's own
    // screenshot (answered in its unsafe mode); kept in TOVRELIN_SCREENSHOT_DIR too when that is set.
    std::string pixelsOf(const Frame& frame, const std::string& name) {
        const std::string shot = (temp.path() / (name + ".png")).string();
        GVariant* reply = desktop::callSessionBusOnce(
            "org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot", "org.gnome.Shell.Screenshot", "Screenshot",
            g_variant_new("(bbs)", FALSE, FALSE, shot.c_str()), G_VARIANT_TYPE("(bs)"), 20000);
        if (!reply) return {};
        g_variant_unref(reply);
        if (const char* keep = std::getenv("TOVRELIN_SCREENSHOT_DIR")) {
            std::filesystem::copy_file(shot, std::filesystem::path(keep) / ("gnome-" + name + ".png"),
                                       std::filesystem::copy_options::overwrite_existing);
        }
        const auto raw =
            tovrelin::testing::runCommand({"convert", shot, "-crop",
                                           std::to_string(frame.width) + "x" + std::to_string(frame.height) + "+" +
                                               std::to_string(frame.x) + "+" + std::to_string(frame.y),
                                           "+repage", "-depth", "8", "rgb:-"});
        return raw.output.size() == std::size_t(frame.width) * frame.height * 3 ? raw.output : std::string();
    }

    struct Band {
        int centreX = 0, centreY = 0, bottom = 0;  // on the screen
    };
    // The first band of rows, from `fromY` down (within the frame), with pixels of `wanted` between
    // `fromX` and `toX`: its centre and the row under it.
    std::optional<Band> firstBand(const std::string& pixels, const Frame& frame, int fromX, int toX, int fromY,
                                  const std::function<bool(const unsigned char*)>& wanted) {
        if (pixels.empty()) return std::nullopt;
        int top = -1, left = toX, right = fromX;
        for (int y = fromY; y < frame.height; ++y) {
            bool any = false;
            for (int x = fromX; x < toX; ++x) {
                const auto* pixel = reinterpret_cast<const unsigned char*>(pixels.data()) + (y * frame.width + x) * 3;
                if (!wanted(pixel)) continue;
                any = true;
                left = std::min(left, x);
                right = std::max(right, x);
            }
            if (any && top < 0) top = y;
            if (!any && top >= 0) return Band{frame.x + (left + right) / 2, frame.y + (top + y) / 2, frame.y + y};
        }
        return std::nullopt;
    }
    // Link text is drawn pure blue (red and green alike), which sets it apart from the bluish
    // application icon.
    static bool link(const unsigned char* pixel) {
        return pixel[2] > 200 && pixel[0] < 100 && std::abs(pixel[0] - pixel[1]) <= 10;
    }

    desktop::testing::GnomeShellTestSession shell{
        1280, 800, true, {desktop::testing::GnomeShellTestSession::kEvalExtension}};
    tovrelin::testing::TempDir temp;
};

// The panel window steps aside for the first-run window the person opens from it to add a device,
// and comes back where it was, however often: mutter, letting go of the hidden window, puts it
// where its frame was, and shown from there the panel rose by its title bar each time.
TEST_F(GnomeShellPanelWindow, ThePanelComesBackWhereItWasAfterAddingADevice) {
    auto app = start();
    ASSERT_TRUE(app->untilContaining("Tovrelin: no tray host: panel shown in a window", std::chrono::seconds(90)))
        << app->transcript;
    const pid_t pid = app->child().pid();
    const auto placed = waitForFrame(pid, "Tovrelin");
    ASSERT_TRUE(placed) << app->transcript;
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The first link on the left: with no device paired, "Add Device…".
        const auto add = firstBand(pixelsOf(*placed, "panel-window"), *placed, 0, placed->width / 2, 0, link);
        ASSERT_TRUE(add) << "no Add Device… link in the panel";
        ASSERT_TRUE(click(add->centreX, add->centreY));
        ASSERT_TRUE(waitForFrame(pid, "Tovrelin Setup")) << app->transcript;
        // Closed as its title bar's close button does (a delete request to the window).
        ASSERT_TRUE(shell.eval(
            "global.get_window_actors().map(a => a.meta_window).filter(w => w.get_pid() === " + std::to_string(pid) +
            " && w.get_title() === 'Tovrelin Setup').forEach(w => "
            "w.delete(global.get_current_time())); true"));
        const auto back = waitForFrame(pid, "Tovrelin");
        ASSERT_TRUE(back) << app->transcript;
        EXPECT_EQ(back->x, placed->x);
        ASSERT_EQ(back->y, placed->y);
    }
    app->child().signalGroup(SIGTERM);
    app->wholeTranscript();
    EXPECT_EQ(app->exitStatus(std::chrono::seconds(30)), 0) << app->transcript;
}

// A switch in the panel window that changes what the panel shows leaves the window where it is: the
// window's own area is placed anew for its new size, and placing it at its frame's corner (where Qt
// puts a framed window's x and y) moved it up by the title bar at every change in size.
TEST_F(GnomeShellPanelWindow, ThePanelStaysWhereItIsWhenASwitchChangesItsSize) {
    auto app = start();
    ASSERT_TRUE(app->untilContaining("Tovrelin: no tray host: panel shown in a window", std::chrono::seconds(90)))
        << app->transcript;
    const pid_t pid = app->child().pid();
    const auto placed = waitForFrame(pid, "Tovrelin");
    ASSERT_TRUE(placed) << app->transcript;
    // "Allow connections to this computer" is the first switch under the "Settings…" link, at the
    // panel's right edge.
    const std::string pixels = pixelsOf(*placed, "panel-switch");
    const auto settings = firstBand(pixels, *placed, placed->width / 2, placed->width, 0, link);
    ASSERT_TRUE(settings) << "no Settings… link in the panel";
    const auto onTheBackground = [](const unsigned char* pixel) {
        return std::abs(pixel[0] - 239) > 25 || std::abs(pixel[1] - 239) > 25 || std::abs(pixel[2] - 239) > 25;
    };
    const auto toggle = firstBand(pixels, *placed, placed->width - 70, placed->width - 15, settings->bottom - placed->y,
                                  onTheBackground);
    ASSERT_TRUE(toggle) << "no switch under the Settings… link";
    // Turned on in a namespace with no network, connections cannot start: the panel says why,
    // and grows by that text.
    ASSERT_TRUE(click(toggle->centreX, toggle->centreY));
    std::optional<Frame> now;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((now = frameOf(pid, "Tovrelin")) && now->height == placed->height &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    now = waitForFrame(pid, "Tovrelin");
    ASSERT_TRUE(now) << app->transcript;
    ASSERT_NE(now->height, placed->height) << "the panel kept its size: the switch was not hit";
    EXPECT_EQ(now->x, placed->x);
    EXPECT_EQ(now->y, placed->y);
    app->child().signalGroup(SIGTERM);
    app->wholeTranscript();
    EXPECT_EQ(app->exitStatus(std::chrono::seconds(30)), 0) << app->transcript;
}

}  // namespace
}  // namespace tovrelin::app
