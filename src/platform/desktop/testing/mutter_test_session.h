#pragma once
// Wayland desktops of the test's own, each on a private session bus and in the test program's
// private runtime folder, ended (by pid) with the object; the session bus address is set for the
// object's life. GNOME's: PipeWire with WirePlumber and a headless mutter with one virtual monitor.
// Another compositor's: a headless weston, which offers none of GNOME's services.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/testing/desktop_session.h"
#include "platform/desktop/desktop_session.h"
#include "platform/desktop/mutter_remote_desktop.h"
#include "platform/desktop/session_bus.h"

namespace tovrelin::desktop::testing {

// The sessions the compositor keeps now under one of its services' Session path: each is an object
// there (mutter's org.gnome.Mutter.RemoteDesktop.xml and org.gnome.Mutter.ScreenCast.xml:
// CreateSession returns it, and it goes when the session closes), read as the child nodes
// org.freedesktop.DBus.Introspectable.Introspect lists. A path that does not answer has none.
inline std::vector<std::string> compositorSessionPaths(const char* name, const std::string& path) {
    std::vector<std::string> paths;
    GVariant* reply = callSessionBusOnce(name, path.c_str(), "org.freedesktop.DBus.Introspectable", "Introspect",
                                         nullptr, G_VARIANT_TYPE("(s)"), 5000);
    if (!reply) return paths;
    const gchar* xml = nullptr;
    g_variant_get(reply, "(&s)", &xml);
    const std::string_view opening = "<node name=\"";
    for (std::string_view text(xml); text.find(opening) != std::string_view::npos;) {
        text.remove_prefix(text.find(opening) + opening.size());
        paths.push_back(path + "/" + std::string(text.substr(0, text.find('"'))));
    }
    g_variant_unref(reply);
    return paths;
}

// The remote-desktop sessions (by their objects' paths), and all sessions, screen casts included.
inline std::vector<std::string> remoteDesktopSessions() {
    return compositorSessionPaths("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop/Session");
}
inline std::size_t compositorSessions() {
    return remoteDesktopSessions().size() +
           compositorSessionPaths("org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast/Session").size();
}

// How long a compositor session of ours may outlast its last use before a user would call it
// broken (a busy machine included). How soon it really goes is measured by
// bench/platform_desktop_session_bench, not bounded here.
inline constexpr auto kSessionGoneBound = std::chrono::seconds(5);

// What both desktops share: their bus, their Wayland display, their programs and an Xwayland.
class WaylandTestDesktop {
public:
    WaylandTestDesktop(const WaylandTestDesktop&) = delete;
    WaylandTestDesktop& operator=(const WaylandTestDesktop&) = delete;

    const std::string& waylandDisplay() const { return waylandName_; }
    const std::string& busAddress() const { return bus_.address(); }

