#pragma once
// Helpers for the tests of the requests a controlling viewer makes (input, clipboard, displays,
// host state, unlock): a session with control, and a picture "sent" so that input is admitted.

#include "remote_host/remote_desktop_service_impl.h"
#include "remote_host/testing/remote_desktop_test_fixture.h"

namespace tovrelin::remote_host::testing {

using Kind = RemoteDesktopMessage::Kind;
using remote::RemoteDesktopInput;
using remote::RemoteDesktopPoint;

// Builds the fixture's service again over another desktop (an X11 backend in place of a fake).
inline void rebuildService(ScreenServiceFixture& fixture, desktop::DesktopPlatform platform, bool oneUse = true) {
    fixture.service.reset();
    RemoteDesktopServiceOptions options;
    options.directory = (fixture.temp / "RemoteDesktop").string();
    options.preferences = &fixture.preferences;
    options.clock = &fixture.clock;
    options.desktop = std::move(platform);
    fixture.service = std::make_unique<RemoteDesktopService>(fixture.loop, std::move(options));
    fixture.service->configure([&fixture] { return fixture.home; });
    if (oneUse) fixture.service->useDirectScreenSecurity();
    fixture.service->setTokenConsumed([&fixture] { ++fixture.tokenConsumedCalls; });
}

// Starts the service with control (and clipboard when asked) and opens a controlling session.
inline std::unique_ptr<ScreenViewer> controllingSession(ScreenServiceFixture& fixture, bool clipboard = false) {
    fixture.start();
    fixture.service->setControl(true);
    if (clipboard) fixture.service->setClipboard(true);
    HelloOptions hello;
    hello.token = fixture.deviceToken(true);
    hello.control = true;
    hello.supportsUnlock = true;
    return fixture.session(hello);
}

inline ClientRef authenticatedClient(ScreenServiceFixture& fixture) {
    return fixture.service->impl().viewers.authenticated();
}

// What the picture code records when it sends a frame of display `displayID`.
inline Uuid givePicture(ScreenServiceFixture& fixture, std::uint32_t displayID = 1) {
    auto client = authenticatedClient(fixture);
    auto display = fixture.service->impl().desktop.displays->display(displayID);
    client->picture.show(Uuid::random(), displayID, display->bounds, fixture.clock.uptime());
    return client->picture.geometryID;
}

inline RemoteDesktopInput inputOf(RemoteDesktopInput::Kind kind, Uuid geometry,
                                  std::vector<RemoteDesktopPoint> points = {{0.5, 0.5}}) {
    RemoteDesktopInput input;
    input.kind = kind;
    input.geometryID = geometry;
    input.points = std::move(points);
    return input;
}

inline Uuid sendInput(ScreenViewer& viewer, const RemoteDesktopInput& input) {
    RemoteDesktopMessage message(Kind::input, Uuid::random());
    message.input = input;
    viewer.send(message);
    return message.id;
}

// Sends an input and waits for its ack; false when the host closed the connection instead.
inline bool injected(ScreenServiceFixture& fixture, ScreenViewer& viewer, const RemoteDesktopInput& input) {
    const auto id = sendInput(viewer, input);
    auto reply = fixture.next(viewer);
    return reply && reply->kind == Kind::ack && reply->id == id;
}

}  // namespace tovrelin::remote_host::testing

namespace tovrelin::remote_host::testing {

// A controlling session opened while the screen is locked (the viewer may unlock it).
inline std::unique_ptr<ScreenViewer> lockedSession(ScreenServiceFixture& fixture, const std::function<void()>& lock) {
    fixture.start();
    fixture.service->setControl(true);
    HelloOptions hello;
    hello.token = fixture.deviceToken(true);
    hello.control = true;
    hello.supportsUnlock = true;
    lock();
    return fixture.session(hello);
}

inline Uuid sendUnlock(ScreenViewer& viewer, std::optional<std::string> password) {
    RemoteDesktopMessage message(Kind::unlockRequest, Uuid::random());
    message.unlockPassword = std::move(password);
    viewer.send(message);
    return message.id;
}

// Moves the manual clock in lock-test steps, letting real components act in between, until the
// viewer has a reply or `seconds` have passed.
inline std::optional<RemoteDesktopMessage> replyWhileTimePasses(ScreenServiceFixture& fixture, ScreenViewer& viewer,
                                                                double seconds) {
    for (double passed = 0; passed < seconds - 1e-9; passed += 0.1) {
        fixture.loop.runFor(std::chrono::milliseconds(15));
        viewer.pump();
        if (!viewer.messages().empty() || viewer.closed()) break;
        fixture.advance(0.1);
    }
    viewer.pump();
    return viewer.take();
}

}  // namespace tovrelin::remote_host::testing
