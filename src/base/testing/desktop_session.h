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
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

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
// clang-format off
inline constexpr const char* kInheritedSessionVariables[] = {
    "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "DBUS_STARTER_ADDRESS",
    "DBUS_STARTER_BUS_TYPE", "SESSION_MANAGER", "DESKTOP_SESSION", "XDG_SESSION_ID", "XDG_SESSION_TYPE",
    "XDG_SESSION_CLASS", "XDG_SESSION_DESKTOP", "XDG_CURRENT_DESKTOP", "XDG_SEAT", "XDG_VTNR",
    "QT_QPA_PLATFORM", "QT_QPA_PLATFORMTHEME", "QT_STYLE_OVERRIDE", "PULSE_SERVER", "PULSE_RUNTIME_PATH",
    "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
};
// clang-format on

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
        } folders[] = {{"XDG_RUNTIME_DIR", "runtime"},
                       {"XDG_CONFIG_HOME", "config"},
                       {"XDG_DATA_HOME", "data"},
                       {"XDG_CACHE_HOME", "cache"},
                       {"XDG_STATE_HOME", "state"}};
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

// The configuration of a test's bus: the session bus's own (policy and limits as
// /usr/share/dbus-1/session.conf has them), but with no service folder of the machine's. A bus
// that read the installed service files would start whatever the machine has for a name a client
// asks for (GNOME Shell's screen saver, a keyring, a portal), so what is installed would decide
// results; such a bus starts only what the test put in `serviceFolders`.
// `alsoAllowed`: users besides the bus's owner who may connect (the test itself, as root, beside a
// program it runs as the test user).
inline std::string sessionBusConfig(const std::string& listen,
                                    const std::vector<std::filesystem::path>& serviceFolders = {},
                                    const std::vector<std::string>& alsoAllowed = {}) {
    std::string config =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <keep_umask/>\n"
        "  <listen>" +
        listen +
        "</listen>\n"
        "  <auth>EXTERNAL</auth>\n";
    for (const auto& folder : serviceFolders) config += "  <servicedir>" + folder.string() + "</servicedir>\n";
    config += "  <policy context=\"default\">\n";
    for (const auto& user : alsoAllowed) config += "    <allow user=\"" + user + "\"/>\n";
    config +=
        "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
        "    <allow eavesdrop=\"true\"/>\n"
        "    <allow own=\"*\"/>\n"
        "  </policy>\n"
        "  <limit name=\"max_incoming_bytes\">1000000000</limit>\n"
        "  <limit name=\"max_outgoing_bytes\">1000000000</limit>\n"
        "  <limit name=\"max_message_size\">1000000000</limit>\n"
        "  <limit name=\"service_start_timeout\">120000</limit>\n"
        "  <limit name=\"auth_timeout\">240000</limit>\n"
        "  <limit name=\"max_completed_connections\">100000</limit>\n"
        "  <limit name=\"max_incomplete_connections\">10000</limit>\n"
        "  <limit name=\"max_connections_per_user\">100000</limit>\n"
        "  <limit name=\"max_match_rules_per_connection\">50000</limit>\n"
        "  <limit name=\"max_replies_per_connection\">50000</limit>\n"
        "</busconfig>\n";
    return config;
}

// A session bus of the test's own (dbus-daemon, ended with the object), on the address given or
// on one the daemon picks, with the configuration above. A session bus takes connections from its
// owner only: a bus for a program that the test runs as another user is started as that user.
class PrivateSessionBus {
public:
    // `serviceFolders`: the folders of the services (`.service` files) the test provides; the
    // bus starts nothing else.
    explicit PrivateSessionBus(const std::string& listen = {}, std::optional<ProcessCredentials> owner = {},
                               std::vector<std::filesystem::path> serviceFolders = {},
                               const std::vector<std::string>& alsoAllowed = {}) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/tovrelin-bus-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp for the test bus");
        folder_ = pattern;
        // Read by a bus that runs as the test user too; it holds nothing secret.
        ::chmod(folder_.c_str(), 0755);
        const auto config = folder_ / "bus.conf";
        {
            std::ofstream out(config);
            out << sessionBusConfig(listen.empty() ? "unix:tmpdir=/tmp" : listen, serviceFolders, alsoAllowed);
            if (!out) throw std::runtime_error("cannot write the test bus's configuration");
        }
        ::chmod(config.c_str(), 0644);
        SpawnOptions options;
        options.credentials = owner;
        options.executable = "/usr/bin/dbus-daemon";
        options.arguments = {"--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address=3"};
        address_ = detail::spawnAndReadDescriptor3(options, process_, std::chrono::seconds(10));
        if (address_.empty()) throw std::runtime_error("dbus-daemon did not start");
    }
    ~PrivateSessionBus() {
        process_.terminate(std::chrono::milliseconds(2000));
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    const std::string& address() const { return address_; }
    pid_t pid() const { return process_.pid(); }

private:
    std::filesystem::path folder_;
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
        options.arguments = {
            "-displayfd", "3",   "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
            "-nolisten",  "tcp", "-noreset"};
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
