// The sharing indicator on GNOME Shell with the Xwayland a GNOME session has, as the application
// runs it there: Qt on the platform the desktop's choice gives it, the screen service over GNOME's
// remote-desktop service, a full-screen Wayland window of the user's that records its input, and a
// viewer in control. The indicator must stand at top centre above that window, also after the
// viewer clicked the window, keep nothing from the window's focus, and let no press of the viewer
// reach it or the window under it.
//
// Qt has one QApplication per process, on one display: these tests' is on the shell's Xwayland,
// the other indicator tests' on an Xvfb. Where that one runs already, a test runs again alone in a
// process of its own.

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

// GLib's headers before Qt's, whose `signals` keyword would break them.
#include "platform/desktop/testing/gnome_shell_test_session.h"

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "base/defaults.h"
#include "base/process.h"
#include "base/testing/scoped_env.h"
#include "platform/desktop/desktop_backend.h"
#include "platform/desktop/mutter_desktop.h"
#include "remote_host/testing/remote_desktop_live_fixture.h"
#include "screen_indicator/screen_sharing_indicator.h"
#include "wayland_client/wayland_test_client.h"

namespace tovrelin::screen_indicator {
namespace {

using remote::RemoteDesktopInput;
using remote::RemoteDesktopMessage;
using tovrelin::testing::ScopedEnv;
using wayland_client::PointerEvent;
using Kind = RemoteDesktopMessage::Kind;

constexpr int kScreenWidth = 1280, kScreenHeight = 800;

// GNOME Shell (with its Xwayland unless told otherwise), the user's window focused on it, the session's variables as a
// GNOME session sets them, and Qt started on the platform the application would choose there.
class GnomeShellIndicatorFixture : public remote_host::testing::LiveServiceFixture {
public:
    // `xwayland`: the session has one (DISPLAY names it), as GNOME sessions mostly do.
    explicit GnomeShellIndicatorFixture(bool xwayland = true)
        : desktop(kScreenWidth, kScreenHeight, xwayland),
          sessionType("XDG_SESSION_TYPE", "wayland"),
          wayland("WAYLAND_DISPLAY", desktop.waylandDisplay()),
          display("DISPLAY", xwayland ? std::optional(desktop.xDisplay()) : std::nullopt),
          authority("XAUTHORITY", xwayland ? std::optional(desktop.xAuthority()) : std::nullopt),
          platform("QT_QPA_PLATFORM", desktop::qtPlatformFor(desktop::DesktopSessionEnvironment::current(),
                                                             desktop::DesktopBackendProbes::session())),
          window(desktop.waylandDisplay()) {
        if (QCoreApplication::instance()) throw std::runtime_error("another QApplication runs in this process");
        application = std::make_unique<QApplication>(argc, argv);
    }
    ~GnomeShellIndicatorFixture() {
        service.reset();
        pump();
        application.reset();
    }

    void startSharing() {
        startService([this] { return desktop::makeMutterDesktopPlatform(loop); });
        service->setControl(true);
        service->setActivityIndicatorFactory([this](std::function<void()> stop) {
            auto made = std::make_shared<ScreenSharingIndicator>(std::move(stop));
            indicator = made;
            return made;
        });
    }

    void pump() {
        QCoreApplication::processEvents();
        loop.poll();
    }
    // Runs the service's loop and Qt's until `ready` holds.
    bool until(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return loop.runUntil(
            [&] {
                QCoreApplication::processEvents();
                return ready();
            },
            limit);
    }
    void wait(std::chrono::milliseconds time) {
        until([] { return false; }, time);
    }

    std::optional<RemoteDesktopMessage> still(screen_viewer::ScreenViewer& viewer) {
        RemoteDesktopMessage request(Kind::frameRequest, Uuid::random());
        request.maximumEdge = 3840;
        viewer.send(request);
        return nextOf(viewer, Kind::frame);
    }

