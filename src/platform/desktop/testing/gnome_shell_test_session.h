#pragma once
// GNOME Shell itself as a test's desktop: a headless gnome-shell (Debian's package) with one
// virtual monitor, PipeWire with WirePlumber, its screen saver service, and a private system bus
// with a stand-in of the display manager, all on buses that start nothing but what the test
// provides. Everything ends (by pid) with the object.
//
// GNOME Shell runs where no systemd does (a container, a CI root) once /run/systemd is replaced in a
// mount namespace of its own: logind's seat files there otherwise make it wait for a session that
// no logind serves. The lock screen exists only where the shell believes it can lock: the display
// manager on the system bus answers its version and /run/systemd/seats exists (the shell's
// js/misc/loginManager.js, canLock and haveSystemd), so the namespace gets an empty seats folder and
// the system bus the stand-in below.

#include <dbus/dbus.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/session_bus.h"
#include "platform/desktop/testing/mutter_test_session.h"

namespace tovrelin::desktop::testing {

inline constexpr const char* kShellScreenShieldName = "org.gnome.Shell.ScreenShield";

// The display manager as GNOME Shell asks it on the system bus (its js/misc/loginManager.js):
// org.freedesktop.DBus.Properties.Get ("org.gnome.DisplayManager.Manager", "Version") -> v on
// /org/gnome/DisplayManager/Manager of org.gnome.DisplayManager, and
// org.gnome.DisplayManager.Manager.RegisterSession (a{sv}) with no answer but the return. The shell
// registers at the end of its startup (main.js, on the layout's startup-complete), which is how a
// test tells that its startup animation is over.
class DisplayManagerStandIn {
public:
    explicit DisplayManagerStandIn(const std::string& address) {
        dbus_threads_init_default();
        DBusError error;
        dbus_error_init(&error);
        connection_ = dbus_connection_open_private(address.c_str(), &error);
        if (!connection_ || !dbus_bus_register(connection_, &error)) throw std::runtime_error("system bus");
        dbus_connection_set_exit_on_disconnect(connection_, FALSE);
        if (dbus_bus_request_name(connection_, "org.gnome.DisplayManager", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
            throw std::runtime_error("display manager name");
        }
        dbus_error_free(&error);
        dbus_connection_add_filter(connection_, filter, &registered_, nullptr);
        thread_ = std::thread([this] {
            while (!stop_) dbus_connection_read_write_dispatch(connection_, 50);
        });
    }
    ~DisplayManagerStandIn() {
        stop_ = true;
        thread_.join();
        dbus_connection_remove_filter(connection_, filter, &registered_);
        dbus_connection_close(connection_);
        dbus_connection_unref(connection_);
    }
    DisplayManagerStandIn(const DisplayManagerStandIn&) = delete;
    DisplayManagerStandIn& operator=(const DisplayManagerStandIn&) = delete;

    bool sessionRegistered() const { return registered_; }

private:
    static DBusHandlerResult filter(DBusConnection* connection, DBusMessage* message, void* registered) {
        if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        DBusMessage* reply = nullptr;
        if (dbus_message_is_method_call(message, "org.freedesktop.DBus.Properties", "Get")) {
            reply = dbus_message_new_method_return(message);
            DBusMessageIter iter, variant;
            dbus_message_iter_init_append(reply, &iter);
            dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, "s", &variant);
            const char* version = "43.0";
            dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &version);
            dbus_message_iter_close_container(&iter, &variant);
        } else if (dbus_message_is_method_call(message, "org.gnome.DisplayManager.Manager", "RegisterSession")) {
            reply = dbus_message_new_method_return(message);
            static_cast<std::atomic<bool>*>(registered)->store(true);
        } else {
            reply = dbus_message_new_error(message, DBUS_ERROR_UNKNOWN_METHOD, "not in the stand-in");
        }
        dbus_connection_send(connection, reply, nullptr);
        dbus_message_unref(reply);
        return DBUS_HANDLER_RESULT_HANDLED;
    }

    DBusConnection* connection_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<bool> registered_{false};
    std::thread thread_;
};

