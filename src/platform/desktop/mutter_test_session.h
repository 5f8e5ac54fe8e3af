/*
 * Brings up the servers in the order they depend on one another, so that a constructed object has
 * a compositor whose names are already on the bus. The constructor points the process's own
 * environment at the private bus, then launches each child through start and optionsFor and polls
 * with waitFor before going on. startXwayland is an optional later step that joins the running
 * compositor by its Wayland name. The destructor stops the children and then restores the bus
 * address.
 */
#pragma once
// A GNOME Wayland desktop of the test's own: a private session bus, PipeWire with WirePlumber
// and a headless mutter with one virtual monitor, all in the test program's private runtime
// folder, ended (by pid) with the object. The session bus address is set for the object's life.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/process.h"
#include "base/testing/desktop_session.h"
#include "platform/desktop/desktop_backend.h"
#include "platform/desktop/mutter_remote_desktop.h"

namespace tovrelin::desktop::testing {

class MutterTestSession {
public:
    explicit MutterTestSession(int width = 1280, int height = 800) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (!runtime || !*runtime) throw std::runtime_error("the test program has no runtime folder");
        runtime_ = runtime;
        // Kept before the overwrite below; it stays nullopt when the variable was unset, which the
        // destructor tells apart from an empty value.
        if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) oldBus_ = old;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
        // The process id keeps the socket names of test programs running at once apart.
        waylandName_ = "tovrelin-wayland-" + std::to_string(::getpid());

        pipewire_ = start("/usr/bin/pipewire", {});
        // The socket file shows that PipeWire can be reached; WirePlumber and mutter are its
        // clients, so they start only after it exists.
        if (!waitFor([&] { return std::filesystem::exists(std::filesystem::path(runtime_) / "pipewire-0"); })) {
            throw std::runtime_error("pipewire did not start");
        }
        wireplumber_ = start("/usr/bin/wireplumber", {});
        // The default size gives the monitor argument "1280x800".
        mutter_ = start("/usr/bin/mutter", {"--headless", "--virtual-monitor", std::to_string(width) + "x" + std::to_string(height),
                                            "--wayland", "--no-x11", "--wayland-display=" + waylandName_});
        // Both names are awaited, since a sharing needs the screen cast as well as the remote
        // desktop.
        if (!waitFor([] { return sessionBusHasName(kMutterScreenCastName) && sessionBusHasName(kMutterRemoteDesktopName); })) {
            throw std::runtime_error("mutter did not start");
        }
    }
    // Clients end before the servers they use, the reverse of the start order. Without a
    // startXwayland call, xwayland_ is still a default ChildProcess here.
    ~MutterTestSession() {
        xwayland_.terminate(std::chrono::milliseconds(2000));
        mutter_.terminate(std::chrono::milliseconds(3000));
        wireplumber_.terminate(std::chrono::milliseconds(2000));
        pipewire_.terminate(std::chrono::milliseconds(2000));
        if (oldBus_) {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", oldBus_->c_str(), 1);
        } else {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
    }
    MutterTestSession(const MutterTestSession&) = delete;
    MutterTestSession& operator=(const MutterTestSession&) = delete;

    const std::string& waylandDisplay() const { return waylandName_; }
    const std::string& busAddress() const { return bus_.address(); }

    // An Xwayland of this compositor, as a Wayland session runs for its X clients; its display name.
    std::string startXwayland() {
        // With -displayfd Xwayland picks a free display itself and writes its number to descriptor
        // 3, so a "1" read there returns ":1".
        auto options = optionsFor("/usr/bin/Xwayland", {"-displayfd", "3", "-nolisten", "tcp"});
        options.environment.emplace_back("WAYLAND_DISPLAY", waylandName_);
        const std::string number =
            tovrelin::testing::detail::spawnAndReadDescriptor3(options, xwayland_, std::chrono::seconds(20));
        if (number.empty()) throw std::runtime_error("Xwayland did not say its display");
        return ":" + number;
    }

private:
    ChildProcess start(const std::string& executable, std::vector<std::string> arguments) {
        return ChildProcess::spawn(optionsFor(executable, std::move(arguments)));
    }

    // Each program gets a home named after its file: /usr/bin/mutter uses "mutter" under the
    // runtime folder. The memory settings backend keeps the user's stored desktop settings out of
    // the run.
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

    // Polls every 50 ms and gives up with false after about 30 seconds; `ready` must be cheap to
    // repeat.
    template <typename Ready>
    static bool waitFor(Ready ready) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (ready()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Declared first, so the bus exists before the constructor's body asks for its address and is
    // destroyed after the child processes.
    tovrelin::testing::PrivateSessionBus bus_;
    std::string runtime_;
    std::optional<std::string> oldBus_;
    std::string waylandName_;
    ChildProcess pipewire_;
    ChildProcess wireplumber_;
    ChildProcess mutter_;
    ChildProcess xwayland_;
};

}  // namespace tovrelin::desktop::testing
