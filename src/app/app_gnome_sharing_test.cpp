// Screen sharing in the application as a GNOME user runs it: GNOME Shell (headless, Debian's, on a
// bus of the test's), the application as the session's user in the host namespace of a private
// LAN, a device paired for the screen (its registration written as a pairing leaves it), and that
// device's viewer streaming from the host's loopback.

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <pwd.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/testing/netns.h"
#include "base/testing/openssl_cli.h"
#include "base/testing/output_lines.h"
#include "base/testing/sanitizer_env.h"
#include "base/uuid.h"
#include "platform/desktop/mutter_remote_desktop.h"
#include "platform/desktop/testing/gnome_shell_test_session.h"
#include "screen_viewer/screen_viewer.h"

namespace tovrelin::app {
namespace {

using namespace std::chrono_literals;
using remote::RemoteDesktopMessage;
using tovrelin::testing::NetnsLan;
using tovrelin::testing::runCommand;
using Kind = RemoteDesktopMessage::Kind;
using GnomeShell = desktop::testing::GnomeShellTestSession;

const std::string kApp = TOVRELIN_BINARY_DIR "/Tovrelin.app/Contents/MacOS/Tovrelin";
constexpr const char* kUser = "tovrelin-test";
constexpr int kWidth = 1280, kHeight = 800;

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

std::optional<Json> readJson(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    try {
        return parseJson(std::string((std::istreambuf_iterator<char>(in)), {}));
    } catch (const std::exception&) {
        return std::nullopt;  // caught while it is rewritten
    }
}

// The centre of the pixels of one colour in the picture's top rows, when enough of them are there.
std::optional<std::pair<int, int>> centreOf(const Bytes& jpeg, int red, int green, int blue) {
    tjhandle handle = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colourspace);
    std::vector<unsigned char> rgb(std::size_t(width) * height * 3);
    tjDecompress2(handle, jpeg.data(), jpeg.size(), rgb.data(), width, width * 3, height, TJPF_RGB, 0);
    tjDestroy(handle);
    long sumX = 0, sumY = 0, count = 0;
    for (int y = 0; y < 40 && y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const unsigned char* p = &rgb[(std::size_t(y) * width + x) * 3];
            if (std::abs(p[0] - red) <= 40 && std::abs(p[1] - green) <= 40 && std::abs(p[2] - blue) <= 40) {
                sumX += x, sumY += y, ++count;
            }
        }
    }
    if (count < 40) return std::nullopt;
    return std::pair{int(sumX / count), int(sumY / count)};
}