// Run in the shell's mount namespace: /run as the machine has it, but with a /run/systemd of its
// own that holds only an empty seats folder. /run is rebuilt on a tmpfs from binds of its entries,
// as a machine without systemd running (a CI root whose packages came preinstalled) has no
// /run/systemd to mount over, and the test must not create one on the machine's /run.
inline constexpr const char* kRunWithoutSystemd = R"(old=$(mktemp -d "$XDG_RUNTIME_DIR/run.XXXXXX") || exit 1
mount --rbind /run "$old" || exit 1
mount -t tmpfs -o mode=755 tmpfs /run || exit 1
for entry in "$old"/* "$old"/.[!.]*; do
  name=${entry##*/}
  [ "$name" = systemd ] && continue
  if [ -L "$entry" ]; then cp -P "$entry" "/run/$name"
  elif [ -d "$entry" ]; then mkdir "/run/$name" && mount --rbind "$entry" "/run/$name"
  elif [ -e "$entry" ]; then : > "/run/$name" && mount --bind "$entry" "/run/$name"
  fi
done
mkdir -p /run/systemd/seats || exit 1
exec "$0" "$@")";

class GnomeShellTestSession : public WaylandTestDesktop {
public:
    // With `ownXwayland` the shell runs the Xwayland a GNOME session has for its X clients.
    // `extensions`: installed extensions (by uuid) the session's user has enabled; with any, the
    // session's own extension (kEvalExtension, which may be the only one) lets eval() read the
    // shell's state. `alsoAllowed`: users besides the test's who may use the session's bus.
    GnomeShellTestSession(int width = 1280, int height = 800, bool ownXwayland = false,
                          std::vector<std::string> extensions = {}, const std::vector<std::string>& alsoAllowed = {})
        : WaylandTestDesktop("gnome-shell", {serviceFolder()}, alsoAllowed) {
        if (::geteuid() != 0) throw std::runtime_error("GNOME Shell's mount namespace needs root");
        displayManager_.emplace(systemBus_.address());
        startPipeWire();
        // Its settings schemas compiled afresh: an installation's compiled file may lag behind
        // the schemas the packages put there.
        const auto schemas = std::filesystem::path(runtime_) / "gnome-shell-schemas";
        std::filesystem::create_directories(schemas);
        auto compile = ChildProcess::spawn(optionsFor("/usr/bin/glib-compile-schemas",
                                                      {"--targetdir=" + schemas.string(), schemaSources(extensions)}));
        if (!compile.wait(std::chrono::seconds(30)) || !compile.result() || compile.result()->exitCode != 0) {
            throw std::runtime_error("glib-compile-schemas failed");
        }
        auto shell = optionsFor("/usr/bin/unshare",
                                {"--mount", "/bin/sh", "-c", kRunWithoutSystemd, "/usr/bin/gnome-shell", "--headless",
                                 "--wayland", "--virtual-monitor", std::to_string(width) + "x" + std::to_string(height),
                                 "--wayland-display=" + waylandName_});
        if (!ownXwayland) shell.arguments.push_back("--no-x11");
        if (!extensions.empty()) installEvalExtension(shell);
        shell.environment.emplace_back("DBUS_SYSTEM_BUS_ADDRESS", systemBus_.address());
        shell.environment.emplace_back("GSETTINGS_SCHEMA_DIR", schemas.string());
        shell.environment.emplace_back("XDG_SESSION_TYPE", "wayland");
        shell.environment.emplace_back("XDG_CURRENT_DESKTOP", "GNOME");
        shell_ = ChildProcess::spawn(shell);
        // Drawn without a GPU, the shell's start and its startup animation take tens of seconds on
        // a busy machine: the bound of these waits is generous.
        constexpr auto kStartLimit = std::chrono::seconds(180);
        if (!waitFor(
                [] {
                    return sessionBusHasName(kMutterScreenCastName) && sessionBusHasName(kMutterRemoteDesktopName) &&
                           sessionBusHasName(kShellScreenShieldName);
                },
                kStartLimit)) {
            throw std::runtime_error("gnome-shell did not start");
        }
        // unshare and the shell script exec: the shell keeps the pid it was started with.
        if (ownXwayland && !waitFor([&] { return !(xDisplay_ = childXwaylandDisplay(shell_.pid())).empty(); })) {
            throw std::runtime_error("gnome-shell started no Xwayland");
        }
        // The shell opens on its overview during its startup animation, which would cover the test's
        // window: the desktop as a user leaves it is the overview closed (org.gnome.Shell.xml:
        // property OverviewActive b readwrite). On a busy machine the shell may close the overview
        // itself at the end of the animation (overview.js: a failed grab hides it), too quickly for a
        // look to see it open: the end of the startup is what is waited for.
        if (!waitFor([&] { return displayManager_->sessionRegistered(); }, kStartLimit)) {
            throw std::runtime_error("gnome-shell did not finish its startup");
        }
        if (overviewActive() != false && !closeOverview(kStartLimit)) {
            throw std::runtime_error("gnome-shell kept its overview open");
        }
    }
    ~GnomeShellTestSession() {
        shell_.terminate(std::chrono::milliseconds(5000));
        stopPipeWire();
    }