    bool inject(screen_viewer::ScreenViewer& viewer, const RemoteDesktopInput& input) {
        RemoteDesktopMessage message(Kind::input, Uuid::random());
        message.input = input;
        viewer.send(message);
        auto reply = nextOf(viewer, Kind::ack);
        return reply && reply->id == message.id;
    }

    int windowButtons() {
        int count = 0;
        for (const auto& event : window.pointerEvents()) {
            if (event.type == PointerEvent::Type::press || event.type == PointerEvent::Type::release) ++count;
        }
        return count;
    }

    desktop::testing::GnomeShellTestSession desktop;
    ScopedEnv sessionType, wayland, display, authority, platform;
    wayland_client::WaylandTestClient window;
    int argc = 1;
    char name[24] = "indicator_gnome_test";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
    std::weak_ptr<ScreenSharingIndicator> indicator;
};

// True when the running test was run in a child process instead, its result reported here.
bool ranInAProcessOfItsOwn() {
    if (!QCoreApplication::instance()) return false;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    ProcessOptions options;
    options.executable = std::filesystem::read_symlink("/proc/self/exe").string();
    options.arguments = {"--gtest_filter=" + std::string(test->test_suite_name()) + "." + test->name()};
    options.inheritEnvironment = true;
    options.timeout = std::chrono::minutes(5);
    const auto result = runProcess(options);
    EXPECT_TRUE(result.exited && result.exitCode == 0) << std::string(result.output.begin(), result.output.end());
    return true;
}

RemoteDesktopInput clickAt(const Uuid& geometry, int x, int y) {
    RemoteDesktopInput input;
    input.kind = RemoteDesktopInput::Kind::click;
    input.geometryID = geometry;
    input.points = {{static_cast<double>(x) / (kScreenWidth - 1), static_cast<double>(y) / (kScreenHeight - 1)}};
    return input;
}

QImage pictureOf(const RemoteDesktopMessage& frame) {
    if (!frame.image) return {};
    return QImage::fromData(reinterpret_cast<const uchar*>(frame.image->data()), static_cast<int>(frame.image->size()),
                            "JPG");
}

// The indicator's own background (not its text or its button) at points of `place` in the picture:
// it is there, and on top.
bool showsIndicatorAt(const QImage& picture, const QRect& place) {
    if (picture.isNull()) return false;
    const QColor background(0x26, 0x26, 0x2b);
    // Its lower half: GNOME Shell's own banners may come down over its top.
    for (const QPoint& inside : {QPoint(250, 50), QPoint(320, 62), QPoint(6, 50), QPoint(200, 66)}) {
        const QColor got = picture.pixelColor(place.topLeft() + inside);
        if (std::abs(got.red() - background.red()) > 20 || std::abs(got.green() - background.green()) > 20 ||
            std::abs(got.blue() - background.blue()) > 20) {
            return false;
        }
    }
    return true;
}

// Saves a picture when TOVRELIN_INDICATOR_SCREENSHOT names a file prefix.
void keep(const QImage& picture, const std::string& suffix) {
    if (const char* prefix = std::getenv("TOVRELIN_INDICATOR_SCREENSHOT")) {
        picture.save(QString::fromStdString(std::string(prefix) + suffix));
    }
}

// In each of the application's languages, for the pictures kept of it (GetParam()).
class GnomeShellScreenIndicator : public ::testing::TestWithParam<const char*> {};

TEST_P(GnomeShellScreenIndicator, StaysOnTopAtTopCentreTakesNoFocusAndNoViewersPress) {
    if (ranInAProcessOfItsOwn()) return;
    const std::string language = GetParam();
    UserDefaults::standard().set("appLanguage", Json(language));
    GnomeShellIndicatorFixture fixture;
    // The person's window, the only one, has the compositor's focus. (A headless shell has no
    // keyboard: a remote-desktop session of the test's own gives the seat one for the whole test,
    // since ours ends when nothing uses it.)
    ASSERT_TRUE(fixture.window.waitShown());
    desktop::testing::VirtualKeyboard keyboard;
    ASSERT_TRUE(fixture.window.waitFor([&] { return fixture.window.keyboardFocus(); }));
    fixture.startSharing();

    screen_viewer::HelloOptions hello;
    hello.control = true;
    auto viewer = fixture.session(hello);
    ASSERT_TRUE(fixture.until([&] {
        auto shown = fixture.indicator.lock();
        return shown && shown->panel() && shown->panel()->isVisible();
    }));
    auto indicator = fixture.indicator.lock();
    QWidget* panel = indicator->panel();
    auto* button = panel->findChild<QPushButton*>();
    ASSERT_TRUE(button);
    int pressed = 0;
    QObject::connect(button, &QPushButton::pressed, [&] { ++pressed; });
    // The indicator came up while the person's window had the focus: the window keeps it.
    fixture.wait(std::chrono::milliseconds(1500));
    EXPECT_TRUE(fixture.window.keyboardFocus());

    // Top centre of the desktop's usable area, below GNOME Shell's top bar.
    const QRect usable = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect place = panel->geometry();
    EXPECT_EQ(place,
              QRect((kScreenWidth - ScreenSharingIndicator::kWidth) / 2, usable.y() + ScreenSharingIndicator::kMargin,
                    ScreenSharingIndicator::kWidth, ScreenSharingIndicator::kHeight));
    EXPECT_GT(usable.y(), 0) << "the top bar's room";

    // In the picture the viewer gets, once the compositor has drawn it.
    std::optional<RemoteDesktopMessage> picture;
    bool drawn = false;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !drawn && std::chrono::steady_clock::now() < deadline;) {
        fixture.window.fill(std::nullopt);  // new damage: a picture of the desktop as it is now
        picture = fixture.still(*viewer);
        ASSERT_TRUE(picture);
        drawn = showsIndicatorAt(pictureOf(*picture), place);
        if (!drawn) fixture.wait(std::chrono::milliseconds(200));
    }
    keep(pictureOf(*picture), "-gnome-" + language + ".png");
    ASSERT_TRUE(drawn);
    ASSERT_TRUE(picture->geometryID);

