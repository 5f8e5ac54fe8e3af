// The screen service as the shell sees it, on a private Xvfb: the adapter mirrors the service's
// state, hands out one-use endpoints a viewer can use, and the X11 desktop it is built on loses
// capture with its server.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "app/screen_service_adapter.h"
#include "app/stand_in_services.h"
#include "base/defaults.h"
#include "base/json.h"
#include "base/main_loop.h"
#include "base/testing/openssl_cli.h"
#include "language/text_lookup.h"
#include "platform/desktop/desktop_error.h"
#include "platform/desktop/mutter_desktop.h"
#include "platform/desktop/portal_desktop.h"
#include "platform/desktop/testing/mutter_test_session.h"
#include "platform/desktop/testing/portal_test_session.h"
#include "platform/desktop/testing/x11_test_server.h"
#include "platform/desktop/x11_desktop.h"
#include "screen_viewer/screen_viewer.h"

namespace tovrelin::app {
namespace {

using remote::RemoteDesktopMessage;
using Kind = remote::RemoteDesktopMessage::Kind;

// Sets a session variable for one scope and puts back what was there.
class SessionVariable {
public:
    SessionVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    ~SessionVariable() { set(old_); }

private:
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    const char* name_;
    std::optional<std::string> old_;
};

std::optional<RemoteDesktopMessage> nextOf(MainLoop& loop, screen_viewer::ScreenViewer& viewer, Kind kind) {
    std::optional<RemoteDesktopMessage> found;
    loop.runUntil([&] {
        viewer.pump();
        while (auto message = viewer.take()) {
            if (message->kind == kind) {
                found = std::move(message);
                return true;
            }
        }
        return viewer.closed();
    });
    return found;
}

// A still frame the viewer asks for: a JPEG picture at the display's width.
void expectAStill(MainLoop& loop, screen_viewer::ScreenViewer& viewer, std::int64_t width) {
    RemoteDesktopMessage ask(Kind::frameRequest, Uuid::random());
    viewer.send(ask);
    const auto frame = nextOf(loop, viewer, Kind::frame);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, width);
    ASSERT_TRUE(frame->image && frame->image->size() > 3);
    EXPECT_EQ((*frame->image)[0], 0xFF);
    EXPECT_EQ((*frame->image)[1], 0xD8);
}

// The service's options as the shell gives them, its folder and preferences kept in `temp`.
remote_host::RemoteDesktopServiceOptions serviceOptions(const tovrelin::testing::TempDir& temp,
                                                        UserDefaults& preferences, desktop::DesktopPlatform desktop) {
    remote_host::RemoteDesktopServiceOptions options;
    options.directory = (temp / "RemoteDesktop").string();
    options.preferences = &preferences;
    options.desktop = std::move(desktop);
    return options;
}

// What a stand-in does when the user switches sharing on: nothing starts, and the panel says why
// in the words of `standInReason`, which holds `reason`.
void expectTheSwitchSaysWhy(ScreenWiring& wiring, const char* reason) {
    ASSERT_TRUE(wiring.standInReason);
    EXPECT_NE(wiring.standInReason->find(reason), std::string::npos) << *wiring.standInReason;
    wiring.screen->enable();
    const auto snapshot = wiring.screen->snapshot();
    EXPECT_FALSE(snapshot.viewAllowed);
    EXPECT_FALSE(wiring.screen->connectionPort());
    ASSERT_TRUE(snapshot.message);
    EXPECT_NE(snapshot.message->find(*wiring.standInReason), std::string::npos) << *snapshot.message;
}

TEST(X11ScreenWiring, TheAdapterMirrorsTheServiceAndItsEndpointsAdmitOneViewer) {
    desktop::testing::XvfbServer server(640, 480);
    tovrelin::testing::TempDir temp;
    UserDefaults preferences((temp / "defaults.json").string());
    MainLoop loop;
    ScreenServiceAdapter screen(
        loop, serviceOptions(temp, preferences, desktop::makeX11DesktopPlatform(loop, server.name())));

    int notices = 0;
    auto observed = screen.observe([&] { ++notices; });
    bool home = true;
    int consumed = 0;
    screen.useDirectScreenSecurity();
    screen.configureHomeAvailable([&] { return home; });
    screen.setTokenConsumed([&] { ++consumed; });
    const Uuid device = Uuid::random();
    EXPECT_FALSE(screen.connectionPort());
    EXPECT_FALSE(screen.deviceEndpoint(device, false));

    screen.enable();
    ASSERT_TRUE(loop.runUntil([&] { return screen.connectionPort().has_value(); }));
    loop.poll();
    EXPECT_TRUE(screen.snapshot().viewAllowed);
    EXPECT_GE(notices, 1);

    // The endpoint the host service writes for a device: this listener's port and a fresh token.
    const auto text = screen.deviceEndpoint(device, false);
    ASSERT_TRUE(text);
    const Json endpoint = parseJson(*text);
    EXPECT_EQ(endpoint.at("port").get<std::int64_t>(), *screen.connectionPort());
    const std::string token = endpoint.at("token").get<std::string>();
    EXPECT_EQ(token.size(), 44u);

    screen_viewer::ScreenViewer viewer(*screen.connectionPort());
    screen_viewer::HelloOptions hello;
    hello.token = token;
    viewer.hello(hello);
    ASSERT_TRUE(nextOf(loop, viewer, Kind::ready));
    EXPECT_EQ(consumed, 1);
    const int before = notices;
    ASSERT_TRUE(loop.runUntil([&] { return screen.snapshot().connected && notices > before; }));

    // A still frame through the X11 capture the factory assembled.
    expectAStill(loop, viewer, 640);

    // Quitting tears down but keeps the user's switch; the next start resumes on its own.
    screen.shutdown();
    loop.poll();
    EXPECT_FALSE(screen.connectionPort());
    EXPECT_FALSE(screen.snapshot().connected);
    EXPECT_TRUE(screen.snapshot().viewAllowed);
    home = false;
    screen.resumeIfAllowed();
    loop.poll();
    EXPECT_FALSE(screen.connectionPort()) << "resumed while Mac connections are off";
    home = true;
    screen.resumeIfAllowed();
    ASSERT_TRUE(loop.runUntil([&] { return screen.connectionPort().has_value(); }));

    // The user's off switch clears it.
    screen.stop();
    loop.poll();
    EXPECT_FALSE(screen.connectionPort());
    EXPECT_FALSE(screen.snapshot().viewAllowed);
}

TEST(X11ScreenWiring, TheX11DesktopLosesCaptureWithItsServer) {
    std::optional<desktop::testing::XvfbServer> server(std::in_place, 320, 240);
    MainLoop loop;
    auto platform = desktop::makeX11DesktopPlatform(loop, server->name());
    ASSERT_TRUE(platform.complete());
    EXPECT_TRUE(platform.permissions->controlAvailable());
    EXPECT_TRUE(platform.permissions->captureAvailable());
    // Only the permission check is watched losing its server here; the other backends keep
    // connections of their own.
    platform.displays.reset();
    platform.capture.reset();
    platform.cursor.reset();
    platform.input.reset();
    platform.clipboard.reset();
    platform.lock.reset();
    platform.wake.reset();
    server.reset();
    EXPECT_FALSE(platform.permissions->captureAvailable());
    EXPECT_FALSE(platform.permissions->requestCaptureAccess());
}

TEST(X11ScreenWiring, TheRealServiceOnlyWithAReachableDisplayOfAnX11Session) {
    desktop::testing::XvfbServer server(320, 240);
    struct Case {
        const char* name;
        std::optional<std::string> display;
        std::optional<std::string> sessionType;
        std::optional<std::string> waylandDisplay;
        bool real;
        const char* reason;  // part of what the log and the panel say
    };
    const Case cases[] = {
        {"unset", std::nullopt, std::nullopt, std::nullopt, false, "DISPLAY is not set"},
        {"empty", std::string(), std::nullopt, std::nullopt, false, "DISPLAY is not set"},
        {"no server", std::string(":65000"), std::nullopt, std::nullopt, false, "cannot be used"},
        {"Xvfb", server.name(), std::nullopt, std::nullopt, true, ""},
        {"X11 session", server.name(), std::string("x11"), std::nullopt, true, ""},
        // A Wayland session's DISPLAY is its Xwayland: never captured, even when it answers.
        {"Wayland session", server.name(), std::string("wayland"), std::string("wayland-0"), false, "Wayland"},
        {"Wayland display only", server.name(), std::nullopt, std::string("wayland-0"), false, "Wayland"},
        {"Wayland session without its display", server.name(), std::string("wayland"), std::nullopt, false,
         "WAYLAND_DISPLAY is not set"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionVariable display("DISPLAY", c.display);
        SessionVariable type("XDG_SESSION_TYPE", c.sessionType);
        SessionVariable wayland("WAYLAND_DISPLAY", c.waylandDisplay);
        MainLoop loop;
        auto wiring = makeScreenService(loop);
        ASSERT_TRUE(wiring.screen);
        EXPECT_EQ(dynamic_cast<ScreenServiceAdapter*>(wiring.screen.get()) != nullptr, c.real);
        EXPECT_EQ(dynamic_cast<StandInScreenService*>(wiring.screen.get()) != nullptr, !c.real);
        EXPECT_EQ(wiring.standInReason.has_value(), !c.real);
        EXPECT_EQ(static_cast<bool>(wiring.screenUnlocked), c.real);
        if (!c.real) expectTheSwitchSaysWhy(wiring, c.reason);
    }
}

// A Wayland desktop whose compositor (weston) has none of GNOME's services, its X display being
// the session's Xwayland: nothing starts that would show a black screen, and the switch says why.
TEST(WaylandScreenWiring, WithoutAUsableCompositorServiceTheSwitchSaysWhy) {
    desktop::testing::WestonTestSession session;
    const std::string xwayland = session.startXwayland();
    struct Case {
        const char* name;
        std::optional<std::string> sessionType;
        std::optional<std::string> waylandDisplay;
        const char* reason;
    };
    const Case cases[] = {
        {"Wayland session", std::string("wayland"), session.waylandDisplay(), "compositor"},
        {"Wayland display without a session type", std::nullopt, session.waylandDisplay(), "compositor"},
        // A program started without the session's Wayland variables still meets only Xwayland.
        {"Xwayland alone", std::nullopt, std::nullopt, "Xwayland"},
        {"Xwayland in a session said to be X11", std::string("x11"), std::nullopt, "Xwayland"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionVariable display("DISPLAY", xwayland);
        SessionVariable type("XDG_SESSION_TYPE", c.sessionType);
        SessionVariable wayland("WAYLAND_DISPLAY", c.waylandDisplay);
        MainLoop loop;
        auto wiring = makeScreenService(loop);
        ASSERT_TRUE(wiring.screen);
        ASSERT_TRUE(wiring.standInReason) << "an X11 screen service on Xwayland";
        EXPECT_TRUE(dynamic_cast<StandInScreenService*>(wiring.screen.get()));
        EXPECT_FALSE(wiring.screenUnlocked);
        expectTheSwitchSaysWhy(wiring, c.reason);
    }
}

// A GNOME Wayland session (its own headless mutter with PipeWire): the session type picks the
// compositor's services, not the X display beside it, and a viewer gets the monitor's picture.
TEST(MutterScreenWiring, AGnomeWaylandSessionSharesThroughTheCompositor) {
    desktop::testing::MutterTestSession session(1280, 800);
    desktop::testing::XvfbServer besideIt(320, 240);
    {
        SessionVariable display("DISPLAY", besideIt.name());
        SessionVariable type("XDG_SESSION_TYPE", std::string("wayland"));
        SessionVariable wayland("WAYLAND_DISPLAY", session.waylandDisplay());
        MainLoop loop;
        auto wiring = makeScreenService(loop);
        EXPECT_FALSE(wiring.standInReason) << *wiring.standInReason;
        EXPECT_TRUE(dynamic_cast<ScreenServiceAdapter*>(wiring.screen.get()));
    }
    {
        // Xwayland alone (a program started without the session's Wayland variables) is still
        // not captured: it has no picture of the Wayland desktop.
        SessionVariable display("DISPLAY", session.startXwayland());
        SessionVariable type("XDG_SESSION_TYPE", std::nullopt);
        SessionVariable wayland("WAYLAND_DISPLAY", std::nullopt);
        MainLoop loop;
        auto wiring = makeScreenService(loop);
        ASSERT_TRUE(wiring.standInReason);
        EXPECT_NE(wiring.standInReason->find("Xwayland"), std::string::npos) << *wiring.standInReason;
        EXPECT_TRUE(dynamic_cast<StandInScreenService*>(wiring.screen.get()));
    }

    tovrelin::testing::TempDir temp;
    UserDefaults preferences((temp / "defaults.json").string());
    MainLoop loop;
    ScreenServiceAdapter screen(loop, serviceOptions(temp, preferences, desktop::makeMutterDesktopPlatform(loop)));
    screen.useDirectScreenSecurity();
    screen.configureHomeAvailable([] { return true; });
    screen.enable();
    ASSERT_TRUE(loop.runUntil([&] { return screen.connectionPort().has_value(); }));
    const auto text = screen.deviceEndpoint(Uuid::random(), true);
    ASSERT_TRUE(text);
    screen_viewer::ScreenViewer viewer(*screen.connectionPort());
    screen_viewer::HelloOptions hello;
    hello.token = parseJson(*text).at("token").get<std::string>();
    viewer.hello(hello);
    ASSERT_TRUE(nextOf(loop, viewer, Kind::ready));

    expectAStill(loop, viewer, 1280);
    screen.shutdown();
}

// A wlroots session (its own headless sway, shared through the desktop portal, whose backend is the
// stand-in so that it streams on any machine): the session picks the portal, a viewer gets the
// monitor's picture, and the device is told it has no control while the panel says the screen can
// only be viewed.
TEST(PortalScreenWiring, AWlrootsSessionIsSharedViewOnlyThroughThePortal) {
    desktop::testing::PortalTestSession session(640, 480, "#3366cc", desktop::testing::PortalBackend::testDouble);
    SessionVariable type("XDG_SESSION_TYPE", std::string("wayland"));
    SessionVariable wayland("WAYLAND_DISPLAY", session.waylandDisplay());
    {
        MainLoop loop;
        auto wiring = makeScreenService(loop);
        EXPECT_FALSE(wiring.standInReason) << *wiring.standInReason;
        EXPECT_TRUE(dynamic_cast<ScreenServiceAdapter*>(wiring.screen.get()));
    }

    tovrelin::testing::TempDir temp;
    UserDefaults preferences((temp / "defaults.json").string());
    MainLoop loop;
    ScreenServiceAdapter screen(
        loop, serviceOptions(temp, preferences,
                             desktop::makePortalDesktopPlatform(loop, preferences, desktop::probePortal())));
    screen.useDirectScreenSecurity();
    screen.configureHomeAvailable([] { return true; });
    screen.enable();
    ASSERT_TRUE(loop.runUntil([&] { return screen.connectionPort().has_value(); }));
    const std::string viewOnly = language::L(
        "이 데스크톱의 컴포지터는 원격 조작을 제공하지 않아 화면 보기만 할 수 있습니다. 조작, 클립보드, 잠금 해제는 사용할 수 없습니다.",
        language::AppLanguage::current());
    loop.poll();
    auto snapshot = screen.snapshot();
    EXPECT_TRUE(snapshot.viewAllowed);
    ASSERT_TRUE(snapshot.message) << "the panel does not say the screen can only be viewed";
    EXPECT_EQ(*snapshot.message, viewOnly);
    screen.setControl(true);
    loop.poll();
    snapshot = screen.snapshot();
    EXPECT_FALSE(snapshot.controlAllowed);
    ASSERT_TRUE(snapshot.message);
    EXPECT_NE(snapshot.message->find(viewOnly), std::string::npos) << *snapshot.message;

    const auto text = screen.deviceEndpoint(Uuid::random(), true);
    ASSERT_TRUE(text);
    screen_viewer::ScreenViewer viewer(*screen.connectionPort());
    screen_viewer::HelloOptions hello;
    hello.token = parseJson(*text).at("token").get<std::string>();
    hello.control = true;
    viewer.hello(hello);
    const auto ready = nextOf(loop, viewer, Kind::ready);
    ASSERT_TRUE(ready);
    EXPECT_NE(ready->control, std::optional<bool>(true)) << "a view-only screen granted control";

    expectAStill(loop, viewer, 640);
    screen.shutdown();
}

TEST(X11ScreenWiring, AnUnreachableDisplayIsReportedNotFatal) {
    MainLoop loop;
    EXPECT_THROW(desktop::makeX11DesktopPlatform(loop, ":65000"), desktop::DesktopError);
}

}  // namespace
}  // namespace tovrelin::app
