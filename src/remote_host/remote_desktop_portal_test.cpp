// The screen service on a desktop shared through the desktop portal's remote desktop (as KDE
// Plasma's is): the real xdg-desktop-portal in front of the stand-in backend, which records the
// input it receives, and the test viewer as the device.

#include <algorithm>

#include "base/testing/scoped_env.h"
#include "platform/desktop/portal_desktop.h"
#include "platform/desktop/portal_test_session.h"
#include "remote_host/remote_desktop_live_fixture.h"

namespace tovrelin::remote_host::testing {
namespace {

using Kind = RemoteDesktopMessage::Kind;
using remote::RemoteDesktopInput;

constexpr int kWidth = 640, kHeight = 480;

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
    fixture.startService(desktop::makePortalDesktopPlatform(fixture.loop, fixture.preferences, features));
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
    const std::vector<std::string> expected = {
        "NotifyPointerButton 272 1", "NotifyPointerButton 272 0", "NotifyKeyboardKeysym 111 1",
        "NotifyKeyboardKeysym 111 0", "NotifyKeyboardKeysym 107 1", "NotifyKeyboardKeysym 107 0"};
    std::vector<std::string> received;
    auto arrived = [&] {
        received.clear();
        bool moved = false;
        for (const auto& call : desktop.backendDouble().input()) {
            if (call == "NotifyPointerMotionAbsolute" + at) moved = true;
            if (call.rfind("NotifyPointerButton", 0) == 0 || call.rfind("NotifyKeyboardKeysym", 0) == 0) received.push_back(call);
        }
        return moved && received.size() >= expected.size();
    };
    EXPECT_TRUE(fixture.loop.runUntil(arrived, std::chrono::seconds(10)));
    EXPECT_EQ(received, expected);
    fixture.service.reset();
}

}  // namespace
}  // namespace tovrelin::remote_host::testing
