// The application on a Wayland session without an X display (no Xwayland, no DISPLAY), as GNOME
// Shell runs one: Qt starts on its Wayland platform plugin, and the tray item goes through
// StatusNotifierItem where a tray host watches for items; without one the panel is a window.

#include <gio/gio.h>
#include <gtest/gtest.h>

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
#include "app/testing/status_notifier_watcher.h"
#include "platform/desktop/gnome_shell_test_session.h"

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

}  // namespace
}  // namespace tovrelin::app
