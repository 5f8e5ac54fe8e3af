// The sharing indicator on Xvfb: where it stands, on which workspaces, that it never takes the
// focus, its texts in English and Korean, and its button stopping a running screen service for the
// local user but never for a remote viewer.

#include "screen_indicator/screen_sharing_indicator.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/defaults.h"
#include "base/testing/expect.h"
#include "base/testing/desktop_session.h"
#include "platform/desktop/session_screen_lock.h"
#include "platform/desktop/x11_connection.h"
#include "platform/desktop/x11_input.h"
#include "platform/desktop/testing/x11_test_support.h"
#include "remote_host/testing/remote_desktop_control_fixture.h"

namespace tovrelin::screen_indicator {
namespace {

using remote::RemoteDesktopMessage;
using remote_host::RemoteDesktopActivity;

// The program's X server and session bus, and one QApplication on them, as a desktop session has.
struct Session {
    Session() : server(tovrelin::testing::privateDisplay()) {
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        application = std::make_unique<QApplication>(argc, argv);
    }
    const tovrelin::testing::XvfbServer& server;
    int argc = 1;
    char name[16] = "indicator_test";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
};

// Ended when the tests are over, before static objects go: Qt's own globals are gone by then, and
// a QApplication torn down after them crashes the test program on its way out.
std::unique_ptr<Session> sharedSession;

struct SessionEnvironment : ::testing::Environment {
    void TearDown() override { sharedSession.reset(); }
};
[[maybe_unused]] auto* const sessionEnvironment = ::testing::AddGlobalTestEnvironment(new SessionEnvironment);

Session& session() {
    if (!sharedSession) sharedSession = std::make_unique<Session>();
    return *sharedSession;
}

void setLanguage(const char* code) { UserDefaults::standard().set("appLanguage", Json(std::string(code))); }

bool settle(const std::function<bool()>& condition) {
    return tovrelin::testing::eventually(
        [&] {
            QCoreApplication::processEvents();
            return condition();
        },
        std::chrono::seconds(5));
}

// Saves a picture of the screen when TOVRELIN_INDICATOR_SCREENSHOT names a file prefix.
void screenshot(const std::string& suffix) {
    const char* prefix = std::getenv("TOVRELIN_INDICATOR_SCREENSHOT");
    if (!prefix) return;
    QCoreApplication::processEvents();
    QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString(std::string(prefix) + suffix));
}

// The 32-bit items of a window property, read by another client.
std::vector<unsigned long> property(Display* display, unsigned long window, const char* name) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> items;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 64, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) == Success &&
        data) {
        // Xlib hands 32-bit items out as longs, sign-extended.
        const auto* longs = reinterpret_cast<const unsigned long*>(data);
        if (format == 32) {
            for (unsigned long i = 0; i < count; ++i) items.push_back(longs[i] & 0xFFFFFFFFul);
        }
        XFree(data);
    }
    return items;
}