    // A grid over the whole indicator, its edges and its stop button's middle included: every click
    // is taken (the session goes on), none reaches the indicator or the window under it.
    const QPoint stop = button->mapToGlobal(button->rect().center());
    std::vector<QPoint> grid = {stop};
    for (int row = 0; row < 4; ++row) {
        for (int column = 0; column < 6; ++column) {
            grid.emplace_back(place.x() + column * (place.width() - 1) / 5, place.y() + row * (place.height() - 1) / 3);
        }
    }
    fixture.window.clear();
    for (const QPoint& point : grid) {
        SCOPED_TRACE(std::to_string(point.x()) + "," + std::to_string(point.y()));
        ASSERT_TRUE(fixture.inject(*viewer, clickAt(*picture->geometryID, point.x(), point.y())));
    }
    // Time for a press to arrive anywhere: none may.
    fixture.wait(std::chrono::milliseconds(1000));
    EXPECT_EQ(fixture.windowButtons(), 0);
    EXPECT_EQ(pressed, 0);
    EXPECT_TRUE(*fixture.service->enabled);
    EXPECT_TRUE(*fixture.service->viewAllowed);
    EXPECT_FALSE(viewer->closed());

    // The viewer clicks the window, which comes forward: the indicator stays above it.
    ASSERT_TRUE(fixture.inject(*viewer, clickAt(*picture->geometryID, 320, 600)));
    ASSERT_TRUE(fixture.until([&] { return fixture.windowButtons() == 2; }));
    fixture.window.fill(std::nullopt);
    auto after = fixture.still(*viewer);
    ASSERT_TRUE(after);
    EXPECT_TRUE(showsIndicatorAt(pictureOf(*after), place));
    keep(pictureOf(*after), "-gnome-" + language + "-after-click.png");

