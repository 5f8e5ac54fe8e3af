// The sharing indicator on Xvfb: where it stands, that it never takes the focus, its texts in
// English and Korean, and its button stopping a running screen service.

#include "screen_indicator/screen_sharing_indicator.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>

#include <cstdlib>

#include "base/defaults.h"
#include "base/testing/expect.h"
#include "platform/desktop/x11_input.h"
#include "platform/desktop/x11_test_support.h"
#include "remote_host/remote_desktop_control_fixture.h"

namespace tovrelin::screen_indicator {
namespace {

using remote_host::RemoteDesktopActivity;

// One X server and one QApplication for the whole program, as a desktop session has.
struct Session {
    Session() {
        ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("DISPLAY", server.name().c_str(), 1);
        application = std::make_unique<QApplication>(argc, argv);
    }
    tovrelin::testing::TempDir config;
    desktop::testing::XvfbServer server;
    int argc = 1;
    char name[16] = "indicator_test";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> application;
};

Session& session() {
    static Session instance;
    return instance;
}

void setLanguage(const char* code) { UserDefaults::standard().set("appLanguage", Json(std::string(code))); }

bool settle(const std::function<bool()>& condition) {
    return tovrelin::testing::eventually([&] {
        QCoreApplication::processEvents();
        return condition();
    }, std::chrono::seconds(5));
}

// Saves a picture of the screen when TOVRELIN_INDICATOR_SCREENSHOT names a file prefix.
void screenshot(const std::string& suffix) {
    const char* prefix = std::getenv("TOVRELIN_INDICATOR_SCREENSHOT");
    if (!prefix) return;
    QCoreApplication::processEvents();
    QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString(std::string(prefix) + suffix));
}

TEST(X11ScreenIndicator, ShownTopRightWithoutFocusWithTheActivitysTextAndHidden) {
    session();
    setLanguage("en");
    ScreenSharingIndicator indicator([] {});
    EXPECT_FALSE(indicator.windowID());
    indicator.update(RemoteDesktopActivity::viewing);
    ASSERT_TRUE(settle([&] { return indicator.panel() && indicator.panel()->isVisible(); }));
    auto* panel = indicator.panel();
    EXPECT_EQ(panel->geometry(), QRect(1440 - 330 - 16, 16, 330, 72));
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

// A real click on the button, through the X server, stops the service the window belongs to.
TEST(X11ScreenIndicator, ItsButtonStopsTheService) {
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
    const QPoint center = button->mapToGlobal(button->rect().center());

    desktop::X11InputInjector input(session().server.name());
    desktop::InputEvent press;
    press.type = desktop::InputEvent::Type::mouseDown;
    press.location = {static_cast<double>(center.x()), static_cast<double>(center.y())};
    auto release = press;
    release.type = desktop::InputEvent::Type::mouseUp;
    input.post(press);
    input.post(release);

    EXPECT_TRUE(tovrelin::testing::eventually([&] {
        QCoreApplication::processEvents();
        fixture.loop.poll();
        return !*fixture.service->enabled;
    }, std::chrono::seconds(5)));
    EXPECT_FALSE(*fixture.service->viewAllowed);
    EXPECT_TRUE(fixture.closedByHost(*viewer));
    EXPECT_TRUE(settle([&] { return !indicator->panel()->isVisible(); }));
}

}  // namespace
}  // namespace tovrelin::screen_indicator