TEST(X11ScreenIndicator, ShownTopCentreOnEveryWorkspaceWithoutFocusWithTheActivitysTextAndHidden) {
    session();
    setLanguage("en");
    ScreenSharingIndicator indicator([] {});
    EXPECT_FALSE(indicator.windowID());
    indicator.update(RemoteDesktopActivity::viewing);
    ASSERT_TRUE(settle([&] { return indicator.panel() && indicator.panel()->isVisible(); }));
    auto* panel = indicator.panel();
    // Clear of the tray panel's corner.
    EXPECT_EQ(panel->geometry(), QRect((1440 - 330) / 2, 16, 330, 72));
    {
        const auto connection = desktop::x11::openDisplay(session().server.name());
        Display* other = connection.get();
        const auto window = static_cast<unsigned long>(panel->winId());
        EXPECT_EQ(property(other, window, "_NET_WM_DESKTOP"), std::vector<unsigned long>{0xFFFFFFFF});
        const auto states = property(other, window, "_NET_WM_STATE");
        EXPECT_NE(std::find(states.begin(), states.end(), XInternAtom(other, "_NET_WM_STATE_STICKY", False)),
                  states.end());
        EXPECT_NE(std::find(states.begin(), states.end(), XInternAtom(other, "_NET_WM_STATE_ABOVE", False)),
                  states.end());
    }
    const auto flags = panel->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_EQ(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(QGuiApplication::focusWindow(), nullptr);
    auto* label = panel->findChild<QLabel*>();
    auto* button = panel->findChild<QPushButton*>();
    ASSERT_TRUE(label && button);
    EXPECT_EQ(label->text().toStdString(), "Tovrelin \xC2\xB7 Screen viewed remotely");
    EXPECT_EQ(button->text().toStdString(), "Stop screen sharing");
    EXPECT_EQ(indicator.windowID(), static_cast<std::uint32_t>(panel->winId()));

    indicator.update(RemoteDesktopActivity::controlling);
    ASSERT_TRUE(settle([&] { return label->text().toStdString() == "Tovrelin \xC2\xB7 Screen controlled remotely"; }));
    screenshot("-en.png");

    indicator.update(std::nullopt);
    ASSERT_TRUE(settle([&] { return !panel->isVisible(); }));
    EXPECT_FALSE(indicator.windowID());
    indicator.update(RemoteDesktopActivity::viewing);  // the same window again
    ASSERT_TRUE(settle([&] { return panel->isVisible(); }));
    EXPECT_EQ(indicator.panel(), panel);
}

TEST(X11ScreenIndicator, KoreanTexts) {
    session();
    setLanguage("ko");
    ScreenSharingIndicator indicator([] {});
    indicator.update(RemoteDesktopActivity::controlling);
    ASSERT_TRUE(settle([&] { return indicator.panel() && indicator.panel()->isVisible(); }));
    EXPECT_EQ(indicator.panel()->findChild<QLabel*>()->text().toStdString(),
              "Tovrelin \xC2\xB7 \xEC\x9B\x90\xEA\xB2\xA9\xEC\x97\x90\xEC\x84\x9C \xED\x99\x94\xEB\xA9\xB4 "
              "\xEC\xA1\xB0\xEC\x9E\x91 \xEC\xA4\x91");
    EXPECT_EQ(indicator.panel()->findChild<QPushButton*>()->text().toStdString(),
              "\xED\x99\x94\xEB\xA9\xB4 \xEA\xB3\xB5\xEC\x9C\xA0 \xEC\xA4\x91\xEC\xA7\x80");
    screenshot("-ko.png");
    setLanguage("en");
}

// Presses a remote viewer injects are dropped on the window; the local user's real click on the
// button (X input from another client, as the devices give it) stops the service the window
// belongs to.
TEST(X11ScreenIndicator, ItsButtonStopsTheServiceForTheLocalUserButNotForAViewer) {
    session();
    setLanguage("en");
    remote_host::testing::ScreenServiceFixture fixture;
    std::weak_ptr<ScreenSharingIndicator> made;
    fixture.service->setActivityIndicatorFactory([&](std::function<void()> stop) {
        auto indicator = std::make_shared<ScreenSharingIndicator>(std::move(stop));
        made = indicator;
        return indicator;
    });
    auto viewer = remote_host::testing::controllingSession(fixture);
    auto indicator = made.lock();
    ASSERT_TRUE(indicator);
    ASSERT_TRUE(settle([&] { return indicator->panel() && indicator->panel()->isVisible(); }));
    auto* button = indicator->panel()->findChild<QPushButton*>();
    int pressed = 0;
    QObject::connect(button, &QPushButton::pressed, [&] { ++pressed; });
    const QPoint center = button->mapToGlobal(button->rect().center());
    auto pump = [&] {
        QCoreApplication::processEvents();
        fixture.loop.poll();
    };

    desktop::X11InputInjector input(session().server.name());
    for (auto button : {desktop::MouseButton::left, desktop::MouseButton::right}) {
        desktop::InputEvent press;
        press.type = desktop::InputEvent::Type::mouseDown;
        press.location = {static_cast<double>(center.x()), static_cast<double>(center.y())};
        press.button = button;
        auto release = press;
        release.type = desktop::InputEvent::Type::mouseUp;
        EXPECT_FALSE(input.post(press));
        EXPECT_FALSE(input.post(release));
    }
    // A press elsewhere still goes through (and the pointer did move onto the button).
    desktop::InputEvent outside;
    outside.type = desktop::InputEvent::Type::mouseDown;
    outside.location = {10, 800};
    EXPECT_TRUE(input.post(outside));
    outside.type = desktop::InputEvent::Type::mouseUp;
    EXPECT_TRUE(input.post(outside));
    input.sync();
    ASSERT_EQ(input.pointerLocation(), (desktop::DesktopPoint{10, 800}));
    for (int i = 0; i < 20; ++i) {
        pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(pressed, 0);
    EXPECT_TRUE(*fixture.service->enabled);

    const auto connection = desktop::x11::openDisplay(session().server.name());
    Display* local = connection.get();
    XTestFakeMotionEvent(local, DefaultScreen(local), center.x(), center.y(), CurrentTime);
    XTestFakeButtonEvent(local, 1, True, CurrentTime);
    XTestFakeButtonEvent(local, 1, False, CurrentTime);
    XSync(local, False);

    EXPECT_TRUE(tovrelin::testing::eventually(
        [&] {
            pump();
            return !*fixture.service->enabled;
        },
        std::chrono::seconds(5)));
    EXPECT_EQ(pressed, 1);
    EXPECT_FALSE(*fixture.service->viewAllowed);
    EXPECT_TRUE(fixture.closedByHost(*viewer));
    EXPECT_TRUE(settle([&] { return !indicator->panel()->isVisible(); }));
}

// The topmost viewable window on the screen, as another client sees the stacking.
unsigned long topmostViewable(Display* display) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    unsigned long top = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 0;
    for (unsigned i = count; i-- > 0;) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable) {
            top = children[i];
            break;
        }
    }
    if (children) XFree(children);
    return top;
}

