#pragma once
// The desktop session a test program runs in. Nothing of the machine's own session (its display,
// its session bus, its XDG folders) may decide a result: every test program starts with those
// variables scrubbed and pointed at private folders (test_main.cpp), and a test that starts Qt, an
// X server or talks D-Bus asks here for its own session bus and, where it draws, its own X server.
// Both live for the whole program, as a desktop session outlives its applications.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/process.h"

namespace tovrelin::testing {

namespace detail {

// Reads what a child writes on the pipe until the end of its first line.
inline std::string readFirstLine(int fd, std::chrono::seconds limit) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd pending{fd, POLLIN, 0};
        if (::poll(&pending, 1, 200) <= 0) continue;
        char c = 0;
        if (::read(fd, &c, 1) != 1 || c == '\n') break;
        line.push_back(c);
    }
    return line;
}

// Starts a program that tells something (its display, its bus address) on descriptor 3.
inline std::string spawnAndReadDescriptor3(SpawnOptions options, ChildProcess& child, std::chrono::seconds limit) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    options.descriptors = {{3, fds[1]}};
    try {
        child = ChildProcess::spawn(options);
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw;
    }
    ::close(fds[1]);
    std::string line = readFirstLine(fds[0], limit);
    ::close(fds[0]);
    return line;
}

}  // namespace detail

// Session variables a desktop sets. Tests never inherit them.
inline constexpr const char* kInheritedSessionVariables[] = {
    "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "DBUS_STARTER_ADDRESS",
    "DBUS_STARTER_BUS_TYPE", "SESSION_MANAGER", "DESKTOP_SESSION", "XDG_SESSION_ID", "XDG_SESSION_TYPE",
    "XDG_SESSION_CLASS", "XDG_SESSION_DESKTOP", "XDG_CURRENT_DESKTOP", "XDG_SEAT", "XDG_VTNR",
    "QT_QPA_PLATFORM", "QT_QPA_PLATFORMTHEME", "QT_STYLE_OVERRIDE", "PULSE_SERVER", "PULSE_RUNTIME_PATH",
    "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
};

// The program's private folders: XDG_RUNTIME_DIR and the XDG_*_HOME folders point into one fresh
// folder (mode 0700), removed when the program ends; the system bus address points at no bus.
class SessionFolders {
public:
    SessionFolders() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/tovrelin-session-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp for the test session");
        root_ = pattern;
        owner_ = ::getpid();
        for (const char* name : kInheritedSessionVariables) ::unsetenv(name);
        const struct {
            const char* variable;
            const char* folder;
        } folders[] = {{"XDG_RUNTIME_DIR", "runtime"}, {"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"},
                       {"XDG_CACHE_HOME", "cache"},    {"XDG_STATE_HOME", "state"}};
        for (const auto& entry : folders) {
            const auto path = root_ / entry.folder;
            ::mkdir(path.c_str(), 0700);
            ::setenv(entry.variable, path.c_str(), 1);
        }
        // Nor on the machine's system bus (logind's lock state): a test that needs one starts its own.
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (root_ / "no-system-bus").string()).c_str(), 1);
    }
    ~SessionFolders() {
        // A forked child that exits normally must not take the parent's folders with it.
        if (::getpid() != owner_) return;
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    SessionFolders(const SessionFolders&) = delete;
    SessionFolders& operator=(const SessionFolders&) = delete;

private:
    std::filesystem::path root_;
    pid_t owner_ = -1;
};

// A session bus of the test's own (dbus-daemon, ended with the object), on the address given or
// on one the daemon picks. A session bus takes connections from its owner only: a bus for a program
// that the test runs as another user is started as that user.
class PrivateSessionBus {
public:
    // `configFile`: the bus's own configuration instead of the session bus's (which starts any
    // service installed on the machine when a client names it).
    explicit PrivateSessionBus(const std::string& listen = {}, std::optional<ProcessCredentials> owner = {},
                               const std::string& configFile = {}) {
        SpawnOptions options;
        options.credentials = owner;
        options.executable = "/usr/bin/dbus-daemon";
        options.arguments = {configFile.empty() ? std::string("--session") : "--config-file=" + configFile, "--nofork",
                             "--nopidfile", "--print-address=3"};
        if (!listen.empty()) options.arguments.push_back("--address=" + listen);
        address_ = detail::spawnAndReadDescriptor3(options, process_, std::chrono::seconds(10));
        if (address_.empty()) throw std::runtime_error("dbus-daemon did not start");
    }
    ~PrivateSessionBus() { process_.terminate(std::chrono::milliseconds(2000)); }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    const std::string& address() const { return address_; }
    pid_t pid() const { return process_.pid(); }

private:
    ChildProcess process_;
    std::string address_;
};

// The program's own session bus, started on first use and set as DBUS_SESSION_BUS_ADDRESS. Every
// test that starts Qt, an X server or talks D-Bus calls this first: a client that finds no bus takes
// error paths (and, in libdbus, leaks) that a real desktop never shows.
inline const PrivateSessionBus& privateSessionBus() {
    // Ended at exit, after the tests, so that nothing still connected sees the bus vanish mid-test.
    static const PrivateSessionBus bus;
    static const bool exported = ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1) == 0;
    (void)exported;
    return bus;
}

// A private Xvfb started with -displayfd, so parallel tests never pick the same display number.
class XvfbServer {
public:
    XvfbServer() : XvfbServer(1440, 900) {}
    XvfbServer(int width, int height) {
        privateSessionBus();
        SpawnOptions options;
        options.executable = "/usr/bin/Xvfb";
        options.arguments = {"-displayfd", "3", "-screen", "0",
                             std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp", "-noreset"};
        const std::string number = detail::spawnAndReadDescriptor3(options, server_, std::chrono::seconds(20));
        if (number.empty()) throw std::runtime_error("Xvfb did not say its display");
        name_ = ":" + number;
    }
    ~XvfbServer() { server_.terminate(std::chrono::milliseconds(2000)); }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    const std::string& name() const { return name_; }
    pid_t pid() const { return server_.pid(); }

private:
    ChildProcess server_;
    std::string name_;
};

// The program's own X server (and its session bus), started on first use and set as DISPLAY.
inline const XvfbServer& privateDisplay(int width = 1440, int height = 900) {
    static const XvfbServer server(width, height);
    static const bool exported = ::setenv("DISPLAY", server.name().c_str(), 1) == 0;
    (void)exported;
    return server;
}

}  // namespace tovrelin::testing