    pid_t compositorPid() const { return shell_.pid(); }

    // Opens or closes the overview, as the person at the computer does (the top bar shows in it).
    bool showOverview(bool shown) {
        return setOverviewActive(shown) && waitFor([&] { return overviewActive() == shown; }, std::chrono::seconds(15));
    }

    // Calls a method of the session's screen saver (org.gnome.ScreenSaver at /org/gnome/ScreenSaver,
    // gnome-shell-dbus-interfaces.gresource: org.gnome.ScreenSaver.xml), starting its service when
    // it is not running yet, as a GNOME session does: "Lock", or "SetActive" with `active`.
    bool screenSaver(const char* method, std::optional<bool> active = std::nullopt) {
        GDBusConnection* connection = openSessionBus();
        if (!connection) return false;
        GVariant* reply = g_dbus_connection_call_sync(connection, "org.gnome.ScreenSaver", "/org/gnome/ScreenSaver",
                                                      "org.gnome.ScreenSaver", method,
                                                      active ? g_variant_new("(b)", *active ? TRUE : FALSE) : nullptr,
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, nullptr);
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
        if (!reply) return false;
        g_variant_unref(reply);
        return true;
    }

    // The compositor's idle time in ms (org.gnome.Mutter.IdleMonitor, GetIdletime () -> t on
    // /org/gnome/Mutter/IdleMonitor/Core); none when it does not answer.
    std::optional<std::uint64_t> idleTime() {
        GVariant* reply =
            callSessionBusOnce("org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                               "org.gnome.Mutter.IdleMonitor", "GetIdletime", nullptr, G_VARIANT_TYPE("(t)"), 5000);
        if (!reply) return std::nullopt;
        guint64 idle = 0;
        g_variant_get(reply, "(t)", &idle);
        g_variant_unref(reply);
        return idle;
    }

    // The value of the JavaScript expression `code` in the shell, as JSON (org.gnome.Shell.Eval (s) ->
    // (bs), gnome-shell-dbus-interfaces.gresource: org.gnome.Shell.xml; answered only in the unsafe
    // mode the session's own extension turns on). None when the shell did not run it or it threw.
    std::optional<std::string> eval(const std::string& code) {
        GVariant* reply = callSessionBusOnce("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "Eval",
                                             g_variant_new("(s)", code.c_str()), G_VARIANT_TYPE("(bs)"), 10000);
        if (!reply) return std::nullopt;
        gboolean ran = FALSE;
        const gchar* value = nullptr;
        g_variant_get(reply, "(b&s)", &ran, &value);
        std::optional<std::string> result;
        if (ran) result = value;
        g_variant_unref(reply);
        return result;
    }

    static constexpr const char* kEvalExtension = "eval@tests.tovrelin.dev";

private:
    // The machine's settings schemas, and with `extensions` the defaults that enable them (and the
    // session's own) in a folder of links beside them: a schema override is read from the folder
    // that is compiled.
    std::string schemaSources(const std::vector<std::string>& extensions) {
        if (extensions.empty()) return "/usr/share/glib-2.0/schemas";
        const auto folder = std::filesystem::path(runtime_) / "gnome-shell-schema-sources";
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        for (const auto& entry : std::filesystem::directory_iterator("/usr/share/glib-2.0/schemas")) {
            if (entry.path().extension() == ".xml" || entry.path().extension() == ".override")
                std::filesystem::create_symlink(entry.path(), folder / entry.path().filename());
        }
        std::string list;
        for (const auto& uuid : extensions) {
            if (uuid != kEvalExtension) list += "'" + uuid + "', ";
        }
        std::ofstream(folder / "zz-tovrelin-tests.gschema.override")
            << "[org.gnome.shell]\nenabled-extensions=[" << list << "'" << kEvalExtension << "']\n";
        return folder.string();
    }

    // An extension of the session's user that puts the shell in its unsafe mode (main.js: the
    // context's "unsafe-mode" property, which Eval checks), in the user's extensions folder
    // ($XDG_DATA_HOME/gnome-shell/extensions/<uuid>: metadata.json and extension.js with init,
    // enable and disable, as extensionSystem.js loads one).
    static void installEvalExtension(const SpawnOptions& shell) {
        std::string dataHome;
        for (const auto& [name, value] : shell.environment) {
            if (name == "XDG_DATA_HOME") dataHome = value;
        }
        const auto folder = std::filesystem::path(dataHome) / "gnome-shell" / "extensions" / kEvalExtension;
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "metadata.json")
            << R"({"uuid": ")" << kEvalExtension
            << R"(", "name": "Test access", "description": "Lets a test read the shell's state", "shell-version": ["43"]})";
        std::ofstream(folder / "extension.js") << "function init() {}\n"
                                                  "function enable() { global.context.unsafe_mode = true; }\n"
                                                  "function disable() { global.context.unsafe_mode = false; }\n";
    }

    // Asked while its startup animation still runs, the shell can be left visible with the overview
    // marked hidden, and then ignores every later "hide" (overview.js: hide() returns unless shown):
    // a "show" first makes the next "hide" count.
    bool closeOverview(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (setOverviewActive(false) &&
                waitFor([&] { return overviewActive() == false; }, std::chrono::seconds(15))) {
                return true;
            }
            setOverviewActive(true);
            waitFor([&] { return overviewActive() == true; }, std::chrono::seconds(15));
        }
        return false;
    }
    bool setOverviewActive(bool active) {
        GVariant* reply = callSessionBusOnce(
            "org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Set",
            g_variant_new("(ssv)", "org.gnome.Shell", "OverviewActive", g_variant_new_boolean(active ? TRUE : FALSE)),
            nullptr, 5000);
        if (!reply) return false;
        g_variant_unref(reply);
        return true;
    }
    std::optional<bool> overviewActive() {
        GVariant* reply =
            callSessionBusOnce("org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.gnome.Shell", "OverviewActive"), G_VARIANT_TYPE("(v)"), 5000);
        if (!reply) return std::nullopt;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        std::optional<bool> active;
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) active = g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(reply);
        return active;
    }

    // The services the session bus may start: GNOME Shell's screen saver, in the form its package
    // installs it (/usr/share/dbus-1/services/org.gnome.ScreenSaver.service).
    static std::filesystem::path serviceFolder() {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (!runtime || !*runtime) throw std::runtime_error("the test program has no runtime folder");
        const auto folder = std::filesystem::path(runtime) / "gnome-shell-services";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "org.gnome.ScreenSaver.service")
            << "[D-BUS Service]\nName=org.gnome.ScreenSaver\nExec=/usr/bin/gjs "
               "/usr/share/gnome-shell/org.gnome.ScreenSaver\n";
        return folder;
    }

    tovrelin::testing::PrivateSessionBus systemBus_;
    std::optional<DisplayManagerStandIn> displayManager_;
    ChildProcess shell_;
};