// A locker that covers the screen and holds the keyboard, with no lock service on the bus: the
// screen counts as locked from what the display shows. A viewer that signs in brings the panel up;
// the panel must stay below the locker and never make the screen look unlocked, so pictures and
// input stay refused while the watchdog shows the panel again every second.
TEST(X11ScreenIndicator, NeverMakesALockerWithoutALockServiceLookUnlocked) {
    session();
    tovrelin::testing::PrivateSessionBus bus;
    desktop::testing::EventRecorder locker(session().server.name(), true);
    ASSERT_TRUE(locker.grabbed());

    desktop::SessionScreenLockOptions options;
    options.displayName = session().server.name();
    options.sessionBusAddress = bus.address();
    options.systemBusAddress = "";
    options.post = [](std::function<void()> work) { work(); };
    options.lockerLookSeconds = 0.05;
    auto lock = std::make_shared<desktop::SessionScreenLock>(options);
    ASSERT_TRUE(tovrelin::testing::eventually([&] { return lock->lockedForAccess(); }));

    remote_host::testing::ScreenServiceFixture fixture;
    auto platform = fixture.desktop.platform();
    platform.lock = lock;
    platform.input = std::make_shared<desktop::X11InputInjector>(session().server.name());
    remote_host::testing::rebuildService(fixture, platform);
    std::weak_ptr<ScreenSharingIndicator> made;
    fixture.service->setActivityIndicatorFactory([&](std::function<void()> stop) {
        auto indicator = std::make_shared<ScreenSharingIndicator>(std::move(stop));
        made = indicator;
        return indicator;
    });
    auto viewer = remote_host::testing::lockedSession(fixture, [] {});
    auto indicator = made.lock();
    ASSERT_TRUE(indicator);
    ASSERT_TRUE(settle([&] { return indicator->panel() && indicator->panel()->isVisible(); }));

    const auto connection = desktop::x11::openDisplay(session().server.name());
    const auto panelWindow = static_cast<unsigned long>(indicator->panel()->winId());
    // Ten seconds of the service's watchdog, each pass showing the panel again; between passes the
    // lock looks at the display several times.
    for (int second = 0; second < 10; ++second) {
        fixture.advance(1);
        EXPECT_FALSE(tovrelin::testing::eventually(
            [&] {
                QCoreApplication::processEvents();
                fixture.loop.poll();
                return !lock->lockedForAccess() || topmostViewable(connection.get()) == panelWindow;
            },
            std::chrono::milliseconds(300)))
            << "at second " << second;
    }
    EXPECT_TRUE(indicator->panel()->isVisible());

    // A still is refused: the connection closes without a frame.
    viewer->send(RemoteDesktopMessage(RemoteDesktopMessage::Kind::frameRequest, Uuid::random()));
    auto reply = fixture.next(*viewer);
    EXPECT_FALSE(reply) << "a reply of kind " << static_cast<int>(reply->kind);
    EXPECT_TRUE(fixture.closedByHost(*viewer));

    // So is typing, even for a viewer whose picture is current: nothing reaches the locker.
    auto typist = remote_host::testing::lockedSession(fixture, [] {});
    const auto geometry = remote_host::testing::givePicture(fixture);
    auto input = remote_host::testing::inputOf(remote::RemoteDesktopInput::Kind::text, geometry, {});
    input.text = "typed";
    EXPECT_FALSE(remote_host::testing::injected(fixture, *typist, input));
    EXPECT_TRUE(fixture.closedByHost(*typist));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(locker.typed(), "");
    fixture.service.reset();
}

}  // namespace
}  // namespace tovrelin::screen_indicator
