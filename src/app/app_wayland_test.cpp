// The application on a Wayland session without an X display (no Xwayland, no DISPLAY), as GNOME
// Shell runs one: Qt starts on its Wayland platform plugin, and the tray item goes through
// StatusNotifierItem where a tray host watches for items; without one the panel is a window.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/testing/openssl_cli.h"
#include "base/testing/output_lines.h"
#include "platform/desktop/bus_service_thread.h"
#include "platform/desktop/gnome_shell_test_session.h"

namespace tovrelin::app {
namespace {

const std::string kApp = TOVRELIN_BINARY_DIR "/Tovrelin.app/Contents/MacOS/Tovrelin";

// A tray host's watcher on the session bus, on a thread of its own, written from the
// StatusNotifierWatcher page of freedesktop.org's StatusNotifierItem documentation
// (https://www.freedesktop.org/wiki/Specifications/StatusNotifierItem/StatusNotifierWatcher/):
// org.kde.StatusNotifierWatcher at /StatusNotifierWatcher with RegisterStatusNotifierItem (s),
// RegisterStatusNotifierHost (s), the properties RegisteredStatusNotifierItems (as),
// IsStatusNotifierHostRegistered (b) and ProtocolVersion (i), and the signal
// StatusNotifierItemRegistered (s).
class StatusNotifierWatcherStandIn {
public:
    StatusNotifierWatcherStandIn() {
        service_.emplace([this](GDBusConnection* connection) { return exportAndOwn(connection); },
                         "the watcher could not take its name");
    }
    ~StatusNotifierWatcherStandIn() {
        service_.reset();
        if (info_) g_dbus_node_info_unref(info_);
    }

    std::vector<std::string> items() {
        std::lock_guard lock(mutex_);
        return items_;
    }

private:
    bool exportAndOwn(GDBusConnection* connection) {
        static const char* xml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)";
        info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
        if (!info_) return false;
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user) {
                auto* self = static_cast<StatusNotifierWatcherStandIn*>(user);
                if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
                    const gchar* service = nullptr;
                    g_variant_get(parameters, "(&s)", &service);
                    // A service given as an object path belongs to the caller's own name.
                    const std::string item = service[0] == '/' ? std::string(sender) + service : std::string(service);
                    {
                        std::lock_guard lock(self->mutex_);
                        self->items_.push_back(item);
                    }
                    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                                  g_variant_new("(s)", item.c_str()), nullptr);
                }
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
               gpointer user) -> GVariant* {
                auto* self = static_cast<StatusNotifierWatcherStandIn*>(user);
                if (std::strcmp(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
                if (std::strcmp(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
                GVariantBuilder items;
                g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
                std::lock_guard lock(self->mutex_);
                for (const auto& item : self->items_) g_variant_builder_add(&items, "s", item.c_str());
                return g_variant_builder_end(&items);
            },
            nullptr,
            {}};
        if (g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", info_->interfaces[0], &vtable, this,
                                              nullptr, nullptr) == 0) {
            return false;
        }
        return desktop::testing::BusServiceThread::ownName(connection, "org.kde.StatusNotifierWatcher");
    }

    GDBusNodeInfo* info_ = nullptr;
    std::mutex mutex_;
    std::vector<std::string> items_;
    std::optional<desktop::testing::BusServiceThread> service_;  // last: its thread ends before the rest goes
};

// The application as a GNOME Wayland session starts it: WAYLAND_DISPLAY and the session bus, no
// DISPLAY and no platform chosen for Qt. Its startup line tells where its tray item went.
class GnomeShellApp : public ::testing::Test {
protected:
    std::unique_ptr<tovrelin::testing::OutputLines> start() {
        const std::string home = (temp.path() / "home").string();
        std::filesystem::create_directories(home);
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
                               {"LANG", "C.UTF-8"}};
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
    EXPECT_EQ(watcher.items().size(), 1u);
    app->child().terminate();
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

}  // namespace
}  // namespace tovrelin::app
