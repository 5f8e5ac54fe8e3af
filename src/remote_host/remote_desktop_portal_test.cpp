// The screen service on a desktop shared through the desktop portal's remote desktop (as KDE
// Plasma's is): the real xdg-desktop-portal in front of the stand-in backend, which records the
// input it receives, and the test viewer as the device.

#include <algorithm>

#include "base/log.h"
#include "base/testing/scoped_env.h"
#include "language/app_language.h"
#include "language/text_lookup.h"
#include "platform/desktop/portal_desktop.h"
#include "platform/desktop/testing/portal_test_session.h"
#include "remote_host/testing/remote_desktop_live_fixture.h"

namespace tovrelin::remote_host::testing {
namespace {

using Kind = RemoteDesktopMessage::Kind;
using remote::RemoteDesktopInput;

constexpr int kWidth = 640, kHeight = 480;

// Sway's own portal (xdg-desktop-portal-wlr) on a machine without a render node: it offers no
// remote input and cannot record. The device is let in (no desktop here can wake a display from
// outside, which refuses nothing), its first picture ends the connection as nothing can be shown,
// and the panel and the log say why; the panel no longer says a screen is connected.
TEST(PortalRemoteDesktop, AScreenThePortalCannotRecordIsToldToTheDeviceAndThePanel) {
    if (desktop::testing::portalCanStream()) GTEST_SKIP() << "the portal streams on this machine";
    desktop::testing::PortalTestSession desktop(kWidth, kHeight, "#3366cc");
    tovrelin::testing::ScopedEnv wayland("WAYLAND_DISPLAY", desktop.waylandDisplay());
    LogCapture log;
    LiveServiceFixture fixture;
    fixture.startService(
        [&] { return desktop::makePortalDesktopPlatform(fixture.loop, fixture.preferences, desktop::probePortal()); });
    fixture.service->setControl(true);
    const auto viewOnly = language::L(
        "이 데스크톱의 컴포지터는 원격 조작을 제공하지 않아 화면 보기만 할 수 있습니다. 조작, 클립보드, 잠금 해제는 사용할 수 없습니다.",
        language::AppLanguage::current());
    EXPECT_EQ(*fixture.service->message, viewOnly);

    HelloOptions hello;
    hello.control = true;
    auto viewer = fixture.session(hello);
    ASSERT_FALSE(viewer->closed());
    EXPECT_TRUE(*fixture.service->connected);
    EXPECT_TRUE(log.contains("screen shared view only: this desktop offers no remote control"));

    RemoteDesktopMessage request(Kind::frameRequest, Uuid::random());
    request.maximumEdge = 3840;
    viewer->send(request);
    EXPECT_FALSE(fixture.nextOf(*viewer, Kind::frame, std::chrono::seconds(30)));
    EXPECT_TRUE(viewer->closed());
    const auto noRenderNode = language::L(
        "이 컴퓨터에는 그래픽 렌더 노드(/dev/dri/renderD*)가 없어 데스크톱 포털이 화면을 기록할 수 없습니다.",
        language::AppLanguage::current());
    ASSERT_TRUE(
        fixture.loop.runUntil([&] { return *fixture.service->message == noRenderNode; }, std::chrono::seconds(5)));
    EXPECT_FALSE(*fixture.service->connected);
    EXPECT_FALSE(*fixture.service->enabled);
    EXPECT_TRUE(log.contains("the portal cannot record the screen: this computer has no render node"));
    EXPECT_TRUE(log.contains("screen access revoked: the desktop portal cannot record without a render node"));
}

TEST(PortalRemoteDesktop, TheViewerIsGivenControlAndItsTextAndClicksReachThePortal) {
    desktop::testing::PortalTestSession desktop(kWidth, kHeight, "#3366cc",
                                                desktop::testing::PortalBackend::testDoubleWithRemoteDesktop);
    tovrelin::testing::ScopedEnv wayland("WAYLAND_DISPLAY", desktop.waylandDisplay());
    LiveServiceFixture fixture;
    // A portal whose remote desktop keeps the consent (version 2); the installed one (1.16) has
    // version 1 and forwards the calls the same way.
    auto features = desktop::probePortal();
    ASSERT_TRUE(features.remoteDesktop);
    features.remoteDesktopVersion = std::max(features.remoteDesktopVersion, 2u);
    fixture.startService(
        [&] { return desktop::makePortalDesktopPlatform(fixture.loop, fixture.preferences, features); });
    fixture.service->setControl(true);

    HelloOptions hello;
    hello.control = true;
    hello.token = parseJson(*fixture.service->deviceEndpoint(Uuid::random(), true)).at("token").get<std::string>();
    ScreenViewer viewer(static_cast<std::uint16_t>(fixture.service->connectionEndpoint()->port()));
    viewer.hello(hello);
    auto ready = fixture.next(viewer);
    ASSERT_TRUE(ready && ready->kind == Kind::ready);
    EXPECT_EQ(ready->control, std::optional<bool>(true)) << "the viewer was not told it has control";

    RemoteDesktopMessage request(Kind::frameRequest, Uuid::random());
    request.maximumEdge = 3840;
    viewer.send(request);
    auto still = fixture.nextOf(viewer, Kind::frame);
    ASSERT_TRUE(still && still->geometryID);

    auto send = [&](const RemoteDesktopInput& input) {
        RemoteDesktopMessage message(Kind::input, Uuid::random());
        message.input = input;
        viewer.send(message);
        auto reply = fixture.nextOf(viewer, Kind::ack);
        return reply && reply->id == message.id;
    };
    RemoteDesktopInput click;
    click.kind = RemoteDesktopInput::Kind::click;
    click.geometryID = *still->geometryID;
    click.points = {{101.0 / (kWidth - 1), 57.0 / (kHeight - 1)}};
    ASSERT_TRUE(send(click));
    RemoteDesktopInput text;
    text.kind = RemoteDesktopInput::Kind::text;
    text.geometryID = *still->geometryID;
    text.text = "ok";
    ASSERT_TRUE(send(text));

    const std::string at = " " + std::to_string(desktop.sourceNode()) + " 101.0 57.0";
    const std::vector<std::string> expected = {"NotifyPointerButton 272 1",  "NotifyPointerButton 272 0",
                                               "NotifyKeyboardKeysym 111 1", "NotifyKeyboardKeysym 111 0",
                                               "NotifyKeyboardKeysym 107 1", "NotifyKeyboardKeysym 107 0"};
    std::vector<std::string> received;
    auto arrived = [&] {
        received.clear();
        bool moved = false;
        for (const auto& call : desktop.backendDouble().input()) {
            if (call == "NotifyPointerMotionAbsolute" + at) moved = true;
            if (call.rfind("NotifyPointerButton", 0) == 0 || call.rfind("NotifyKeyboardKeysym", 0) == 0)
                received.push_back(call);
        }
        return moved && received.size() >= expected.size();
    };
    EXPECT_TRUE(fixture.loop.runUntil(arrived, std::chrono::seconds(10)));
    EXPECT_EQ(received, expected);
    fixture.service.reset();
}

}  // namespace
}  // namespace tovrelin::remote_host::testing