    // An Xwayland of this compositor, as a Wayland session runs for its X clients; its display name.
    // It keeps running between clients: a server that resets when the last one leaves refuses the
    // next for a moment.
    std::string startXwayland() {
        auto options = optionsFor("/usr/bin/Xwayland", {"-displayfd", "3", "-nolisten", "tcp", "-noreset"});
        options.environment.emplace_back("WAYLAND_DISPLAY", waylandName_);
        const std::string number =
            tovrelin::testing::detail::spawnAndReadDescriptor3(options, xwayland_, std::chrono::seconds(20));
        if (number.empty()) throw std::runtime_error("Xwayland did not say its display");
        return ":" + number;
    }

protected:
    // `serviceFolders`: the services the desktop's bus may start (none: it starts nothing).
    // `alsoAllowed`: users besides the test's who may use the bus (a program run as the test user).
    explicit WaylandTestDesktop(const std::string& compositor, std::vector<std::filesystem::path> serviceFolders = {},
                                const std::vector<std::string>& alsoAllowed = {})
        : bus_({}, {}, std::move(serviceFolders), alsoAllowed) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (!runtime || !*runtime) throw std::runtime_error("the test program has no runtime folder");
        runtime_ = runtime;
        // The program's own bus first: made later (by an Xvfb of the test's), it would take
        // DBUS_SESSION_BUS_ADDRESS over from this desktop's while the desktop runs.
        tovrelin::testing::privateSessionBus();
        if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) oldBus_ = old;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
        waylandName_ = "tovrelin-" + compositor + "-" + std::to_string(::getpid());
    }
    ~WaylandTestDesktop() {
        stopXwayland();
        if (oldBus_) {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", oldBus_->c_str(), 1);
        } else {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
    }

public:
    // The display of the compositor's own Xwayland (for a compositor started with one), and the
    // authority file its clients need (XAUTHORITY).
    const std::string& xDisplay() const { return xDisplay_; }
    const std::string& xAuthority() const { return xAuthority_; }

protected:
    // The display name on the command line of the Xwayland the compositor `compositor` started
    // ("… :N …"), and its authority file.
    std::string childXwaylandDisplay(pid_t compositor) {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            if (!std::getline(stat, line)) continue;
            const auto close = line.rfind(')');
            if (close == std::string::npos || line.find("(Xwayland)") == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 2));
            std::string state;
            pid_t parent = 0;
            rest >> state >> parent;
            if (parent != compositor) continue;
            std::ifstream cmdline(entry.path() / "cmdline");
            std::string argument, display;
            bool authNext = false;
            while (std::getline(cmdline, argument, '\0')) {
                if (authNext) xAuthority_ = argument;
                authNext = argument == "-auth";
                if (argument.size() > 1 && argument[0] == ':') display = argument;
            }
            return display;
        }
        return {};
    }

    // Before the compositor: Xwayland is one of its clients.
    void stopXwayland() { xwayland_.terminate(std::chrono::milliseconds(2000)); }

    // PipeWire and its session manager, which links a compositor's stream to its reader.
    void startPipeWire() {
        pipewire_ = start("/usr/bin/pipewire", {});
        if (!waitFor([&] { return std::filesystem::exists(std::filesystem::path(runtime_) / "pipewire-0"); })) {
            throw std::runtime_error("pipewire did not start");
        }
        // No bluetooth monitor: it needs logind's seat files under /run/systemd, which a machine
        // without a running systemd (a container, a CI root) lacks, and wireplumber then ends at
        // start, leaving no one to link the compositor's stream to its reader.
        const auto bluetooth =
            std::filesystem::path(runtime_) / "wireplumber" / "config" / "wireplumber" / "bluetooth.lua.d";
        std::filesystem::create_directories(bluetooth);
        std::ofstream(bluetooth / "80-no-bluetooth.lua") << "bluez_monitor.enabled = false\n";
        wireplumber_ = start("/usr/bin/wireplumber", {});
    }
    void stopPipeWire() {
        wireplumber_.terminate(std::chrono::milliseconds(2000));
        pipewire_.terminate(std::chrono::milliseconds(2000));
    }

    ChildProcess start(const std::string& executable, std::vector<std::string> arguments) {
        return ChildProcess::spawn(optionsFor(executable, std::move(arguments)));
    }

    SpawnOptions optionsFor(const std::string& executable, std::vector<std::string> arguments) {
        SpawnOptions options;
        options.executable = executable;
        options.arguments = std::move(arguments);
        const std::string folder = runtime_ + "/" + std::filesystem::path(executable).filename().string();
        std::filesystem::create_directories(folder);
        options.environment = {
            {"XDG_RUNTIME_DIR", runtime_},
            {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
            {"HOME", folder},
            {"XDG_CONFIG_HOME", folder + "/config"},
            {"XDG_DATA_HOME", folder + "/data"},
            {"XDG_STATE_HOME", folder + "/state"},
            {"XDG_CACHE_HOME", folder + "/cache"},
            {"PATH", "/usr/bin:/bin"},
            {"GSETTINGS_BACKEND", "memory"},
            {"PIPEWIRE_LOG_SYSTEMD", "false"},
        };
        return options;
    }

    template <typename Ready>
    static bool waitFor(Ready ready, std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (ready()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    bool socketExists() const { return std::filesystem::exists(std::filesystem::path(runtime_) / waylandName_); }

    tovrelin::testing::PrivateSessionBus bus_;
    std::string runtime_;
    std::optional<std::string> oldBus_;
    std::string waylandName_;
    ChildProcess xwayland_;
    std::string xDisplay_;
    std::string xAuthority_;
    ChildProcess pipewire_;
    ChildProcess wireplumber_;
};

class MutterTestSession : public WaylandTestDesktop {
public:
    // With `ownXwayland` the compositor runs the Xwayland of its own that a GNOME session has
    // (rootless, with mutter as its window manager, so X windows sit in the compositor's layout).
    explicit MutterTestSession(int width = 1280, int height = 800, bool ownXwayland = false)
        : WaylandTestDesktop("wayland") {
        startPipeWire();
        std::vector<std::string> arguments = {"--headless", "--virtual-monitor",
                                              std::to_string(width) + "x" + std::to_string(height), "--wayland",
                                              "--wayland-display=" + waylandName_};
        if (!ownXwayland) arguments.push_back("--no-x11");
        mutter_ = start("/usr/bin/mutter", arguments);
        if (!waitFor([] {
                return sessionBusHasName(kMutterScreenCastName) && sessionBusHasName(kMutterRemoteDesktopName);
            })) {
            throw std::runtime_error("mutter did not start");
        }
        if (ownXwayland && !waitFor([&] { return !(xDisplay_ = childXwaylandDisplay(mutter_.pid())).empty(); })) {
            throw std::runtime_error("mutter started no Xwayland");
        }
    }
    pid_t compositorPid() const { return mutter_.pid(); }

    ~MutterTestSession() {
        stopXwayland();
        mutter_.terminate(std::chrono::milliseconds(3000));
        stopPipeWire();
    }

private:
    ChildProcess mutter_;
};

// A compositor that is not GNOME's: a Wayland session whose desktop Tovrelin cannot share yet.
class WestonTestSession : public WaylandTestDesktop {
public:
    WestonTestSession() : WaylandTestDesktop("weston") {
        weston_ = start("/usr/bin/weston",
                        {"--backend=headless-backend.so", "--socket=" + waylandName_, "--no-config", "--idle-time=0"});
        if (!waitFor([&] { return socketExists(); })) throw std::runtime_error("weston did not start");
    }
    ~WestonTestSession() {
        stopXwayland();
        weston_.terminate(std::chrono::milliseconds(2000));
    }

private:
    ChildProcess weston_;
};

}  // namespace tovrelin::desktop::testing
