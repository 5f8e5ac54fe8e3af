// The real application on a virtual X server with a tray host and a session bus, in a namespace
// LAN: it shows its tray icon and the first-run window, the QR it shows decodes to an invitation
// the device-side peer pairs with, the window walks its steps, and the tray icon opens the panel.

// First: GLib names a struct field after what Qt defines as a macro.
#include "app/testing/status_notifier_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <sqlite3.h>

#include "app/single_instance.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/process.h"
#include "app/testing/debian_package_testing.h"
#include "base/testing/desktop_session.h"
#include "base/testing/netns.h"
#include "base/testing/output_lines.h"
#include "base/testing/sanitizer_env.h"
#include "base/testing/scoped_env.h"
#include "pairing/pairing_invitation.h"
#include "pairing/testing/pairing_peer.h"
#include "platform/desktop/desktop_error.h"
#include "platform/desktop/x11_connection.h"
#include "platform/desktop/testing/x11_test_server.h"

// Last, and its short macro names taken back: they collide with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#undef None
#undef Bool
#undef Status
#undef Success

namespace tovrelin::app {
namespace {

using testing::NetnsLan;
using testing::runCommand;

const std::string kApp = TOVRELIN_BINARY_DIR "/Tovrelin.app/Contents/MacOS/Tovrelin";
using pairing::testing::kPairingPeer;
using pairing::testing::PairingPeer;
const std::string kViewer = TOVRELIN_BINARY_DIR "/tools/bin/screen_viewer";
constexpr const char* kUser = "tovrelin-test";

bool onPath(const std::string& program) { return runCommand({"sh", "-c", "command -v " + program}).exitCode == 0; }

// The application, its output read line by line.
class Reader : public tovrelin::testing::OutputLines {
public:
    Reader(const std::vector<std::string>& argv, const Environment& environment,
           std::optional<ProcessCredentials> credentials = std::nullopt)
        : OutputLines(options(argv, environment, credentials)) {}

    // Reads until a line containing `part`; the whole line, or nothing after `limit`.
    // The limit only bounds a hung start: a sanitizer build of the whole application starting
    // beside other tests on a busy machine has been seen to need more than 20 s.
    std::optional<std::string> until(const std::string& part,
                                     std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        return untilContaining(part, limit);
    }

private:
    static SpawnOptions options(const std::vector<std::string>& argv, const Environment& environment,
                                std::optional<ProcessCredentials> credentials) {
        SpawnOptions options;
        options.executable = argv[0];
        options.arguments.assign(argv.begin() + 1, argv.end());
        options.environment = environment;
        options.inheritEnvironment = true;
        options.credentials = credentials;
        return options;
    }
};

std::string locate(const std::string& program) {
    auto result = runCommand({"sh", "-c", "command -v " + program});
    std::string path = result.output;
    while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
    return path;
}

class X11AppTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for the namespace LAN";
        const passwd* user = ::getpwnam(kUser);
        ASSERT_NE(user, nullptr) << "no " << kUser << " (scripts/test-setup)";
        for (const char* program : {"Xvfb", "trayer", "xdotool", "zbarimg", "import", "dbus-daemon", "setpriv"}) {
            ASSERT_TRUE(onPath(program)) << program << " is not installed (scripts/deps)";
        }
        ASSERT_TRUE(std::filesystem::exists(kApp)) << kApp;
        ASSERT_TRUE(std::filesystem::exists(kPairingPeer)) << kPairingPeer;
        uid_ = user->pw_uid;
        gid_ = user->pw_gid;

        char pattern[] = "/tmp/tovrelin-x11-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        ::chmod(folder_.c_str(), 0755);
        home_ = folder_ + "/home";
        ::mkdir(home_.c_str(), 0700);
        ASSERT_EQ(::chown(home_.c_str(), uid_, gid_), 0);

        xserver_.emplace(1280, 900);
        display_ = xserver_->name();
        ::setenv("DISPLAY", display_.c_str(), 1);
        // The application runs as the test user: its runtime folder and session bus are that
        // user's, as on a desktop.
        runtime_ = folder_ + "/run";
        ::mkdir(runtime_.c_str(), 0700);
        ASSERT_EQ(::chown(runtime_.c_str(), uid_, gid_), 0);
        // The test itself may connect too, for the desktop services it stands in for.
        bus_.emplace("unix:path=" + runtime_ + "/bus", ProcessCredentials{uid_, gid_},
                     std::vector<std::filesystem::path>{}, std::vector<std::string>{"root"});
        busAddress_ = bus_->address();

        startTray();
        if (HasFatalFailure()) return;

        lan_.emplace();
        ASSERT_EQ(
            runCommand({"ip", "-n", lan_->host().ns, "route", "add", "default", "via", lan_->peer().address}).exitCode,
            0);
    }

    void TearDown() override {
        if (app_) app_->child().terminate();
        app_.reset();
        if (tray_.pid() > 0) tray_.terminate();
        if (windowManager_.pid() > 0) windowManager_.terminate();
        bus_.reset();
        xserver_.reset();
        lan_.reset();
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }

    void startTray(const std::string& tint = "0xdddddd") {
        SpawnOptions tray;
        tray.executable = locate("trayer");
        tray.arguments = {"--edge",        "top",  "--align", "right", "--widthtype", "request", "--height", "24",
                          "--transparent", "true", "--alpha", "0",     "--tint",      tint};  // opaque, in the tint
        tray.environment = {{"DISPLAY", display_}};
        const int trayLog = ::open((folder_ + "/trayer.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        tray.descriptors = {{1, trayLog}, {2, trayLog}};
        tray_ = ChildProcess::spawn(tray);
        ::close(trayLog);
        if (!waitForWindow("^panel$").has_value() || !trayManagerReady()) {
            std::ifstream in(folder_ + "/trayer.log");
            FAIL() << "the tray host did not show: " << std::string((std::istreambuf_iterator<char>(in)), {})
                   << " running=" << tray_.running();
        }
    }

    // A window manager with decorations, as a user's desktop has one; its settings from the test's
    // own folder.
    void startWindowManager() {
        ASSERT_TRUE(onPath("openbox")) << "openbox is not installed (scripts/deps)";
        SpawnOptions manager;
        manager.executable = locate("openbox");
        manager.arguments = {"--sm-disable"};
        manager.environment = {{"DISPLAY", display_},
                               {"HOME", folder_},
                               {"XDG_CONFIG_HOME", folder_ + "/config"},
                               {"XDG_CONFIG_DIRS", "/etc/xdg"},
                               {"PATH", "/usr/bin:/bin"}};
        startWindowManager(manager, "openbox");
    }

    void startWindowManager(SpawnOptions manager, const std::string& name) {
        const int log = ::open((folder_ + "/" + name + ".log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        manager.descriptors = {{1, log}, {2, log}};
        windowManager_ = ChildProcess::spawn(manager);
        ::close(log);
        // Ready once it announces itself on the root window.
        for (int i = 0; i < 200; ++i) {
            if (runCommand({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).output.find("window id") !=
                std::string::npos)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << name << " did not start";
    }

    // Opens the first-run window, covers it with another program's window the user works in, and
    // launches the application again with the launcher's token in `variable`: the window comes
    // forward with the keyboard, and the launch's startup feedback ends.
    void launchBringsTheCoveredWindowForward(const std::string& variable) {
        startApp();
        ASSERT_TRUE(app_->until("tray icon shown")) << app_->transcript;
        const auto setup = waitForWindow("^Tovrelin Setup$", true);
        ASSERT_TRUE(setup) << app_->transcript;
        ASSERT_TRUE(waitForFocus(*setup));
        const Window setupWindow = std::stoul(*setup);

        const auto connection = desktop::x11::openDisplay(display_);
        Display* display = connection.get();
        const Window root = DefaultRootWindow(display);
        // The launcher's messages go to the root window for whoever watches its properties.
        XSelectInput(display, root, PropertyChangeMask);
        const Window cover = XCreateSimpleWindow(display, root, 0, 0, 1280, 900, 0, 0, 0x446688);
        XMapRaised(display, cover);
        XSync(display, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The user works in the cover: a click there is what the window manager's focus stealing
        // prevention weighs a later activation against.
        ASSERT_EQ(runCommand({"xdotool", "mousemove", "20", "880", "click", "1"}).exitCode, 0);
        ASSERT_TRUE(waitForFocus(std::to_string(cover)));
        // A while later another click there, which moves no focus: the user's last action is now
        // later than anything the application has seen.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ASSERT_EQ(runCommand({"xdotool", "mousemove", "40", "880", "click", "1"}).exitCode, 0);
        // The window manager stacks its frames, children of the root, each holding one window.
        auto frameOf = [&](Window window) {
            for (;;) {
                Window rootReturn = 0, parent = 0, *children = nullptr;
                unsigned count = 0;
                if (!XQueryTree(display, window, &rootReturn, &parent, &children, &count)) return Window(0);
                if (children) XFree(children);
                if (parent == root || parent == 0) return window;
                window = parent;
            }
        };
        // Higher in the root's list of children is nearer the top.
        auto above = [&](Window upper, Window lower) {
            upper = frameOf(upper);
            lower = frameOf(lower);
            Window rootReturn = 0, parent = 0, *children = nullptr;
            unsigned count = 0;
            XQueryTree(display, root, &rootReturn, &parent, &children, &count);
            int upperAt = -1, lowerAt = -1;
            for (unsigned i = 0; i < count; ++i) {
                if (children[i] == upper) upperAt = int(i);
                if (children[i] == lower) lowerAt = int(i);
            }
            if (children) XFree(children);
            return upperAt >= 0 && lowerAt >= 0 && upperAt > lowerAt;
        };
        ASSERT_TRUE(above(cover, setupWindow));
        grab("reopen-covered");

        // A launcher names the time of the user's click in the id; the window manager weighs the
        // activation by it, so it is a real server time, later than the cover's focus. A property
        // change on the cover tells the server's time now.
        XSelectInput(display, cover, PropertyChangeMask);
        const Atom clock = XInternAtom(display, "TOVRELIN_TEST_CLOCK", False);
        XChangeProperty(display, cover, clock, XA_STRING, 8, PropModeReplace, nullptr, 0);
        XEvent changed;
        XWindowEvent(display, cover, PropertyChangeMask, &changed);
        const std::string launch = "launcher-42-host-Tovrelin-0_TIME" + std::to_string(changed.xproperty.time);
        Reader second(appArgv(kApp, {variable + "=" + launch}), {});
        ASSERT_TRUE(second.child().wait(std::chrono::seconds(30))) << second.wholeTranscript();
        EXPECT_EQ(second.child().result()->status(), 0) << second.wholeTranscript();

        bool forward = false;
        for (int i = 0; i < 100 && !forward; ++i) {
            forward = above(setupWindow, cover);
            if (!forward) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(forward) << app_->transcript;
        EXPECT_TRUE(waitForFocus(*setup));
        grab("reopen-forward");

        EXPECT_EQ(startupMessage(display), "remove: ID=" + launch);
        XDestroyWindow(display, cover);
        XSync(display, False);
    }

    // The next startup notification message on the root window, put together from its pieces;
    // `display` watches the root window's properties. Nothing within `limit` gives "".
    static std::string startupMessage(Display* display, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const Atom begin = XInternAtom(display, "_NET_STARTUP_INFO_BEGIN", False);
        const Atom more = XInternAtom(display, "_NET_STARTUP_INFO", False);
        std::string message;
        bool whole = false;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!whole && std::chrono::steady_clock::now() < deadline) {
            if (XPending(display) == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != ClientMessage || event.xclient.format != 8) continue;
            if (event.xclient.message_type == begin) message.clear();
            if (event.xclient.message_type != begin && event.xclient.message_type != more) continue;
            for (int i = 0; i < 20 && !whole; ++i) {
                if (event.xclient.data.b[i] == 0) {
                    whole = true;
                } else {
                    message += event.xclient.data.b[i];
                }
            }
        }
        return whole ? message : std::string();
    }

    // A start may end its feedback more than once (its own message, and Qt's as its first window
    // maps): what is left of an ended start is not the next one's.
    static void drainStartupMessages(Display* display) {
        while (!startupMessage(display, std::chrono::milliseconds(300)).empty()) {
        }
    }

    // GNOME's window manager on X11, on the session's bus, its settings in memory.
    void startMutter() {
        ASSERT_TRUE(onPath("mutter")) << "mutter is not installed (scripts/deps)";
        SpawnOptions manager;
        manager.executable = locate("mutter");
        manager.arguments = {"--x11", "--replace", "--sm-disable"};
        manager.environment = {{"DISPLAY", display_},
                               {"HOME", folder_},
                               {"XDG_CONFIG_HOME", folder_ + "/config"},
                               {"XDG_RUNTIME_DIR", runtime_},
                               {"GSETTINGS_BACKEND", "memory"},
                               {"DBUS_SESSION_BUS_ADDRESS", busAddress_},
                               {"PATH", "/usr/bin:/bin"}};
        startWindowManager(manager, "mutter");
    }

    // The menu of a status-notifier item on the session's bus, read as the test's own client.
    // `click`: the index of an entry to pick once it is read.
    std::optional<testing::StatusNotifierMenu> statusNotifierMenuOnBus(const std::string& item,
                                                                       std::optional<std::size_t> click = {}) {
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            busAddress_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!connection) return std::nullopt;
        auto menu = testing::statusNotifierMenu(connection, item);
        if (menu && click) {
            EXPECT_TRUE(testing::clickStatusNotifierMenuEntry(connection, *menu, *click));
        }
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
        return menu;
    }

    // Ends the tray host and waits until its selection is free: a desktop without one.
    void stopTray() {
        tray_.terminate();
        tray_ = ChildProcess();
        ASSERT_TRUE(waitForNoWindow("^panel$"));
        const auto connection = desktop::x11::openDisplay(display_);
        Display* display = connection.get();
        const Atom selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
        for (int i = 0; i < 100 && XGetSelectionOwner(display, selection) != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(XGetSelectionOwner(display, selection), 0u);
    }

    // The window type a window asks the window manager for ("NORMAL", "UTILITY", ...).
    std::string windowType(const std::string& window) {
        const std::string out = runCommand({"xprop", "-id", window, "_NET_WM_WINDOW_TYPE"}).output;
        const auto at = out.find("_NET_WM_WINDOW_TYPE_");
        if (at == std::string::npos) return {};
        std::string type = out.substr(at + 20);
        return type.substr(0, type.find_first_of(",\n"));
    }

    void writeDefaults(const std::string& json) {
        const std::string folder = home_ + "/.config/Tovrelin";
        std::filesystem::create_directories(folder);
        std::ofstream(folder + "/defaults.json") << json;
        for (const auto& path : {home_ + "/.config", folder, folder + "/defaults.json"}) {
            ASSERT_EQ(::chown(path.c_str(), uid_, gid_), 0);
        }
    }

    void startApp(const std::string& program = kApp, const std::vector<std::string>& environment = {},
                  const std::vector<std::string>& arguments = {}) {
        app_.emplace(appArgv(program, environment, arguments), Environment{});
    }

    // The application as the test user in the host namespace, as a launcher would start it;
    // `environment` adds NAME=value entries (a later one of the same name wins).
    std::vector<std::string> appArgv(const std::string& program = kApp,
                                     const std::vector<std::string>& environment = {},
                                     const std::vector<std::string>& arguments = {}) {
        std::vector<std::string> command{
            "setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_), "--clear-groups", "env",
            "-i", "HOME=" + home_, "DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + busAddress_,
            "XDG_RUNTIME_DIR=" + runtime_,
            // Icons and other shared data from the test's folder, never
            // from what the machine has installed.
            "XDG_DATA_DIRS=" + folder_ + "/share", "QT_QPA_PLATFORM=xcb", "TOVRELIN_REPORT_STARTUP=1",
            "PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C.UTF-8"};
        const auto sanitizer = tovrelin::testing::sanitizerEnvironmentEntries();
        command.insert(command.end(), sanitizer.begin(), sanitizer.end());
        command.insert(command.end(), environment.begin(), environment.end());
        command.push_back(program);
        command.insert(command.end(), arguments.begin(), arguments.end());
        const auto argv = NetnsLan::execArgv(lan_->host(), command);
        std::vector<std::string> full = argv;
        full[0] = locate("ip");
        return full;
    }

    // The first window whose name matches, shown or not.
    std::optional<std::string> waitForWindow(const std::string& name, bool visible = false,
                                             std::chrono::seconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            std::vector<std::string> argv{"xdotool", "search"};
            if (visible) argv.push_back("--onlyvisible");
            argv.insert(argv.end(), {"--name", name});
            auto found = runCommand(argv);
            if (found.exitCode == 0 && !found.output.empty()) return found.output.substr(0, found.output.find('\n'));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return std::nullopt;
    }

    // A window that has just been mapped gets the keyboard only once the window manager has
    // focused it; a key pressed before then goes to nothing (seen on a loaded machine).
    bool waitForFocus(const std::string& window) {
        for (int i = 0; i < 100; ++i) {
            auto focused = runCommand({"xdotool", "getwindowfocus"});
            while (!focused.output.empty() && focused.output.back() == '\n') focused.output.pop_back();
            if (focused.exitCode == 0 && focused.output == window) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    bool waitForNoWindow(const std::string& name) {
        for (int i = 0; i < 50; ++i) {
            if (runCommand({"xdotool", "search", "--onlyvisible", "--name", name}).exitCode != 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // The screen as a PNG file; kept in TOVRELIN_SCREENSHOT_DIR too when that is set.
    std::string grab(const std::string& name) {
        const std::string path = folder_ + "/" + name + ".png";
        EXPECT_EQ(runCommand({"import", "-window", "root", path}).exitCode, 0);
        if (const char* keep = std::getenv("TOVRELIN_SCREENSHOT_DIR")) {
            std::filesystem::copy_file(path, std::string(keep) + "/" + name + ".png",
                                       std::filesystem::copy_options::overwrite_existing);
        }
        return path;
    }

    // The tray host maps its panel before it owns the tray selection; an application started in
    // between may never find a tray to put its icon in.
    bool trayManagerReady() const {
        desktop::x11::DisplayPtr connection;
        try {
            connection = desktop::x11::openDisplay(display_);
        } catch (const desktop::DesktopError&) {
            return false;
        }
        Display* display = connection.get();
        const Atom selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool owned = false;
        while (!(owned = XGetSelectionOwner(display, selection) != 0) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return owned;
    }

    // Reads the QR on screen; nothing until one shows.
    std::optional<std::string> scanScreen(const std::string& name) {
        for (int i = 0; i < 50; ++i) {
            auto result = runCommand({"zbarimg", "-q", "--nodbus", "--raw", grab(name)});
            std::string text = result.output;
            while (!text.empty() && text.back() == '\n') text.pop_back();
            // One symbol, read whole: a grab taken while the window redraws can read as two.
            if (result.exitCode == 0 && !text.empty() && text.find('\n') == std::string::npos) return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return std::nullopt;
    }

    void key(const std::string& name) { ASSERT_EQ(runCommand({"xdotool", "key", name}).exitCode, 0); }

    // Asks a window to close as a window manager's close button does.
    void closeWindow(const std::string& window) { desktop::testing::requestClose(display_, std::stoul(window)); }

    struct Box {
        int x = 0, y = 0, width = 0, height = 0;
    };
    // Where the tray host's panel is on screen.
    Box trayBox() {
        auto tray = waitForWindow("^panel$");
        if (!tray) return {};
        auto geometry = runCommand({"xdotool", "getwindowgeometry", "--shell", *tray}).output;
        auto field = [&](const std::string& key) {
            const auto at = geometry.find(key + "=");
            return at == std::string::npos ? 0 : std::stoi(geometry.substr(at + key.size() + 1));
        };
        return {field("X"), field("Y"), field("WIDTH"), field("HEIGHT")};
    }

    void clickTrayIcon() {
        const Box box = trayBox();
        ASSERT_GT(box.width, 0);
        const int x = box.x + box.width / 2;
        const int y = box.y + box.height / 2;
        ASSERT_EQ(runCommand({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}).exitCode, 0);
    }

    // Waits until the application's icon sits in the tray host's panel.
    bool iconDocked() {
        for (int i = 0; i < 100; ++i) {
            auto tray = waitForWindow("^panel$");
            if (tray &&
                runCommand({"xwininfo", "-tree", "-id", *tray}).output.find("\"Tovrelin\"") != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // The grey levels (0-255) of the tray host's panel, row by row, from a screen grab.
    std::vector<int> trayGreys(const std::string& name) {
        const Box box = trayBox();
        const std::string shot = grab(name);
        const auto raw = runCommand({"convert", shot, "-crop",
                                     std::to_string(box.width) + "x" + std::to_string(box.height) + "+" +
                                         std::to_string(box.x) + "+" + std::to_string(box.y),
                                     "+repage", "-colorspace", "Gray", "-depth", "8", "gray:-"});
        std::vector<int> greys;
        for (char c : raw.output) greys.push_back(static_cast<unsigned char>(c));
        return greys;
    }

    // Whether a name has an owner on the session's bus (asked without starting anything).
    bool busNameOwned(const std::string& name) {
        // As the bus's user: the bus takes no other.
        const auto answer = runCommand({"setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                                        "--clear-groups", "dbus-send", "--bus=" + busAddress_, "--print-reply",
                                        "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus.NameHasOwner", "string:" + name});
        return answer.exitCode == 0 && answer.output.find("boolean true") != std::string::npos;
    }

    // Whether the application's icon has left the tray host's panel.
    bool iconGone() {
        for (int i = 0; i < 100; ++i) {
            auto tray = waitForWindow("^panel$");
            if (tray &&
                runCommand({"xwininfo", "-tree", "-id", *tray}).output.find("\"Tovrelin\"") == std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // A copy of the application tree whose Info.json has `changes` (an installation configured
    // otherwise); its program's path.
    std::string appTreeWith(const Json& changes) {
        const std::filesystem::path contents = std::filesystem::path(folder_) / "Tovrelin.app" / "Contents";
        std::filesystem::create_directories(contents / "MacOS");
        for (std::filesystem::path at = contents / "MacOS"; at != folder_; at = at.parent_path())
            ::chmod(at.c_str(), 0755);
        std::filesystem::copy_file(kApp, contents / "MacOS" / "Tovrelin");
        std::ifstream in(std::filesystem::path(kApp).parent_path().parent_path() / "Info.json");
        Json info = parseJson(std::string((std::istreambuf_iterator<char>(in)), {}));
        for (const auto& [key, value] : changes.items()) info[key] = value;
        std::ofstream(contents / "Info.json") << info.dump();
        ::chmod((contents / "Info.json").c_str(), 0644);
        return (contents / "MacOS" / "Tovrelin").string();
    }

    // A window's place on the screen.
    Box windowBox(const std::string& window) {
        const auto geometry = runCommand({"xdotool", "getwindowgeometry", "--shell", window}).output;
        auto field = [&](const std::string& key) {
            const auto at = geometry.find(key + "=");
            return at == std::string::npos ? 0 : std::stoi(geometry.substr(at + key.size() + 1));
        };
        return {field("X"), field("Y"), field("WIDTH"), field("HEIGHT")};
    }

    // The pixels (RGB) of a window as the screen shows it, once it has stopped changing: two grabs
    // in a row alike. Kept as a screenshot under `name`.
    std::string settledPixels(const std::string& window, const std::string& name) {
        std::string last;
        for (int i = 0; i < 50; ++i) {
            const Box box = windowBox(window);
            const std::string shot = grab(name);
            const auto raw = runCommand({"convert", shot, "-crop",
                                         std::to_string(box.width) + "x" + std::to_string(box.height) + "+" +
                                             std::to_string(box.x) + "+" + std::to_string(box.y),
                                         "+repage", "-depth", "8", "rgb:-"});
            if (!raw.output.empty() && raw.output == last) return last;
            last = raw.output;
        }
        return last;
    }

    std::string registry() {
        std::ifstream in(home_ + "/Library/Application Support/Tovrelin/Direct/registry.json");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    std::optional<NetnsLan> lan_;
    std::string folder_, home_, runtime_, display_, busAddress_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::optional<tovrelin::testing::XvfbServer> xserver_;
    std::optional<tovrelin::testing::PrivateSessionBus> bus_;
    ChildProcess tray_, windowManager_;
    std::optional<Reader> app_;
};

TEST_F(X11AppTest, FirstRunPairsADeviceThroughTheQRAndTheTrayOpensThePanel) {
    startApp();
    ASSERT_TRUE(app_->until("tray icon shown")) << app_->transcript;
    const auto setup = waitForWindow("^Tovrelin Setup$", true);
    ASSERT_TRUE(setup) << "no first-run window\n" << app_->transcript;
    ASSERT_TRUE(waitForFocus(*setup));
    grab("first-run-intro");

    // Return runs the start button: Mac connections on, a pairing with its QR.
    key("Return");
    const auto scanned = scanScreen("first-run-qr");
    ASSERT_TRUE(scanned) << "no QR on screen\n" << app_->transcript;
    // The code carries the invitation of this very host: its LAN address, in the JSON form a fresh
    // installation uses (no companion-app version known yet).
    ASSERT_EQ(scanned->front(), '{');
    const auto invitation = pairing::DirectPairingInvitation::decode(*scanned, Clock::system().wallSinceReference());
    EXPECT_EQ(invitation.host, lan_->host().address);
    EXPECT_EQ(invitation.username, kUser);

    PairingPeer peer(lan_->peer(), {"--invitation", *scanned, "--name", "Kim's iPhone", "--poll-interval-ms", "300",
                                    "--polls", "100"});
    const auto code = peer.until("code ", std::chrono::seconds(60));
    ASSERT_TRUE(code) << peer.transcript;
    ASSERT_TRUE(peer.until("state waiting", std::chrono::seconds(60))) << peer.transcript;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    grab("first-run-request");

    key("Return");  // approve with the offered access
    ASSERT_TRUE(peer.until("state finished", std::chrono::seconds(60))) << peer.transcript;
    EXPECT_TRUE(peer.child().wait(std::chrono::seconds(10)));
    EXPECT_EQ(peer.child().result()->status(), 0) << peer.transcript;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    grab("first-run-done");
    const Json stored = parseJson(registry());
    ASSERT_EQ(stored["devices"].size(), 1u);
    EXPECT_EQ(stored["devices"][0]["name"], "Kim's iPhone");
    EXPECT_EQ(stored["devices"][0]["access"], "screenControl");

    // Return on the completed step finishes the first run and closes the window.
    key("Return");
    EXPECT_TRUE(waitForNoWindow("^Tovrelin Setup$"));

    // The tray icon opens the panel under it; Escape closes it.
    clickTrayIcon();
    ASSERT_TRUE(waitForWindow("^Tovrelin$", true)) << app_->transcript;
    grab("panel");
    key("Escape");
    EXPECT_TRUE(waitForNoWindow("^Tovrelin$"));
    // Closing by Escape gives up the focus too, which must not count as a click elsewhere; and a
    // click soon after the last one is a second click, not nothing.
    clickTrayIcon();
    const bool reopened = waitForWindow("^Tovrelin$", true, std::chrono::seconds(5)).has_value();
    app_->until("\x01", std::chrono::milliseconds(200));
    EXPECT_TRUE(reopened) << app_->transcript;

    // A quit stops everything and ends the process cleanly.
    app_->child().signalGroup(SIGTERM);
    EXPECT_TRUE(app_->child().wait(std::chrono::seconds(15)));
    ASSERT_TRUE(app_->child().result());
    EXPECT_EQ(app_->child().result()->status(), 0) << app_->wholeTranscript();
}

TEST_F(X11AppTest, KoreanWindowsAndACorruptSettingsFileStillStart) {
    writeDefaults("{\"appLanguage\": \"ko\",");  // cut off mid-way
    startApp();
    ASSERT_TRUE(app_->until("could not be read")) << app_->transcript;
    ASSERT_TRUE(app_->until("tray icon shown")) << app_->transcript;
    // The language was lost with the file: the first-run window opens in English.
    ASSERT_TRUE(waitForWindow("^Tovrelin Setup$", true));
    app_->child().signalGroup(SIGTERM);
    EXPECT_TRUE(app_->child().wait(std::chrono::seconds(15)));
    app_.reset();

    writeDefaults("{\"appLanguage\": \"ko\"}");
    startApp();
    ASSERT_TRUE(app_->until("tray icon shown")) << app_->transcript;
    const auto setup = waitForWindow("^Tovrelin 설정 시작$", true);
    ASSERT_TRUE(setup) << app_->transcript;
    ASSERT_TRUE(waitForFocus(*setup));
    grab("first-run-intro-ko");
    key("Return");
    ASSERT_TRUE(scanScreen("first-run-qr-ko"));
    clickTrayIcon();
    ASSERT_TRUE(waitForWindow("^Tovrelin$", true));
    grab("panel-ko");
}

// A second launch in the same session hands over to the running copy and leaves: one tray item,
// one owner of the settings, and the running copy opens its panel.
TEST_F(X11AppTest, ASecondLaunchHandsOverAndTheFirstOpensItsPanel) {
    writeDefaults(
        R"({"directMac.onboardingFinished": true, "direct.sharingWanted": false, "loginItem.decided": true})");
    startApp();
    ASSERT_TRUE(app_->until("tray icon shown")) << app_->transcript;
    ASSERT_TRUE(waitForNoWindow("^Tovrelin$"));

    Reader second(appArgv(), {});
    const bool ended = second.child().wait(std::chrono::seconds(30));
    if (!ended) second.child().terminate();
    ASSERT_TRUE(ended) << "the second launch kept running\n" << second.wholeTranscript();
    EXPECT_EQ(second.child().result()->status(), 0) << second.wholeTranscript();
    EXPECT_NE(second.wholeTranscript().find("already running"), std::string::npos) << second.transcript;
    EXPECT_EQ(second.transcript.find("tray icon shown"), std::string::npos) << second.transcript;

    const auto panel = waitForWindow("^Tovrelin$", true, std::chrono::seconds(10));
    ASSERT_TRUE(panel) << app_->transcript;
    EXPECT_EQ(windowType(*panel), "UTILITY");  // the panel under the tray icon, not a window
    EXPECT_TRUE(app_->child().running());
}

// A launch while a window is open but covered by another program's window brings it forward with
// the keyboard, and ends the launcher's startup feedback under the id the launcher passed on. A
// desktop where windows cover each other has a window manager, which weighs who may take the focus.
TEST_F(X11AppTest, ALaunchBringsACoveredWindowForwardAndEndsItsStartupFeedback) {
    startWindowManager();
    if (IsSkipped() || HasFatalFailure()) return;
    launchBringsTheCoveredWindowForward("DESKTOP_STARTUP_ID");
}

// GNOME's window manager (mutter on X11) does the same for the launcher's token, whichever variable
// carries it: the startup id, or the activation token a Wayland launcher sets for a program that
// runs on Xwayland.
TEST_F(X11AppTest, UnderMutterALaunchBringsACoveredWindowForwardWithTheLaunchersToken) {
    startMutter();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* variable : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"}) {
        SCOPED_TRACE(variable);
        launchBringsTheCoveredWindowForward(variable);
        if (HasFatalFailure()) return;
        app_->child().signalGroup(SIGTERM);
        ASSERT_TRUE(app_->child().wait(std::chrono::seconds(15)));
        app_.reset();
    }
}

// A start from a launcher that shows startup feedback (a desktop entry with StartupNotify=true) ends
// that feedback, with a window or with the tray icon alone.
TEST_F(X11AppTest, AStartFromALauncherEndsItsStartupFeedback) {
    const auto connection = desktop::x11::openDisplay(display_);
    Display* display = connection.get();
    XSelectInput(display, DefaultRootWindow(display), PropertyChangeMask);
    XSync(display, False);
    struct Case {
        const char* what;
        const char* defaults;
    };
    const Case cases[] = {
        {"first start, with its first-run window", "{}"},
        {"tray icon only",
         R"({"directMac.onboardingFinished": true, "direct.sharingWanted": false, "loginItem.decided": true})"},
    };
    int launch = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeDefaults(c.defaults);
        const std::string id = "launcher-7-host-Tovrelin-" + std::to_string(++launch) + "_TIME0";
        startApp(kApp, {"DESKTOP_STARTUP_ID=" + id});
        EXPECT_EQ(startupMessage(display), "remove: ID=" + id) << app_->transcript;
        app_->child().signalGroup(SIGTERM);
        ASSERT_TRUE(app_->child().wait(std::chrono::seconds(15)));
        app_.reset();
        drainStartupMessages(display);
    }
}

// The same under GNOME's window manager with a status-notifier host (GNOME's AppIndicator
// extension, Plasma) instead of an XEmbed tray: the tray item is then no X window, and the
// application ends the feedback itself, within moments of showing its item, at a first start, for
// the tray item alone and for a launch that hands over. The item carries the menu that such a host
// shows on a click.
TEST_F(X11AppTest, WithAStatusNotifierHostAStartEndsItsStartupFeedbackAndTheItemHasAMenu) {
    stopTray();
    startMutter();
    if (IsSkipped() || HasFatalFailure()) return;
    std::optional<tovrelin::testing::ScopedEnv> bus;
    bus.emplace("DBUS_SESSION_BUS_ADDRESS", busAddress_);
    testing::StatusNotifierWatcherStandIn watcher;
    bus.reset();
    const auto connection = desktop::x11::openDisplay(display_);
    Display* display = connection.get();
    XSelectInput(display, DefaultRootWindow(display), PropertyChangeMask);
    XSync(display, False);
    // The time from the start to the item shown, as the application reports it.
    auto reported = [](const std::string& line) {
        const auto at = line.find("after ");
        return at == std::string::npos ? 0.0 : std::stod(line.substr(at + 6));
    };
    struct Case {
        const char* what;
        const char* defaults;
    };
    const Case cases[] = {
        {"first start, with its first-run window", "{}"},
        {"tray item only",
         R"({"directMac.onboardingFinished": true, "direct.sharingWanted": false, "loginItem.decided": true})"},
    };
    int launch = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeDefaults(c.defaults);
        const std::string id = "launcher-9-host-Tovrelin-" + std::to_string(++launch) + "_TIME0";
        const auto started = std::chrono::steady_clock::now();
        startApp(kApp, {"DESKTOP_STARTUP_ID=" + id});
        const std::string message = startupMessage(display, std::chrono::seconds(60));
        const double seen = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const auto shown = app_->until("tray icon shown");
        ASSERT_TRUE(shown) << app_->transcript;
        EXPECT_EQ(message, "remove: ID=" + id) << app_->transcript;
        // The test's clock also counts loading the program before its own clock starts, and the
        // message's way here: on a busy machine those take seconds. Feedback still spinning well
        // after the item shows is what a user calls broken.
        EXPECT_LE(seen, reported(*shown) + 10.0) << *shown;

        // The item's menu, as the host reads it to show on a click.
        std::optional<testing::StatusNotifierMenu> menu;
        for (int i = 0; i < 100 && !menu; ++i) {
            for (const auto& item : watcher.items()) {
                if (!menu) menu = statusNotifierMenuOnBus(item);
            }
            if (!menu) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(menu) << "no item with a menu among " << watcher.items().size();
        EXPECT_EQ(menu->labels, (std::vector<std::string>{"Open Tovrelin", "Settings…", "---", "Quit Tovrelin"}));
        if (launch == 2) {
            // Its second entry, picked there, opens the settings.
            statusNotifierMenuOnBus(watcher.items().back(), 1);
            EXPECT_TRUE(waitForWindow("^Settings$", true, std::chrono::seconds(10))) << app_->transcript;
        }

        if (launch == 2) {
            // A launch that hands over to the running copy, whose panel then opens.
            const std::string again = "launcher-9-host-Tovrelin-3_TIME0";
            Reader second(appArgv(kApp, {"DESKTOP_STARTUP_ID=" + again}), {});
            ASSERT_TRUE(second.child().wait(std::chrono::seconds(30))) << second.wholeTranscript();
            // Qt may end the first start's feedback once more as the panel maps: that one is not asked for.
            std::string ended;
            while ((ended = startupMessage(display, std::chrono::seconds(2))) == "remove: ID=" + id) {
            }
            EXPECT_EQ(ended, "remove: ID=" + again) << app_->transcript;
        }
        app_->child().signalGroup(SIGTERM);
        ASSERT_TRUE(app_->child().wait(std::chrono::seconds(15)));
        app_.reset();
        drainStartupMessages(display);
    }
}

// In an XEmbed tray the right click shows the icon's menu, in the UI's language, and leaves the
// panel closed; the menu's first entry opens the panel under the icon, and the left click still
// toggles it.
TEST_F(X11AppTest, TheTrayIconsMenuOpensThePanelAndTheLeftClickStillDoes) {
    for (const char* language : {"en", "ko"}) {
        SCOPED_TRACE(language);
        writeDefaults(std::string(R"({"directMac.onboardingFinished": true, "direct.sharingWanted": false,)") +
                      R"("loginItem.decided": true, "appLanguage": ")" + language + "\"}");
        startApp();
        ASSERT_TRUE(app_->until("tray icon shown")) << app_->transcript;
        ASSERT_TRUE(iconDocked());
        const Box box = trayBox();
        const std::string x = std::to_string(box.x + box.width / 2), y = std::to_string(box.y + box.height / 2);
        ASSERT_EQ(runCommand({"xdotool", "mousemove", x, y, "click", "3"}).exitCode, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        grab(std::string("tray-menu-") + language);
        EXPECT_FALSE(waitForWindow("^Tovrelin$", true, std::chrono::seconds(1))) << "the right click opened the panel";
        key("Down");
        key("Return");
        const auto panel = waitForWindow("^Tovrelin$", true, std::chrono::seconds(10));
        ASSERT_TRUE(panel) << app_->transcript;
        EXPECT_EQ(windowType(*panel), "UTILITY");
        key("Escape");
        ASSERT_TRUE(waitForNoWindow("^Tovrelin$"));
        clickTrayIcon();
        EXPECT_TRUE(waitForWindow("^Tovrelin$", true, std::chrono::seconds(10))) << app_->transcript;
        app_->child().signalGroup(SIGTERM);
        ASSERT_TRUE(app_->child().wait(std::chrono::seconds(15)));
        app_.reset();
    }
}

// With no tray host at the first start the panel window waits until the first-run window closes:
// both are centred, and the one on top would hide the other.
TEST_F(X11AppTest, WithoutATrayHostThePanelWindowWaitsForTheFirstRunWindow) {
    stopTray();
    struct Case {
        const char* language;
        const char* setupTitle;
    };
    const Case cases[] = {{"en", "^Tovrelin Setup$"}, {"ko", "^Tovrelin 설정 시작$"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        writeDefaults(std::string(R"({"appLanguage": ")") + c.language + "\"}");
        startApp();
        ASSERT_TRUE(app_->until("no tray host")) << app_->transcript;
        const auto setup = waitForWindow(c.setupTitle, true);
        ASSERT_TRUE(setup) << app_->transcript;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_FALSE(waitForWindow("^Tovrelin$", true, std::chrono::seconds(1)))
            << "the panel opened under the first-run window";
        grab(std::string("no-tray-first-run-") + c.language);

        closeWindow(*setup);
        EXPECT_TRUE(waitForNoWindow(c.setupTitle));
        const auto panel = waitForWindow("^Tovrelin$", true, std::chrono::seconds(10));
        ASSERT_TRUE(panel) << app_->transcript;
        EXPECT_EQ(windowType(*panel), "NORMAL");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        grab(std::string("no-tray-panel-after-setup-") + c.language);

        app_->child().signalGroup(SIGTERM);
        EXPECT_TRUE(app_->child().wait(std::chrono::seconds(15)));
        app_.reset();
        std::filesystem::remove_all(home_ + "/.config");
    }
}

// Every thread of the running application carries a name of its own, so `top -H` says which is
// busy: an unnamed one shows the program's name, as only the main thread should.
TEST_F(X11AppTest, EveryThreadCarriesItsOwnName) {
    writeDefaults(
        R"({"directMac.onboardingFinished": true, "direct.sharingWanted": true, "remoteDesktop.viewAllowed": true,
                      "loginItem.decided": true})");
    startApp();
    ASSERT_TRUE(app_->until("tray icon shown")) << app_->transcript;
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the services have started their threads
    const pid_t app = app_->child().pid();
    std::vector<std::string> unnamed;
    int threads = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(app) + "/task")) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        std::getline(in, name);
        ++threads;
        if (task.path().filename() != std::to_string(app) && name == "Tovrelin")
            unnamed.push_back(task.path().filename());
    }
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's own background thread, started beside the program's first thread.
    constexpr std::size_t sanitizers = 1;
#else
    constexpr std::size_t sanitizers = 0;
#endif
    EXPECT_GT(threads, 1);
    EXPECT_LE(unnamed.size(), sanitizers) << unnamed.size() << " of " << threads << " threads without a name";
}

// The X server going away under the running application: Qt's own connection is the first to
// notice and would end the process at once; the application's quit runs to its end before that.
TEST_F(X11AppTest, LosingTheXServerStillQuitsInOrder) {
    writeDefaults(R"({"directMac.onboardingFinished": true, "direct.sharingWanted": true, "loginItem.decided": true})");
    startApp();
    ASSERT_TRUE(app_->until("tray icon shown")) << app_->transcript;
    xserver_.reset();
    EXPECT_TRUE(app_->until("stopped after the X server went away", std::chrono::seconds(30)))
        << app_->wholeTranscript();
    ASSERT_TRUE(app_->child().wait(std::chrono::seconds(15))) << app_->wholeTranscript();
    ASSERT_TRUE(app_->child().result());
    EXPECT_EQ(app_->child().result()->status(), 1) << app_->wholeTranscript();
    // The process ends itself with _Exit, past the sanitizers' own exit status: their reports are read.
    for (const char* report : {"ERROR: AddressSanitizer", "WARNING: ThreadSanitizer"})
        EXPECT_EQ(app_->wholeTranscript().find(report), std::string::npos) << app_->wholeTranscript();
}

// With no tray host the panel is an ordinary window, at start and on every relaunch; once a tray
// host appears the icon docks there and opens the panel under it.
TEST_F(X11AppTest, WithoutATrayHostThePanelIsAWindowUntilATrayAppears) {
    stopTray();
    writeDefaults(
        R"({"directMac.onboardingFinished": true, "direct.sharingWanted": false, "loginItem.decided": true})");
    startApp();
    ASSERT_TRUE(app_->until("no tray host")) << app_->transcript;
    auto window = waitForWindow("^Tovrelin$", true);
    ASSERT_TRUE(window) << app_->transcript;
    EXPECT_EQ(windowType(*window), "NORMAL");
    grab("panel-window");

    // Closed, it comes back with the next launch.
    key("Escape");
    ASSERT_TRUE(waitForNoWindow("^Tovrelin$"));
    Reader second(appArgv(), {});
    ASSERT_TRUE(second.child().wait(std::chrono::seconds(30))) << second.wholeTranscript();
    EXPECT_EQ(second.child().result()->status(), 0) << second.wholeTranscript();
    window = waitForWindow("^Tovrelin$", true, std::chrono::seconds(10));
    ASSERT_TRUE(window) << app_->transcript;
    EXPECT_EQ(windowType(*window), "NORMAL");

    startTray();
    ASSERT_FALSE(HasFatalFailure());
    // The icon docks: its window moves into the tray host's panel.
    ASSERT_TRUE(iconDocked()) << runCommand({"xwininfo", "-tree", "-root"}).output;
    clickTrayIcon();
    bool panel = false;
    for (int i = 0; i < 50 && !panel; ++i) {
        auto shown = waitForWindow("^Tovrelin$", true, std::chrono::seconds(1));
        panel = shown && windowType(*shown) == "UTILITY";
        if (!panel) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(panel) << app_->transcript;
    grab("panel-after-tray");
}

// A launch while the running copy quits, its quit held up by another process that holds the
// record file's write lock: the quit does not wait out the lock, and the launch, instead of
// handing over to a copy that can no longer answer, waits for its end and becomes the running
// copy.
TEST_F(X11AppTest, ALaunchDuringAQuitWaitsForItAndBecomesTheRunningCopy) {
    ASSERT_TRUE(onPath("dbus-send")) << "dbus-send is not installed (scripts/deps)";
    // The cloud loops use the record file only where Info.json switches them on.
    const std::string program = appTreeWith(Json{{"TovrelinCloudNotificationsEnabled", true}});
    writeDefaults(R"({"directMac.onboardingFinished": true, "direct.sharingWanted": true, "loginItem.decided": true})");
    startApp(program);
    ASSERT_TRUE(app_->until("tray icon shown")) << app_->transcript;
    const std::string records = home_ + "/Library/Application Support/Tovrelin/Direct/cloud-records.sqlite";
    ASSERT_TRUE(std::filesystem::exists(records));
    // Another process on the same file, as a program sharing the records with the device does.
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open_v2(records.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(holder, 10000);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(holder);

    app_->child().signalGroup(SIGTERM);
    ASSERT_TRUE(iconGone());  // its tray item goes first, as the user sees
    // Held mid-quit, as while it waits for what it stops: the launch meets a copy that is quitting.
    const pid_t first = app_->child().pid();
    ASSERT_EQ(::kill(first, SIGSTOP), 0);
    Reader second(appArgv(program), {});
    // The quitting copy gave the application's name up (keeping only the one that says it quits,
    // unless it had already ended when it was held): the launch takes it.
    bool taken = false;
    bool quittingSeen = false;
    for (int i = 0; i < 300 && !taken; ++i) {
        quittingSeen = busNameOwned(SingleInstance::kQuittingName);
        taken = busNameOwned(SingleInstance::kServiceName);
        if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(first, SIGCONT);
    ASSERT_TRUE(taken);
    // The quit does not wait for the record file's lock, which is still held.
    ASSERT_TRUE(app_->child().wait(std::chrono::seconds(30))) << app_->wholeTranscript();
    EXPECT_EQ(app_->child().result()->status(), 0) << app_->wholeTranscript();
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    const bool tookOver = second.until("tray icon shown").has_value();
    EXPECT_TRUE(tookOver) << second.wholeTranscript();
    if (quittingSeen) {
        EXPECT_NE(second.wholeTranscript().find("another copy is quitting; waiting for it to end"), std::string::npos)
            << second.wholeTranscript();
    }
    EXPECT_EQ(second.wholeTranscript().find("did not answer"), std::string::npos) << second.wholeTranscript();
    EXPECT_TRUE(second.child().running());
    second.child().signalGroup(SIGTERM);
    EXPECT_TRUE(second.child().wait(std::chrono::seconds(15)));
}

// The settings window is titled as a window, without a menu item's ellipsis, whichever tab the
// user clicks and in either language.
TEST_F(X11AppTest, TheSettingsWindowKeepsItsTitleOnEveryTab) {
    struct Case {
        const char* language;
        const char* title;
    };
    const Case cases[] = {{"en", "^Settings$"}, {"ko", "^설정$"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        writeDefaults(std::string(R"({"directMac.onboardingFinished": true, "direct.sharingWanted": false,)") +
                      R"("loginItem.decided": true, "appLanguage": ")" + c.language + "\"}");
        startApp();
        ASSERT_TRUE(app_->until("tray icon shown")) << app_->transcript;
        clickTrayIcon();
        const auto panel = waitForWindow("^Tovrelin$", true);
        ASSERT_TRUE(panel) << app_->transcript;
        const Box at = windowBox(*panel);
        // The panel's settings button, at the right end of its title row.
        ASSERT_EQ(runCommand({"xdotool", "mousemove", std::to_string(at.x + at.width - 45), std::to_string(at.y + 31),
                              "click", "1"})
                      .exitCode,
                  0);
        auto settings = waitForWindow(c.title, true);
        ASSERT_TRUE(settings) << app_->transcript;
        settledPixels(*settings, std::string("settings-general-") + c.language);
        // The tab bar: three tabs side by side over the window's width.
        for (const char* tab : {"devices", "access"}) {
            const Box window = windowBox(*settings);
            const int column = std::string(tab) == "devices" ? 1 : 2;
            ASSERT_EQ(
                runCommand({"xdotool", "mousemove", std::to_string(window.x + window.width * (2 * column + 1) / 6),
                            std::to_string(window.y + 38), "click", "1"})
                    .exitCode,
                0);
            settings = waitForWindow(c.title, true, std::chrono::seconds(5));
            ASSERT_TRUE(settings)
                << "the title changed on the " << tab << " tab: "
                << runCommand({"xdotool", "search", "--name", "Settings|설정", "getwindowname", "%@"}).output;
            settledPixels(*settings, std::string("settings-") + tab + "-" + c.language);
        }
        app_->child().signalGroup(SIGTERM);
        ASSERT_TRUE(app_->child().wait(std::chrono::seconds(15)));
        app_.reset();
    }
}

// --help and --version answer on the terminal and end, without a display or a window; an option
// the program does not know is refused, in the terminal's language (the locale's).
TEST_F(X11AppTest, HelpAndVersionAnswerWithoutAWindowAndUnknownOptionsAreRefused) {
    std::ifstream in(std::filesystem::path(kApp).parent_path().parent_path() / "Info.json");
    const Json info = parseJson(std::string((std::istreambuf_iterator<char>(in)), {}));
    const std::string version = "Tovrelin " + info["CFBundleShortVersionString"].get<std::string>() + " (" +
                                info["CFBundleVersion"].get<std::string>() + ")\n";
    struct Case {
        const char* option;
        const char* language;
        bool display;
        int exitCode;
        std::string starts;
    };
    const Case cases[] = {
        {"--help", "en", false, 0,
         "Usage: Tovrelin [--autostart]\nReach this computer from your own phones and tablets.\n"},
        {"-h", "ko", false, 0, "사용법: Tovrelin [--autostart]\n내 휴대폰과 태블릿에서 이 컴퓨터에 연결합니다.\n"},
        {"--version", "en", false, 0, version},
        {"--bogus", "en", true, 2, "Tovrelin: Unknown option: --bogus\nUsage: Tovrelin"},
        {"--bogus", "ko", true, 2, "Tovrelin: 알 수 없는 옵션: --bogus\n사용법: Tovrelin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.language);
        // The terminal's language is the locale's; the windows' stored choice is the other one.
        const bool korean = std::string_view(c.language) == "ko";
        writeDefaults(std::string(R"({"appLanguage": ")") + (korean ? "en" : "ko") + "\"}");
        std::vector<std::string> command{"setpriv",
                                         "--reuid=" + std::to_string(uid_),
                                         "--regid=" + std::to_string(gid_),
                                         "--clear-groups",
                                         "env",
                                         "-i",
                                         "HOME=" + home_,
                                         "PATH=/usr/bin:/bin",
                                         korean ? "LANG=ko_KR.UTF-8" : "LANG=C.UTF-8",
                                         "QT_QPA_PLATFORM=xcb"};
        if (c.display) command.insert(command.end(), {"DISPLAY=" + display_, "XDG_RUNTIME_DIR=" + runtime_});
        const auto sanitizer = tovrelin::testing::sanitizerEnvironmentEntries();
        command.insert(command.end(), sanitizer.begin(), sanitizer.end());
        command.insert(command.end(), {kApp, c.option});
        const auto result = runCommand(command);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
        EXPECT_EQ(result.output.rfind(c.starts, 0), 0u) << result.output;
        EXPECT_EQ(result.output.find("tray icon shown"), std::string::npos) << result.output;
    }
}

// A tray that comes up after the start: its icon opens the panel, which draws exactly as a panel
// opened under a tray that was there from the start.
TEST_F(X11AppTest, APanelOpenedFromALateTrayDrawsLikeOneFromTheStart) {
    writeDefaults(
        R"({"directMac.onboardingFinished": true, "direct.sharingWanted": false, "loginItem.decided": true})");
    startApp();
    ASSERT_TRUE(app_->until("tray icon shown")) << app_->transcript;
    clickTrayIcon();
    auto panel = waitForWindow("^Tovrelin$", true);
    ASSERT_TRUE(panel) << app_->transcript;
    const Box drawnBox = windowBox(*panel);
    const std::string drawn = settledPixels(*panel, "panel-from-the-start");
    app_->child().signalGroup(SIGTERM);
    ASSERT_TRUE(app_->child().wait(std::chrono::seconds(15)));
    app_.reset();

    stopTray();
    startApp();
    ASSERT_TRUE(app_->until("no tray host")) << app_->transcript;
    ASSERT_TRUE(waitForWindow("^Tovrelin$", true)) << app_->transcript;
    startTray();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(iconDocked()) << runCommand({"xwininfo", "-tree", "-root"}).output;
    clickTrayIcon();
    panel.reset();
    for (int i = 0; i < 50 && !panel; ++i) {
        auto shown = waitForWindow("^Tovrelin$", true, std::chrono::seconds(1));
        if (shown && windowType(*shown) == "UTILITY") panel = shown;
    }
    ASSERT_TRUE(panel) << app_->transcript;
    const Box lateBox = windowBox(*panel);
    EXPECT_EQ(lateBox.width, drawnBox.width);
    EXPECT_EQ(lateBox.height, drawnBox.height);
    const std::string late = settledPixels(*panel, "panel-after-late-tray");
    ASSERT_EQ(late.size(), drawn.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i + 2 < late.size(); i += 3) {
        int distance = 0;
        for (std::size_t c = 0; c < 3; ++c)
            distance +=
                std::abs(int(static_cast<unsigned char>(late[i + c])) - int(static_cast<unsigned char>(drawn[i + c])));
        differing += distance > 24 ? 1 : 0;
    }
    EXPECT_LE(differing, late.size() / 3 / 100) << differing << " of " << late.size() / 3 << " pixels differ";
}

// Started at login, the application waits a while for a tray that starts after it, as trays do at
// login: when one comes the panel never opens as a window; when none comes, it does.
TEST_F(X11AppTest, AtLoginATrayThatComesLaterKeepsThePanelOutOfAWindow) {
    stopTray();
    writeDefaults(
        R"({"directMac.onboardingFinished": true, "direct.sharingWanted": false, "loginItem.decided": true})");
    startApp(kApp, {}, {"--autostart"});
    // The icon is put up (in no tray yet) before the wait begins; the tray comes after that.
    ASSERT_TRUE(app_->until("waiting for a tray")) << app_->transcript;
    startTray();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(app_->until("tray icon shown")) << app_->transcript;
    ASSERT_TRUE(iconDocked());
    // The wait has ended with the tray: nothing opens a window from here on.
    const std::string shown = runCommand({"xdotool", "search", "--onlyvisible", "--name", "^Tovrelin$"}).output;
    std::stringstream ids(shown);
    for (std::string id; std::getline(ids, id);) EXPECT_NE(windowType(id), "NORMAL") << "the panel was made a window";
    EXPECT_EQ(app_->transcript.find("no tray host"), std::string::npos) << app_->transcript;
    app_->child().signalGroup(SIGTERM);
    ASSERT_TRUE(app_->child().wait(std::chrono::seconds(15)));
    app_.reset();

    stopTray();
    startApp(kApp, {}, {"--autostart"});
    ASSERT_TRUE(app_->until("no tray host")) << app_->transcript;
    const auto window = waitForWindow("^Tovrelin$", true);
    ASSERT_TRUE(window) << app_->transcript;
    EXPECT_EQ(windowType(*window), "NORMAL");
}

// The tray icon stands out from a light panel and from a dark one: enough of its pixels differ
// clearly from the panel's own colour, whatever the application's palette is.
TEST_F(X11AppTest, TheTrayIconReadsOnLightAndDarkPanels) {
    writeDefaults(
        R"({"directMac.onboardingFinished": true, "direct.sharingWanted": false, "loginItem.decided": true})");
    startApp();
    ASSERT_TRUE(app_->until("tray icon shown")) << app_->transcript;
    struct Case {
        const char* name;
        const char* tint;
    };
    const Case cases[] = {{"tray-light", "0xdddddd"}, {"tray-dark", "0x202020"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stopTray();
        startTray(c.tint);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(iconDocked());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // drawn
        const std::vector<int> greys = trayGreys(c.name);
        ASSERT_FALSE(greys.empty());
        const int panel = greys.front();  // the corner is the panel's own
        int distinct = 0;
        for (int grey : greys) distinct += std::abs(grey - panel) > 80 ? 1 : 0;
        EXPECT_GE(distinct, 40) << "panel grey " << panel << " of " << greys.size() << " pixels";
    }
}

// Under a real window manager a window of a fixed size offers no maximising: the manager allows no
// such action and the decoration hints leave its button out.
TEST_F(X11AppTest, FixedSizeWindowsCannotBeMaximised) {
    startWindowManager();
    if (IsSkipped() || HasFatalFailure()) return;
    startApp();
    ASSERT_TRUE(app_->until("tray icon shown")) << app_->transcript;
    const auto window = waitForWindow("^Tovrelin Setup$", true);
    ASSERT_TRUE(window) << app_->transcript;
    std::string actions;
    for (int i = 0; i < 50 && actions.find("_NET_WM_ACTION_CLOSE") == std::string::npos; ++i) {
        actions = runCommand({"xprop", "-id", *window, "_NET_WM_ALLOWED_ACTIONS"}).output;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(actions.find("_NET_WM_ACTION_CLOSE"), std::string::npos) << actions;
    EXPECT_NE(actions.find("_NET_WM_ACTION_MINIMIZE"), std::string::npos) << actions;
    EXPECT_EQ(actions.find("_NET_WM_ACTION_MAXIMIZE"), std::string::npos) << actions;
    // The window manager draws a maximise button unless the window's decoration hints leave it out.
    const std::string hints = runCommand({"xprop", "-id", *window, "-notype", "32c", "_MOTIF_WM_HINTS"}).output;
    const auto equals = hints.find('=');
    ASSERT_NE(equals, std::string::npos) << hints;
    std::vector<long> fields;
    std::stringstream list(hints.substr(equals + 1));
    for (std::string field; std::getline(list, field, ',');) fields.push_back(std::stol(field));
    ASSERT_GE(fields.size(), 3u) << hints;
    constexpr long kDecorationsGiven = 2, kAll = 1, kMaximise = 0x40;
    EXPECT_TRUE(fields[0] & kDecorationsGiven) << hints;
    EXPECT_FALSE(fields[2] & (kAll | kMaximise)) << hints;
    grab("first-run-decorated");
}

// With outside access on (on a router the user allowed it on before, which does not answer, so the
// host keeps retrying the mapping) the GUI thread rests while nothing changes, and a picker opened
// in the settings window is still open seconds later.
TEST_F(X11AppTest, WithOutsideAccessOnAnOpenPickerStaysOpen) {
    const std::string mac = "02:00:00:00:77:02";
    ASSERT_EQ(runCommand({"ip", "-n", lan_->peer().ns, "link", "set", lan_->peer().interface, "address", mac}).exitCode,
              0);
    ASSERT_EQ(runCommand({"ip", "-n", lan_->host().ns, "neigh", "replace", lan_->peer().address, "lladdr", mac, "dev",
                          lan_->host().interface, "nud", "permanent"})
                  .exitCode,
              0);
    const std::string signature = "IPv4.Router=" + lan_->peer().address + ";IPv4.RouterHardwareAddress=" + mac;
    std::string fingerprint = runCommand({"sh", "-c", "printf %s \"$0\" | sha256sum", signature}).output;
    fingerprint = fingerprint.substr(0, fingerprint.find(' '));
    std::string folder = home_;
    for (const char* part : {"/Library", "/Application Support", "/Tovrelin", "/Direct"}) {
        folder += part;
        ::mkdir(folder.c_str(), 0700);
        ASSERT_EQ(::chown(folder.c_str(), uid_, gid_), 0);
    }
    const std::string networks = folder + "/router-networks.json";
    std::ofstream(networks) << "[\"" << fingerprint << "\"]";
    ::chmod(networks.c_str(), 0600);
    ASSERT_EQ(::chown(networks.c_str(), uid_, gid_), 0);
    writeDefaults(R"({"directMac.onboardingFinished": true, "direct.sharingWanted": true, "direct.remoteWanted": true,
                      "loginItem.decided": true})");
    startApp();
    ASSERT_TRUE(app_->until("tray icon shown")) << app_->transcript;
    const pid_t app = app_->child().pid();
    // The GUI thread's (the process's first) voluntary switches: each is a sleep, so a wake-up.
    // Being preempted is not waking, and a loaded machine preempts often.
    auto wakeups = [&] {
        std::ifstream in("/proc/" + std::to_string(app) + "/task/" + std::to_string(app) + "/status");
        long total = 0;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(line.find(':') + 1));
        }
        return total;
    };
    // The first seconds set up the mapping and the punch path; then nothing changes any more.
    bool settled = false;
    for (int i = 0; i < 30 && !settled; ++i) {
        const long at = wakeups();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        settled = wakeups() - at <= 1;
    }
    ASSERT_TRUE(settled) << "the GUI thread never came to rest";

    // The settings window through the panel's Settings… button (top right of the panel).
    clickTrayIcon();
    const auto panel = waitForWindow("^Tovrelin$", true);
    ASSERT_TRUE(panel) << app_->transcript;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto geometry = runCommand({"xdotool", "getwindowgeometry", "--shell", *panel}).output;
    auto field = [&](const std::string& key) {
        const auto at = geometry.find(key + "=");
        return at == std::string::npos ? 0 : std::stoi(geometry.substr(at + key.size() + 1));
    };
    const int right = field("X") + field("WIDTH"), top = field("Y");
    ASSERT_EQ(runCommand({"xdotool", "mousemove", std::to_string(right - 45), std::to_string(top + 31), "click", "1"})
                  .exitCode,
              0);
    const auto settings = waitForWindow("^Settings$", true);  // a window, not a menu item: no ellipsis
    ASSERT_TRUE(settings) << app_->transcript;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    geometry = runCommand({"xdotool", "getwindowgeometry", "--shell", *settings}).output;
    // The language picker: the first row of the General tab, at its right end.
    const int pickerX = field("X") + 555, pickerY = field("Y") + 116;
    auto shown = [&] {
        auto found = runCommand({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(app)}).output;
        return std::count(found.begin(), found.end(), '\n');
    };
    const auto before = shown();
    ASSERT_EQ(
        runCommand({"xdotool", "mousemove", std::to_string(pickerX), std::to_string(pickerY), "click", "1"}).exitCode,
        0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto open = shown();
    ASSERT_GT(open, before) << "no picker opened";
    grab("picker-open");

    // The popup's opening can take a while longer on a loaded machine; what must not go on is
    // waking for nothing once it is open.
    for (int i = 0; i < 10; ++i) {
        const long at = wakeups();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (wakeups() - at <= 1) break;
    }
    const long quiet = wakeups();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_EQ(shown(), open) << "the picker closed";
    EXPECT_LE(wakeups() - quiet, 5) << "the GUI thread kept waking";
    grab("picker-after-5s");
    key("Escape");
}

// The paired device's screen files carry this host's screen port and a one-use token, and the test
// viewer, on the host's loopback, gets in with them and is sent a still picture of the display.
TEST_F(X11AppTest, APairedDeviceGetsAScreenEndpointThatShowsTheDisplay) {
    ASSERT_TRUE(std::filesystem::exists(kViewer)) << kViewer;
    writeDefaults("{\"remoteDesktop.viewAllowed\": true}");
    startApp();
    ASSERT_TRUE(app_->until("tray icon shown")) << app_->transcript;
    const auto setup = waitForWindow("^Tovrelin Setup$", true);
    ASSERT_TRUE(setup) << app_->transcript;
    ASSERT_TRUE(waitForFocus(*setup));
    key("Return");  // Mac connections on, which resumes the screen service
    const auto scanned = scanScreen("screen-qr");
    ASSERT_TRUE(scanned) << app_->transcript;
    PairingPeer peer(lan_->peer(),
                     {"--invitation", *scanned, "--name", "Kim's iPad", "--poll-interval-ms", "300", "--polls", "100"});
    ASSERT_TRUE(peer.until("state waiting", std::chrono::seconds(60))) << peer.transcript;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    key("Return");  // approve with the offered access
    ASSERT_TRUE(peer.until("state finished", std::chrono::seconds(60))) << peer.transcript;
    EXPECT_TRUE(peer.child().wait(std::chrono::seconds(10)));
    const Json stored = parseJson(registry());
    ASSERT_EQ(stored["devices"].size(), 1u);
    const std::string device = stored["devices"][0]["id"].get<std::string>();
    std::string lower = device;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    const std::string direct = home_ + "/Library/Application Support/Tovrelin/Direct/";

    // The files are rewritten whenever the host renews the tokens, so each try reads them afresh.
    std::string lastOutput;
    bool shown = false;
    for (int attempt = 0; attempt < 20 && !shown; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        Json endpoint, descriptor;
        try {
            std::ifstream e(direct + "screen-" + lower + ".json"), d(direct + "screen-" + lower + "-lan.json");
            endpoint = parseJson(std::string((std::istreambuf_iterator<char>(e)), {}));
            descriptor = parseJson(std::string((std::istreambuf_iterator<char>(d)), {}));
        } catch (const std::exception&) {
            continue;
        }
        if (!endpoint.contains("port") || !descriptor["screen"].contains("token")) continue;
        const std::string token = endpoint["token"].get<std::string>();
        const std::int64_t port = endpoint["port"].get<std::int64_t>();
        if (descriptor["screen"]["token"].get<std::string>() != token) continue;  // caught mid-rewrite
        EXPECT_EQ(descriptor["screen"]["port"].get<std::int64_t>(), port);
        EXPECT_EQ(token.size(), 44u);
        auto viewer = lan_->exec(lan_->host(), {kViewer, std::to_string(port), token, "--still", "--wait", "10"});
        lastOutput = viewer.output;
        shown = viewer.exitCode == 0;
    }
    ASSERT_TRUE(shown) << lastOutput << "\n" << app_->transcript;
    EXPECT_NE(lastOutput.find("\"kind\":\"ready\""), std::string::npos) << lastOutput;
    EXPECT_NE(lastOutput.find("still 1280x900 jpeg "), std::string::npos) << lastOutput;

    app_->child().signalGroup(SIGTERM);
    EXPECT_TRUE(app_->child().wait(std::chrono::seconds(15)));
    ASSERT_TRUE(app_->child().result());
    EXPECT_EQ(app_->child().result()->status(), 0) << app_->wholeTranscript();
    // Quitting shut the screen service down: its listener is gone with the process, and the
    // saved switch stays for the next start.
    std::ifstream saved(home_ + "/.config/Tovrelin/defaults.json");
    const Json defaults = parseJson(std::string((std::istreambuf_iterator<char>(saved)), {}));
    EXPECT_EQ(defaults.value("remoteDesktop.viewAllowed", false), true);
}

const char* const kIconSizes[] = {"16", "22", "24", "32", "48", "64", "128", "256"};
// The sizes of the desktop's own fallback icon theme (hicolor) up to the largest a window shows.
const char* const kThemeSizes[] = {"16", "22", "24", "32", "36", "48", "64", "72", "96", "128", "192", "256", "512"};

// The application as a user gets it: installed under a prefix, or unpacked from its Debian package.
// Either way it starts from there with an empty home, and its windows carry the application icon.
class X11InstalledAppTest : public X11AppTest {
protected:
    void SetUp() override {
        X11AppTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (const char* program :
             {"cmake", "dh", "dpkg-deb", "dpkg", "xprop", "desktop-file-validate", "appstreamcli"}) {
            ASSERT_TRUE(onPath(program)) << program << " is not installed (scripts/deps)";
        }
    }

    // Starts the program, waits for the first-run window and checks the icon it carries. `share` is
    // the data folder of the tree under test: the program's desktop finds its icons there, in the
    // icon theme every desktop has (its index is the test's own, never the machine's), and nowhere
    // else.
    void startsToItsFirstRunWindow(const std::string& program, const std::string& share,
                                   const std::string& screenshot) {
        const std::string theme = folder_ + "/theme/icons/hicolor";
        std::filesystem::create_directories(theme);
        std::ofstream index(theme + "/index.theme");
        index << "[Icon Theme]\nName=Hicolor\nComment=Fallback icon theme\nHidden=true\nDirectories=";
        for (const char* size : kThemeSizes) index << size << "x" << size << "/apps,";
        index << "scalable/apps\n";
        for (const char* size : kThemeSizes) {
            index << "\n[" << size << "x" << size << "/apps]\nSize=" << size
                  << "\nContext=Applications\nType=Threshold\n";
        }
        index << "\n[scalable/apps]\nMinSize=1\nSize=128\nMaxSize=256\nContext=Applications\nType=Scalable\n";
        index.close();
        for (std::filesystem::path at = theme; at != folder_; at = at.parent_path()) ::chmod(at.c_str(), 0755);
        ::chmod((theme + "/index.theme").c_str(), 0644);
        startApp(program, {"XDG_DATA_DIRS=" + folder_ + "/theme:" + share});
        ASSERT_TRUE(app_->until("tray icon shown")) << app_->transcript;
        const auto window = waitForWindow("^Tovrelin Setup$", true);
        ASSERT_TRUE(window) << "no first-run window\n" << app_->transcript;
        grab(screenshot);
        // The window names its icon to the window manager in every size it has.
        const auto icon = runCommand({"xprop", "-len", "100000000", "-id", *window, "_NET_WM_ICON"});
        EXPECT_EQ(icon.exitCode, 0) << icon.output.substr(0, 200);
        std::string sizes;
        for (std::size_t at = 0; (at = icon.output.find("Icon (", at)) != std::string::npos; ++at) {
            sizes += icon.output.substr(at + 6, icon.output.find(')', at) - at - 6) + ",";
        }
        EXPECT_EQ(sizes, "16 x 16,22 x 22,24 x 24,32 x 32,48 x 48,64 x 64,128 x 128,256 x 256,");
        // The class the desktop entry's StartupWMClass names, so docks group the window with it.
        const auto windowClass = runCommand({"xprop", "-id", *window, "WM_CLASS"});
        EXPECT_NE(windowClass.output.find("\"Tovrelin\", \"Tovrelin\""), std::string::npos) << windowClass.output;
        app_->child().signalGroup(SIGTERM);
        EXPECT_TRUE(app_->child().wait(std::chrono::seconds(15)));
        ASSERT_TRUE(app_->child().result());
        EXPECT_EQ(app_->child().result()->status(), 0) << app_->wholeTranscript();
        app_.reset();
    }

    static std::string text(const std::string& path) {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
};

TEST_F(X11InstalledAppTest, InstalledUnderAPrefixItStartsFromThereWithValidDesktopFiles) {
    const std::string root = folder_ + "/root";
    const auto installed =
        runCommand({"env", "DESTDIR=" + root, "cmake", "--install", TOVRELIN_BINARY_DIR, "--prefix", "/usr"});
    ASSERT_EQ(installed.exitCode, 0) << installed.output;
    const std::string usr = root + "/usr";

    const std::string entry = usr + "/share/applications/dev.tovrelin.Tovrelin.desktop";
    const std::string metainfo = usr + "/share/metainfo/dev.tovrelin.Tovrelin.metainfo.xml";
    const auto validEntry = runCommand({"desktop-file-validate", entry});
    EXPECT_EQ(validEntry.exitCode, 0) << validEntry.output;
    const auto validMetainfo = runCommand({"appstreamcli", "validate", "--no-net", metainfo});
    EXPECT_EQ(validMetainfo.exitCode, 0) << validMetainfo.output;
    // The entry starts the program that is installed, under the name its icon has in the theme.
    EXPECT_NE(text(entry).find("\nExec=Tovrelin\n"), std::string::npos) << text(entry);
    EXPECT_NE(text(entry).find("\nIcon=dev.tovrelin.Tovrelin\n"), std::string::npos) << text(entry);
    EXPECT_NE(text(entry).find("\nStartupWMClass=Tovrelin\n"), std::string::npos) << text(entry);

    const std::string icons = usr + "/share/icons/hicolor/";
    EXPECT_TRUE(std::filesystem::is_regular_file(icons + "scalable/apps/dev.tovrelin.Tovrelin.svg"));
    for (const char* size : kIconSizes) {
        const std::string png = icons + size + "x" + size + "/apps/dev.tovrelin.Tovrelin.png";
        const auto identified = runCommand({"identify", "-format", "%w %h", png});
        EXPECT_EQ(identified.output, std::string(size) + " " + size) << png;
    }

    // The launchers lead into the installed tree, which keeps the layout the programs find each
    // other and Info.json by.
    const std::string contents = usr + "/lib/tovrelin/Tovrelin.app/Contents";
    EXPECT_EQ(std::filesystem::read_symlink(usr + "/bin/Tovrelin"),
              "../lib/tovrelin/Tovrelin.app/Contents/MacOS/Tovrelin");
    EXPECT_EQ(std::filesystem::canonical(usr + "/bin/TovrelinTaskBridge"),
              std::filesystem::canonical(contents + "/Resources/Tools/TovrelinTaskBridge"));
    EXPECT_EQ(parseJson(text(contents + "/Info.json"))["CFBundleIdentifier"], "dev.tovrelin.Tovrelin");
    EXPECT_EQ(runCommand({usr + "/bin/TovrelinTaskBridge"}).exitCode, 0);

    startsToItsFirstRunWindow(usr + "/bin/Tovrelin", usr + "/share", "installed-first-run");
}

TEST_F(X11InstalledAppTest, TheDebianPackageNamesWhatItNeedsAndItsProgramStartsUnpacked) {
    const auto packed = testing::buildDebianPackage(folder_ + "/package");
    const std::string& deb = packed.deb;
    ASSERT_FALSE(deb.empty()) << packed.output;

    // Dependencies: the programs it runs, and the libraries computed from what it links.
    const auto depends = runCommand({"dpkg-deb", "-f", deb, "Depends"});
    ASSERT_EQ(depends.exitCode, 0) << depends.output;
    std::set<std::string> named;
    std::stringstream list(depends.output);
    for (std::string item; std::getline(list, item, ',');) {
        item.erase(0, item.find_first_not_of(" \n"));
        named.insert(item.substr(0, item.find_first_of(" \n")));
    }
    for (const char* needed : {"openssh-server", "openssh-client", "openssl", "tmux", "zsh", "qt6-qpa-plugins",
                               "libqt6widgets6", "libqt6svg6", "libssl3", "libqrencode4", "libc6"}) {
        EXPECT_TRUE(named.count(needed)) << needed << " missing from: " << depends.output;
    }

    const auto contents = runCommand({"dpkg-deb", "-c", deb});
    ASSERT_EQ(contents.exitCode, 0) << contents.output;
    std::vector<std::string> expected = {
        "./usr/bin/Tovrelin -> ../lib/tovrelin/Tovrelin.app/Contents/MacOS/Tovrelin",
        "./usr/bin/TovrelinTaskBridge -> ../lib/tovrelin/Tovrelin.app/Contents/Resources/Tools/TovrelinTaskBridge",
        "./usr/lib/tovrelin/Tovrelin.app/Contents/Info.json",
        "./usr/lib/tovrelin/Tovrelin.app/Contents/MacOS/Tovrelin",
        "./usr/lib/tovrelin/Tovrelin.app/Contents/Resources/Tools/TovrelinTaskBridge",
        "./usr/share/applications/dev.tovrelin.Tovrelin.desktop",
        "./usr/share/metainfo/dev.tovrelin.Tovrelin.metainfo.xml",
        "./usr/share/icons/hicolor/scalable/apps/dev.tovrelin.Tovrelin.svg",
        // Paired devices run the bridge tool by this path.
        "./Applications/Tovrelin.app -> /usr/lib/tovrelin/Tovrelin.app",
    };
    for (const char* size : kIconSizes) {
        expected.push_back(std::string("./usr/share/icons/hicolor/") + size + "x" + size +
                           "/apps/dev.tovrelin.Tovrelin.png");
    }
    for (const auto& path : expected) {
        EXPECT_NE(contents.output.find(" " + path + "\n"), std::string::npos) << path << " missing from:\n"
                                                                              << contents.output;
    }

    // Unpacked into a throw-away root (never installed on this machine), it runs from there; the
    // devices' path leads into the tree, which an installed package has at its root.
    const std::string root = folder_ + "/unpacked";
    const auto unpacked = runCommand({"dpkg", "-x", deb, root});
    ASSERT_EQ(unpacked.exitCode, 0) << unpacked.output;
    ::chmod(root.c_str(), 0755);
    const auto tree = std::filesystem::read_symlink(root + "/Applications/Tovrelin.app");
    EXPECT_EQ(tree, "/usr/lib/tovrelin/Tovrelin.app");
    EXPECT_EQ(runCommand({root + tree.string() + "/Contents/Resources/Tools/TovrelinTaskBridge"}).exitCode, 0);
    startsToItsFirstRunWindow(root + "/usr/bin/Tovrelin", root + "/usr/share", "packaged-first-run");
}

}  // namespace
}  // namespace tovrelin::app