class GnomeShellAppSharing : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for GNOME Shell and the namespace LAN";
        const passwd* user = ::getpwnam(kUser);
        ASSERT_NE(user, nullptr) << "no " << kUser << " (scripts/test-setup)";
        uid_ = user->pw_uid;
        gid_ = user->pw_gid;
        ASSERT_TRUE(std::filesystem::exists(kApp)) << kApp;

        lan_.emplace();
        // The host's LAN is where its default route goes.
        ASSERT_EQ(
            runCommand({"ip", "-n", lan_->host().ns, "route", "add", "default", "via", lan_->peer().address}).exitCode,
            0);
        // A Wayland session without Xwayland: the application's windows are on Qt's Wayland
        // platform, where the shell's own sign is the sharing's only sign.
        shell_.emplace(kWidth, kHeight, false, std::vector<std::string>{}, std::vector<std::string>{kUser});
        // The session's user reaches the shell's Wayland display and PipeWire in the test's runtime
        // folder, as the owner of a session does.
        const std::filesystem::path runtime = std::getenv("XDG_RUNTIME_DIR");
        for (const auto& folder : {runtime.parent_path(), runtime}) ::chmod(folder.c_str(), 0711);
        for (const auto& socket : {runtime / shell_->waylandDisplay(), runtime / "pipewire-0"}) {
            ASSERT_EQ(::chmod(socket.c_str(), 0777), 0) << socket;
        }
        waylandSocket_ = (runtime / shell_->waylandDisplay()).string();
        pipewireFolder_ = runtime.string();

        folder_ = temp_.path().string();
        ::chmod(folder_.c_str(), 0755);
        home_ = folder_ + "/home";
        appRuntime_ = folder_ + "/run";
        for (const auto& path : {home_, appRuntime_}) ownFolder(path);
        direct_ = home_ + "/Library/Application Support/Tovrelin/Direct/";
        for (const auto& path : {home_ + "/Library", home_ + "/Library/Application Support",
                                 home_ + "/Library/Application Support/Tovrelin", direct_, home_ + "/.config",
                                 home_ + "/.config/Tovrelin"}) {
            ownFolder(path);
        }
        pairDevice();
        writeDefaults(true);
        const auto suppressions = folder_ + "/lsan-qt.supp";
        std::ofstream(suppressions) << "leak:libQt6WaylandClient.so\nleak:QDBusMetaObject::createMetaObject\n";
        ::chmod(suppressions.c_str(), 0644);
        suppressions_ = suppressions;
    }

    void TearDown() override {
        if (app_ && app_->child().running()) {
            app_->child().signalGroup(SIGTERM);
            app_->exitStatus(30s);
        }
    }

    void ownFolder(const std::string& path) {
        ::mkdir(path.c_str(), 0700);
        ASSERT_EQ(::chown(path.c_str(), uid_, gid_), 0) << path;
    }

    void ownFile(const std::string& path, const std::string& text) {
        std::ofstream(path) << text;
        ::chmod(path.c_str(), 0600);
        ASSERT_EQ(::chown(path.c_str(), uid_, gid_), 0) << path;
    }

    // The registry and host key pair a pairing leaves, with one device allowed to control the screen.
    void pairDevice() {
        for (const char* name : {"host_ed25519", "device"}) {
            const std::string file = (name == std::string("device") ? folder_ + "/" : direct_) + name;
            ASSERT_EQ(runCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", file}).exitCode, 0);
        }
        auto publicLine = [](const std::string& key) {
            const auto fields = trimmed(runCommand({"ssh-keygen", "-y", "-f", key}).output);
            return fields.substr(0, fields.find(' ', fields.find(' ') + 1));
        };
        for (const char* name : {"host_ed25519", "host_ed25519.pub"}) {
            ::chmod((direct_ + name).c_str(), 0600);
            ASSERT_EQ(::chown((direct_ + name).c_str(), uid_, gid_), 0);
        }
        device_ = Uuid::random();
        Json registry = {{"version", 2},
                         {"macID", Uuid::random().string()},
                         {"hostPublicKey", publicLine(direct_ + "host_ed25519")},
                         {"localPort", 52000},
                         {"devices", Json::array({Json{{"id", device_.string()},
                                                       {"name", "Kim's iPad"},
                                                       {"kind", "iPad"},
                                                       {"publicKey", publicLine(folder_ + "/device")},
                                                       {"createdAt", 787000000.5},
                                                       {"access", "screenControl"},
                                                       {"remoteShell", false}}})}};
        ownFile(direct_ + "registry.json", registry.dump());
    }

    // The settings as the person left them: set up, connections on, and screen sharing on or off.
    void writeDefaults(bool sharing) {
        Json defaults = {{"directMac.onboardingFinished", true}, {"direct.sharingWanted", true},
                         {"direct.remoteWanted", false},         {"loginItem.decided", true},
                         {"remoteDesktop.viewAllowed", sharing}, {"remoteDesktop.controlAllowed", sharing}};
        ownFile(defaultsPath(), defaults.dump());
    }
    std::string defaultsPath() const { return home_ + "/.config/Tovrelin/defaults.json"; }

    void startApp() {
        std::vector<std::string> command{"setpriv",
                                         "--reuid=" + std::to_string(uid_),
                                         "--regid=" + std::to_string(gid_),
                                         "--clear-groups",
                                         "env",
                                         "-i",
                                         "HOME=" + home_,
                                         "XDG_RUNTIME_DIR=" + appRuntime_,
                                         "WAYLAND_DISPLAY=" + waylandSocket_,
                                         "PIPEWIRE_RUNTIME_DIR=" + pipewireFolder_,
                                         "DBUS_SESSION_BUS_ADDRESS=" + shell_->busAddress(),
                                         "XDG_SESSION_TYPE=wayland",
                                         "XDG_CURRENT_DESKTOP=GNOME",
                                         "XDG_DATA_DIRS=" + folder_ + "/share",
                                         "TOVRELIN_REPORT_STARTUP=1",
                                         "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                         "LANG=C.UTF-8",
                                         "ASAN_OPTIONS=fast_unwind_on_malloc=0",
                                         "LSAN_OPTIONS=suppressions=" + suppressions_};
        const auto sanitizer = tovrelin::testing::sanitizerEnvironmentEntries();
        command.insert(command.end(), sanitizer.begin(), sanitizer.end());
        command.push_back(kApp);
        SpawnOptions options;
        const auto argv = NetnsLan::execArgv(lan_->host(), command);
        options.executable = trimmed(runCommand({"sh", "-c", "command -v ip"}).output);
        options.arguments.assign(argv.begin() + 1, argv.end());
        app_.emplace(options);
    }

    void quitApp() {
        app_->child().signalGroup(SIGTERM);
        app_->wholeTranscript();
        EXPECT_EQ(app_->exitStatus(30s), 0) << app_->transcript;
    }

    // The device's screen descriptor for the LAN, and its port and token once they match the
    // endpoint file's (the files are rewritten whenever the tokens are renewed).
    std::optional<Json> descriptor() { return readJson(direct_ + "screen-" + device_.lowerString() + "-lan.json"); }
    std::optional<std::pair<std::uint16_t, std::string>> screenEndpoint() {
        const auto endpoint = readJson(direct_ + "screen-" + device_.lowerString() + ".json");
        const auto lan = descriptor();
        if (!endpoint || !lan || !endpoint->contains("port") || !endpoint->contains("token")) return std::nullopt;
        const Json screen = lan->value("screen", Json::object());
        if (screen.value("status", "") != "on" || screen.value("token", "") != endpoint->value("token", "")) {
            return std::nullopt;
        }
        return std::pair{std::uint16_t((*endpoint)["port"].get<int>()), (*endpoint)["token"].get<std::string>()};
    }
    std::optional<std::pair<std::uint16_t, std::string>> waitForEndpoint(std::chrono::seconds limit = 90s) {
        std::optional<std::pair<std::uint16_t, std::string>> found;
        eventually([&] { return (found = screenEndpoint()).has_value(); }, limit);
        return found;
    }

    // The device's viewer on the host's loopback, in control and ready; none when it was refused.
    std::unique_ptr<screen_viewer::ScreenViewer> device(std::uint16_t port, const std::string& token) {
        try {
            auto viewer =
                lan_->runIn(lan_->host(), [&] { return std::make_unique<screen_viewer::ScreenViewer>(port); });
            screen_viewer::HelloOptions hello;
            hello.token = token;
            hello.control = true;
            hello.videoCodecs = std::vector<std::string>{"h264"};
            viewer->hello(hello);
            auto ready = viewer->waitMessage(20s);
            if (!ready || ready->kind != Kind::ready) return nullptr;
            return viewer;
        } catch (const std::exception&) {
            return nullptr;
        }
    }

    // The next message of a kind; the stream's frames are acknowledged meanwhile, as a phone does.
    std::optional<RemoteDesktopMessage> nextOf(screen_viewer::ScreenViewer& viewer, Kind kind,
                                               std::chrono::milliseconds limit = 20s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (auto at = kept_.begin(); at != kept_.end(); ++at) {
                if (at->kind != kind) continue;
                auto found = std::move(*at);
                kept_.erase(at);
                return found;
            }
            if (std::chrono::steady_clock::now() >= until || viewer.closed()) return std::nullopt;
            keepUp(viewer, 100ms);
        }
    }

    // What the application said, all of it once it has ended.
    std::string appSaid() { return app_->child().running() ? app_->transcript : app_->wholeTranscript(); }

    // Waits for `done`, reading the streaming viewer meanwhile as a phone does: a viewer that stops
    // reading has its session ended by the host.
    bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            if (streaming_) {
                keepUp(*streaming_, 100ms);
            } else {
                std::this_thread::sleep_for(100ms);
            }
        }
        return true;
    }

    // Reads what came within `wait`, acknowledging the stream's frames; other messages are kept.
    void keepUp(screen_viewer::ScreenViewer& viewer, std::chrono::milliseconds wait) {
        auto message = viewer.waitMessage(wait);
        while (message) {
            if (message->kind == Kind::videoFrame) {
                RemoteDesktopMessage ack(Kind::streamAck, Uuid::random());
                ack.streamSequence = message->streamSequence;
                viewer.sendRaw(ack.frame());
            }
            kept_.push_back(std::move(*message));
            if (kept_.size() > 64) kept_.pop_front();
            message = viewer.take();
        }
    }

    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::optional<NetnsLan> lan_;
    std::optional<GnomeShell> shell_;
    tovrelin::testing::TempDir temp_;
    std::string folder_, home_, appRuntime_, direct_, waylandSocket_, pipewireFolder_, suppressions_;
    Uuid device_ = Uuid::random();
    std::optional<tovrelin::testing::OutputLines> app_;
    screen_viewer::ScreenViewer* streaming_ = nullptr;
    std::deque<RemoteDesktopMessage> kept_;
};

