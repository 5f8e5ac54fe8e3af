#pragma once
// A wlroots desktop of the test's own, shared through the desktop portal: a headless sway whose
// one output shows a solid background colour, PipeWire with WirePlumber, the portal's permission
// store, xdg-desktop-portal-wlr told to pick the output without asking, and xdg-desktop-portal, all
// on a private bus that starts nothing by itself. Sway refuses to run as root: a root test runs it
// as the throw-away test user, in a runtime folder that user owns. Everything ends (by pid) with
// the object.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/desktop/portal_screen_cast.h"
#include "platform/desktop/testing/mutter_test_session.h"
#include "platform/desktop/testing/portal_backend_double.h"

namespace tovrelin::desktop::testing {

inline constexpr const char* kPermissionStoreName = "org.freedesktop.impl.portal.PermissionStore";
inline constexpr const char* kWlrPortalName = "org.freedesktop.impl.portal.desktop.wlr";

// Whether the portal can stream here: xdg-desktop-portal-wlr needs a render node (hasRenderNode).
inline bool portalCanStream() { return hasRenderNode(); }

// Which backend the portal uses: sway's own, or the stand-in (portal_backend_double.h) whose
// monitor is a PipeWire source painted in the background colour.
// The stand-in may offer remote desktop too, as KDE's backend does.
enum class PortalBackend { wlroots, testDouble, testDoubleWithRemoteDesktop };

class PortalTestSession : public WaylandTestDesktop {
public:
    // `background`: the output's colour as sway's "output … bg" takes it ("#3366cc").
    PortalTestSession(int width, int height, const std::string& background,
                      PortalBackend backend = PortalBackend::wlroots)
        : WaylandTestDesktop("sway") {
        startPipeWire();
        startSway(width, height, background);
        const std::string backendName = backend == PortalBackend::wlroots ? kWlrPortalName : kDoubleBackendName;
        // The store keeps the screen casts' restore data; the portal finds it at its start.
        store_ = start("/usr/libexec/xdg-permission-store", {"--replace"});
        if (!waitFor([] { return sessionBusHasName(kPermissionStoreName); })) {
            throw std::runtime_error("xdg-permission-store did not start");
        }
        if (backend == PortalBackend::wlroots) {
            // xdg-desktop-portal-wlr's configuration (its man page): no chooser, the named output.
            auto wlr = optionsFor("/usr/libexec/xdg-desktop-portal-wlr", {});
            const auto config =
                std::filesystem::path(runtime_) / "xdg-desktop-portal-wlr" / "config" / "xdg-desktop-portal-wlr";
            std::filesystem::create_directories(config);
            std::ofstream(config / "config") << "[screencast]\nchooser_type=none\noutput_name=HEADLESS-1\n";
            wlr.environment.emplace_back("WAYLAND_DISPLAY", waylandName_);
            wlr.environment.emplace_back("XDG_CURRENT_DESKTOP", "sway");
            wlr_ = ChildProcess::spawn(wlr);
            if (!waitFor([] { return sessionBusHasName(kWlrPortalName); })) {
                throw std::runtime_error("xdg-desktop-portal-wlr did not start");
            }
        } else {
            const auto colour = std::stoul(background.substr(1), nullptr, 16);
            source_.emplace(width, height, colour & 0xff, (colour >> 8) & 0xff, (colour >> 16) & 0xff);
            double_.emplace(source_->node(), width, height, backend == PortalBackend::testDoubleWithRemoteDesktop);
        }
        // The portal picks its backend from the .portal files in XDG_DESKTOP_PORTAL_DIR whose
        // UseIn names the desktop; ours lists only the chosen backend, in the form its package installs.
        const auto portals = std::filesystem::path(runtime_) / "portals";
        std::filesystem::create_directories(portals);
        std::ofstream(portals / "backend.portal")
            << "[portal]\nDBusName=" << backendName << "\nInterfaces=org.freedesktop.impl.portal.ScreenCast;"
            << (backend == PortalBackend::testDoubleWithRemoteDesktop ? "org.freedesktop.impl.portal.RemoteDesktop;"
                                                                      : "")
            << "\nUseIn=wlroots;sway;\n";
        auto portal = optionsFor("/usr/libexec/xdg-desktop-portal", {"--replace"});
        portal.environment.emplace_back("WAYLAND_DISPLAY", waylandName_);
        portal.environment.emplace_back("XDG_CURRENT_DESKTOP", "sway");
        portal.environment.emplace_back("XDG_DESKTOP_PORTAL_DIR", portals.string());
        portal_ = ChildProcess::spawn(portal);
        if (!waitFor([] { return probePortal().screenCast; }))
            throw std::runtime_error("xdg-desktop-portal did not start");
    }
    // The stand-in backend, with PortalBackend::testDouble*, and its monitor's PipeWire node.
    ScreenCastBackendDouble& backendDouble() { return *double_; }
    std::uint32_t sourceNode() { return source_->node(); }

