#pragma once
// A screen service on a private Xvfb: the X11 displays, capture and pointer image, fakes for
// the rest of the desktop (input, clipboard, lock, wake, permissions), the system clock (frames
// come in real time), and test viewers on its loopback port.

#include "remote_host/testing/remote_desktop_live_fixture.h"
// The X11 headers' macros come after the test framework's headers, which use the same names.
#include "platform/desktop/testing/fake_desktop.h"
#include "platform/desktop/testing/x11_test_server.h"
#include "platform/desktop/x11_capture.h"
#include "platform/desktop/x11_cursor.h"
#include "platform/desktop/x11_displays.h"

namespace tovrelin::remote_host::testing {

class X11ServiceFixture : public LiveServiceFixture {
public:
    X11ServiceFixture(int width, int height, std::shared_ptr<audio::AudioCapture> audio = nullptr)
        : server(width, height), painter(server.name()) {
        displays = std::make_shared<desktop::X11DesktopDisplays>(loop, server.name());
        capture = std::make_shared<desktop::X11ScreenCapture>(server.name());
        auto platform = fakes.platform();
        platform.displays = displays;
        platform.capture = capture;
        platform.cursor = std::make_shared<desktop::X11CursorSource>(server.name());
        startService(platform, std::move(audio));
    }
    ~X11ServiceFixture() { service.reset(); }

    std::uint32_t displayID() const { return displays->mainDisplayID(); }

    desktop::testing::XvfbServer server;
    desktop::testing::RootPainter painter;
    desktop::FakeDesktop fakes;
    std::shared_ptr<desktop::X11DesktopDisplays> displays;
    std::shared_ptr<desktop::X11ScreenCapture> capture;
};

}  // namespace tovrelin::remote_host::testing