// GNOME's own stop while the device streams: the person presses the sharing sign in the shell's top
// bar with the shell's pointer. It is their stop, as our indicator's button is: the application
// keeps running, the device's session ends, its descriptor says the screen is off, the switches are
// saved off, the sign goes with the compositor's sessions, and the screen is not shared again (a new
// hello finds no port, nor does the next start) until the person switches sharing on.
TEST_F(GnomeShellAppSharing, GnomesOwnStopEndsTheDevicesStreamAndSharingStaysOffUntilSwitchedOn) {
    startApp();
    auto endpoint = waitForEndpoint();
    ASSERT_TRUE(endpoint) << app_->wholeTranscript();
    auto viewer = device(endpoint->first, endpoint->second);
    ASSERT_TRUE(viewer) << app_->transcript;
    viewer->send(RemoteDesktopMessage(Kind::streamStart, Uuid::random()));
    ASSERT_TRUE(nextOf(*viewer, Kind::streamStarted)) << viewer->closed() << appSaid();
    ASSERT_TRUE(nextOf(*viewer, Kind::videoFrame, 60s)) << viewer->closed() << appSaid();
    streaming_ = viewer.get();
    // The top bar shows in the overview; the sign is its button of the theme's #cd9309.
    ASSERT_TRUE(shell_->showOverview(true));
    std::optional<std::pair<int, int>> sign;
    eventually(
        [&] {
            RemoteDesktopMessage request(Kind::frameRequest, Uuid::random());
            request.maximumEdge = 3840;
            if (!viewer->sendRaw(request.frame())) return true;
            auto frame = nextOf(*viewer, Kind::frame);
            if (frame && frame->image) sign = centreOf(*frame->image, 205, 147, 9);
            return sign.has_value() || viewer->closed();
        },
        30s);
    ASSERT_TRUE(sign) << "GNOME's sharing sign in the top bar\n" << appSaid();

    // The person's press, through a pointer of the shell's (a sharing of the test's own, which the
    // sign stops too).
    desktop::MutterRemoteDesktop person;
    std::uint32_t mainID = 0;
    person.readMonitors(mainID);
    auto hand = person.share(nullptr);
    ASSERT_TRUE(hand->pointerMotion(mainID, sign->first, sign->second));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(hand->pointerButton(BTN_LEFT, true));
    hand->pointerButton(BTN_LEFT, false);

    // The device hears the stop as the end of its session.
    EXPECT_TRUE(eventually([&] { return viewer->closed(); }, 10s));
    streaming_ = nullptr;
    EXPECT_TRUE(app_->child().running()) << app_->wholeTranscript();
    EXPECT_TRUE(eventually(
        [&] {
            const auto lan = descriptor();
            return lan && lan->value("screen", Json::object()).value("status", "") != "on";
        },
        10s))
        << descriptor().value_or(Json()).dump();
    EXPECT_TRUE(eventually(
        [&] {
            const auto saved = readJson(defaultsPath());
            return saved && saved->value("remoteDesktop.viewAllowed", true) == false &&
                   saved->value("remoteDesktop.controlAllowed", true) == false;
        },
        10s))
        << "the switches are saved off";
    hand.reset();
    ASSERT_TRUE(shell_->showOverview(false));
    // A new hello finds no screen port, nor does one after a while: nothing shares on its own, and
    // the sign has gone with the compositor's sessions.
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(screenEndpoint());
    EXPECT_FALSE(device(endpoint->first, endpoint->second)) << "a device is let in";
    EXPECT_EQ(desktop::testing::compositorSessions(), 0u) << "nothing shares again on its own";

    // The next start keeps it off.
    quitApp();
    const auto after = readJson(defaultsPath());
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->value("remoteDesktop.viewAllowed", true));
    startApp();
    EXPECT_FALSE(waitForEndpoint(15s)) << "shared again at the next start";
    quitApp();

    // Switched on again by the person (the switch's saved state), the screen is shared again.
    writeDefaults(true);
    startApp();
    endpoint = waitForEndpoint();
    ASSERT_TRUE(endpoint) << app_->wholeTranscript();
    auto again = device(endpoint->first, endpoint->second);
    ASSERT_TRUE(again) << app_->transcript;
    again->send(RemoteDesktopMessage(Kind::streamStart, Uuid::random()));
    EXPECT_TRUE(nextOf(*again, Kind::videoFrame));
    again.reset();
    quitApp();
}

}  // namespace
}  // namespace tovrelin::app