// A keyboard for the headless shell, which has none: a remote-desktop session of mutter's own
// interface (org.gnome.Mutter.RemoteDesktop.xml: CreateSession () -> (o) on
// /org/gnome/Mutter/RemoteDesktop; org.gnome.Mutter.RemoteDesktop.Session.Start () on the session),
// whose virtual devices give the seat a keyboard, so that a window hears whether it has the focus.
// The session lasts as long as the connection that made it.
class VirtualKeyboard {
public:
    VirtualKeyboard() {
        connection_ = openSessionBus();
        if (!connection_) throw std::runtime_error("no session bus");
        GVariant* created = g_dbus_connection_call_sync(
            connection_, "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
            "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
            10000, nullptr, nullptr);
        if (!created) throw std::runtime_error("no remote-desktop session");
        const gchar* path = nullptr;
        g_variant_get(created, "(&o)", &path);
        GVariant* started = g_dbus_connection_call_sync(connection_, "org.gnome.Mutter.RemoteDesktop", path,
                                                        "org.gnome.Mutter.RemoteDesktop.Session", "Start", nullptr,
                                                        nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        if (!started) {
            g_variant_unref(created);
            throw std::runtime_error("the remote-desktop session did not start");
        }
        g_variant_unref(started);
        // A Shift press and release (NotifyKeyboardKeysym (ub)): the seat's keyboard is in use.
        for (const bool pressed : {true, false}) {
            GVariant* sent = g_dbus_connection_call_sync(
                connection_, "org.gnome.Mutter.RemoteDesktop", path, "org.gnome.Mutter.RemoteDesktop.Session",
                "NotifyKeyboardKeysym", g_variant_new("(ub)", 0xffe1u, pressed ? TRUE : FALSE), nullptr,
                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
            if (sent) g_variant_unref(sent);
        }
        g_variant_unref(created);
    }
    ~VirtualKeyboard() {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    VirtualKeyboard(const VirtualKeyboard&) = delete;
    VirtualKeyboard& operator=(const VirtualKeyboard&) = delete;

private:
    GDBusConnection* connection_ = nullptr;
};

}  // namespace tovrelin::desktop::testing
