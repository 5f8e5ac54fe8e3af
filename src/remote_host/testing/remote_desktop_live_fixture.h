#pragma once
// A screen service over a real desktop backend, on the system clock (frames come in real time),
// and test viewers on its loopback port. The desktop's own fixture makes the platform and starts
// the service with it; it ends the service before the desktop it reads.
// Threads as the application has them: the platform and the service are built on a thread of
// their own (the application's GUI thread), and run on the loop's thread (here the test's), where
// they are switched on and used.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "base/defaults.h"
#include "base/json.h"
#include "base/main_loop.h"
#include "base/testing/openssl_cli.h"
#include "platform/desktop/desktop_platform.h"
#include "remote_host/remote_desktop_service.h"
#include "screen_viewer/screen_viewer.h"

namespace tovrelin::remote_host::testing {

using remote::RemoteDesktopMessage;
using screen_viewer::HelloOptions;
using screen_viewer::ScreenViewer;

class LiveServiceFixture {
public:
    LiveServiceFixture() : preferences((temp / "defaults.json").string()) {}

    void startService(desktop::DesktopPlatform platform, std::shared_ptr<audio::AudioCapture> audio = nullptr) {
        startService([&] { return std::move(platform); }, std::move(audio));
    }

    // `makePlatform` runs on the building thread, as the application's own does.
    void startService(const std::function<desktop::DesktopPlatform()>& makePlatform,
                      std::shared_ptr<audio::AudioCapture> audio = nullptr) {
        SerialQueue builder("dev.tovrelin.test-builder");
        service = builder.sync([&] {
            RemoteDesktopServiceOptions options;
            options.directory = (temp / "RemoteDesktop").string();
            options.preferences = &preferences;
            options.desktop = makePlatform();
            options.audio = std::move(audio);
            return std::make_unique<RemoteDesktopService>(loop, std::move(options));
        });
        service->configure([] { return true; });
        service->useDirectScreenSecurity();
        service->enable();
        EXPECT_TRUE(loop.runUntil([&] { return service->connectionEndpoint().has_value(); }));
    }

    std::unique_ptr<ScreenViewer> session(HelloOptions options) {
        auto text = service->deviceEndpoint(Uuid::random(), true);
        EXPECT_TRUE(text);
        options.token = parseJson(*text).at("token").get<std::string>();
        auto viewer = std::make_unique<ScreenViewer>(static_cast<std::uint16_t>(service->connectionEndpoint()->port()));
        viewer->hello(options);
        auto reply = next(*viewer);
        EXPECT_TRUE(reply && reply->kind == RemoteDesktopMessage::Kind::ready);
        return viewer;
    }

    // The next message, running the service's loop meanwhile.
    std::optional<RemoteDesktopMessage> next(ScreenViewer& viewer,
                                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        loop.runUntil([&] { return (viewer.pump(), !viewer.messages().empty() || viewer.closed()); }, limit);
        return viewer.take();
    }

    // The next message of one kind; others are dropped.
    std::optional<RemoteDesktopMessage> nextOf(ScreenViewer& viewer, RemoteDesktopMessage::Kind kind,
                                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            auto message = next(viewer, std::max(left, std::chrono::milliseconds(1)));
            if (!message) {
                if (viewer.closed()) return std::nullopt;
                continue;
            }
            if (message->kind == kind) return message;
        }
        return std::nullopt;
    }

    tovrelin::testing::TempDir temp;
    MainLoop loop;
    UserDefaults preferences;
    std::unique_ptr<RemoteDesktopService> service;
};

}  // namespace tovrelin::remote_host::testing
