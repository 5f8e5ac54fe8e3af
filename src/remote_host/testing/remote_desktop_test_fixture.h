#pragma once
// A screen service on a manual clock with a fake desktop, and test viewers on its loopback port.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/defaults.h"
#include "base/json.h"
#include "base/main_loop.h"
#include "base/testing/openssl_cli.h"
#include "platform/desktop/testing/fake_desktop.h"
#include "remote_host/remote_desktop_service.h"
#include "screen_viewer/screen_viewer.h"

namespace tovrelin::remote_host::testing {

using remote::RemoteDesktopMessage;
using screen_viewer::HelloOptions;
using screen_viewer::ScreenViewer;

class ScreenServiceFixture {
public:
    explicit ScreenServiceFixture(bool oneUse = true, std::size_t maximumQueuedBytes = 2 * (12'582'912 + 4))
        : preferences((temp / "defaults.json").string()) {
        RemoteDesktopServiceOptions options;
        options.directory = (temp / "RemoteDesktop").string();
        options.preferences = &preferences;
        options.clock = &clock;
        options.desktop = desktop.platform();
        options.maximumQueuedBytes = maximumQueuedBytes;
        service = std::make_unique<RemoteDesktopService>(loop, std::move(options));
        service->configure([this] { return home; });
        if (oneUse) service->useDirectScreenSecurity();
        service->setTokenConsumed([this] { ++tokenConsumedCalls; });
    }

    // Starts the service and waits for its listener.
    void start() {
        service->enable();
        ASSERT_TRUE(*service->enabled);
        ASSERT_TRUE(loop.runUntil([&] { return service->connectionEndpoint().has_value(); }));
    }

    std::uint16_t port() const { return static_cast<std::uint16_t>(service->connectionEndpoint()->port()); }

    // A token of a fresh device endpoint.
    std::string deviceToken(bool control = true, Uuid device = Uuid::random()) {
        auto text = service->deviceEndpoint(device, control);
        EXPECT_TRUE(text.has_value());
        if (!text) return {};
        return parseJson(*text).at("token").get<std::string>();
    }

    // Connects a viewer and waits until the service has taken it in (or refused it).
    std::unique_ptr<ScreenViewer> connect() {
        const auto before = service->viewers().size();
        auto viewer = std::make_unique<ScreenViewer>(port());
        loop.runUntil([&] { return service->viewers().size() > before || (viewer->pump(), viewer->closed()); },
                      std::chrono::seconds(5));
        return viewer;
    }

    // A viewer that said hello and got "ready".
    std::unique_ptr<ScreenViewer> session(HelloOptions options) {
        auto viewer = connect();
        viewer->hello(options);
        auto reply = next(*viewer);
        EXPECT_TRUE(reply && reply->kind == RemoteDesktopMessage::Kind::ready);
        return viewer;
    }

    std::optional<RemoteDesktopMessage> next(ScreenViewer& viewer) {
        loop.runUntil([&] { return (viewer.pump(), !viewer.messages().empty() || viewer.closed()); },
                      std::chrono::seconds(5));
        return viewer.take();
    }

    bool closedByHost(ScreenViewer& viewer) {
        return loop.runUntil([&] { return (viewer.pump(), viewer.closed()); }, std::chrono::seconds(5));
    }

    // Gives the loop a moment to handle what is in flight, then says whether the viewer is still on.
    bool stillOpen(ScreenViewer& viewer) {
        loop.runFor(std::chrono::milliseconds(100));
        viewer.pump();
        return !viewer.closed();
    }

    void advance(double seconds) {
        clock.advance(seconds);
        service->runDueTimers();
        loop.poll();
    }

    tovrelin::testing::TempDir temp;
    MainLoop loop;
    ManualClock clock;
    desktop::FakeDesktop desktop;
    UserDefaults preferences;
    bool home = true;
    int tokenConsumedCalls = 0;
    std::unique_ptr<RemoteDesktopService> service;
};

}  // namespace tovrelin::remote_host::testing