    // All the while the person's window kept the keyboard: keys typed go to it.
    EXPECT_TRUE(fixture.window.keyboardFocus());
    EXPECT_EQ(QGuiApplication::focusWindow(), nullptr);
    fixture.window.clear();
    RemoteDesktopInput typing;
    typing.kind = RemoteDesktopInput::Kind::text;
    typing.geometryID = *picture->geometryID;
    typing.text = "still here";
    ASSERT_TRUE(fixture.inject(*viewer, typing));
    EXPECT_TRUE(fixture.until([&] { return fixture.window.typed() == "still here"; })) << fixture.window.typed();

    UserDefaults::standard().set("appLanguage", Json(std::string("en")));
}

INSTANTIATE_TEST_SUITE_P(GnomeShell, GnomeShellScreenIndicator, ::testing::Values("en", "ko"),
                         [](const auto& info) { return std::string(info.param); });

// Unmanaged, the indicator is above every window, but never above GNOME Shell's lock screen: the
// shell keeps the lock screen over the X windows that bypass the window manager.
TEST(GnomeShellScreenIndicatorLocked, IsNeverDrawnOverTheLockScreen) {
    if (ranInAProcessOfItsOwn()) return;
    GnomeShellIndicatorFixture fixture;
    ASSERT_TRUE(fixture.window.waitShown());
    auto platform = desktop::makeMutterDesktopPlatform(fixture.loop);
    ScreenSharingIndicator indicator([] {});
    indicator.update(remote_host::RemoteDesktopActivity::controlling);
    ASSERT_TRUE(fixture.until([&] { return indicator.panel() && indicator.panel()->isVisible(); }));
    const QRect place = indicator.panel()->geometry();
    // The compositor's own picture of the display.
    auto picture = [&] {
        const auto shot = platform.capture->screenshot(platform.displays->mainDisplayID());
        if (!shot) return QImage();
        return QImage(shot->plane(0), shot->width(), shot->height(), static_cast<int>(shot->stride(0)),
                      QImage::Format_RGB32)
            .copy();
    };
    ASSERT_TRUE(fixture.until([&] { return showsIndicatorAt(picture(), place); }));

    ASSERT_TRUE(fixture.desktop.screenSaver("Lock"));
    // The lock screen's curtain comes down; the indicator is shown again meanwhile, as the service's
    // watchdog does every second.
    for (int i = 0; i < 4; ++i) {
        fixture.wait(std::chrono::milliseconds(1000));
        indicator.update(remote_host::RemoteDesktopActivity::controlling);
    }
    fixture.wait(std::chrono::milliseconds(500));
    const QImage locked = picture();
    keep(locked, "-gnome-locked.png");
    ASSERT_FALSE(locked.isNull());
    EXPECT_FALSE(showsIndicatorAt(locked, place));
}

// A session without Xwayland: Qt runs on its Wayland platform, where the compositor would put the
// indicator wherever it likes, under any window raised over it, and take a device's presses on its
// stop button. No window of ours comes up: GNOME Shell's own sign of the sharing stands alone.
TEST(GnomeShellScreenIndicatorWithoutXwayland, ShowsNoWindowOfItsOwn) {
    if (ranInAProcessOfItsOwn()) return;
    GnomeShellIndicatorFixture fixture(false);
    ASSERT_TRUE(fixture.window.waitShown());
    ASSERT_TRUE(QGuiApplication::platformName().startsWith("wayland")) << QGuiApplication::platformName().toStdString();
    ScreenSharingIndicator indicator([] {});
    indicator.update(remote_host::RemoteDesktopActivity::controlling);
    fixture.wait(std::chrono::milliseconds(1500));
    EXPECT_TRUE(QGuiApplication::topLevelWindows().isEmpty());
    EXPECT_FALSE(indicator.panel() && indicator.panel()->isVisible());
    EXPECT_FALSE(indicator.windowID());
}

}  // namespace
}  // namespace tovrelin::screen_indicator

// Qt's Wayland platform leaves some of its compositor objects to the process's end once its
// QApplication is gone; not ours to chase (the test client's own are checked where it is used alone).
extern "C" const char* __lsan_default_suppressions() { return "leak:libwayland-client.so\n"; }