    // Runs a sway command through its IPC socket (swaymsg(1)): "create_output" adds a headless
    // output. True when sway carried it out.
    bool swaymsg(std::vector<std::string> command) {
        std::string socket;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(swayFolder_, error)) {
            if (entry.path().filename().string().rfind("sway-ipc.", 0) == 0) socket = entry.path().string();
        }
        if (socket.empty()) return false;
        SpawnOptions options;
        options.executable = "/usr/bin/swaymsg";
        options.arguments = {"-s", socket};
        options.arguments.insert(options.arguments.end(), command.begin(), command.end());
        options.environment = {{"PATH", "/usr/bin:/bin"}};
        auto process = ChildProcess::spawn(options);
        if (!process.wait(std::chrono::seconds(10))) return false;
        const auto result = process.result();
        return result && result->exited && result->exitCode == 0;
    }

    ~PortalTestSession() {
        portal_.terminate(std::chrono::milliseconds(2000));
        double_.reset();
        source_.reset();
        wlr_.terminate(std::chrono::milliseconds(2000));
        store_.terminate(std::chrono::milliseconds(2000));
        sway_.terminate(std::chrono::milliseconds(3000));
        stopPipeWire();
        std::error_code ignored;
        if (!swayFolder_.empty()) std::filesystem::remove_all(swayFolder_, ignored);
    }

private:
    void startSway(int width, int height, const std::string& background) {
        std::optional<ProcessCredentials> user;
        if (::geteuid() == 0) {
            const passwd* entry = ::getpwnam("tovrelin-test");
            if (!entry) throw std::runtime_error("no test user: run scripts/test-setup");
            user = ProcessCredentials{entry->pw_uid, entry->pw_gid};
        }
        char folder[] = "/tmp/tovrelin-sway-XXXXXX";
        if (!::mkdtemp(folder)) throw std::runtime_error("no folder for sway");
        swayFolder_ = folder;
        std::ofstream(swayFolder_ + "/config") << "xwayland disable\n"
                                               << "output HEADLESS-1 resolution " << width << "x" << height
                                               << " position 0 0 bg " << background << " solid_color\n";
        if (user && (::chown(folder, user->uid, user->gid) != 0 ||
                     ::chown((swayFolder_ + "/config").c_str(), user->uid, user->gid) != 0)) {
            throw std::runtime_error("cannot give the sway folder to the test user");
        }
        SpawnOptions options;
        options.executable = "/usr/bin/sway";
        options.arguments = {"--config", swayFolder_ + "/config"};
        options.credentials = user;
        options.environment = {
            {"XDG_RUNTIME_DIR", swayFolder_}, {"HOME", swayFolder_},        {"XDG_CONFIG_HOME", swayFolder_},
            {"PATH", "/usr/bin:/bin"},        {"WLR_BACKENDS", "headless"}, {"WLR_LIBINPUT_NO_DEVICES", "1"},
        };
        sway_ = ChildProcess::spawn(options);
        // A private runtime folder: sway's socket is its first, wayland-1. Clients reach it by path.
        waylandName_ = swayFolder_ + "/wayland-1";
        if (!waitFor([&] { return std::filesystem::exists(waylandName_); }))
            throw std::runtime_error("sway did not start");
    }

    std::optional<SolidColourNode> source_;
    std::optional<ScreenCastBackendDouble> double_;
    std::string swayFolder_;
    ChildProcess sway_;
    ChildProcess store_;
    ChildProcess wlr_;
    ChildProcess portal_;
};

}  // namespace tovrelin::desktop::testing
