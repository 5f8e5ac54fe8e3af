#include "platform/desktop/x11_desktop.h"

#include <X11/Xlib.h>
#include <poll.h>

#include <memory>
#include <mutex>

#include "platform/desktop/session_screen_lock.h"
#include "platform/desktop/x11_capture.h"
#include "platform/desktop/x11_clipboard.h"
#include "platform/desktop/x11_connection.h"
#include "platform/desktop/x11_cursor.h"
#include "platform/desktop/x11_displays.h"
#include "platform/desktop/x11_input.h"
#include "platform/desktop/x11_wake.h"

namespace tovrelin::desktop {

namespace {

// On X11 anyone with a connection may read the screen: capture is available while the server
// that was reached at start-up still answers.
class X11Permissions final : public DesktopPermissions {
public:
    X11Permissions(const std::string& displayName, bool control)
        : display_(x11::openDisplay(displayName)), control_(control) {}

    // Asked for every viewer message on the main loop, so it makes no round trip: a server that went
    // away has closed the connection, which reads at once, and reading it runs the lost-server handler.
    bool captureAvailable() const override {
        std::lock_guard lock(mutex_);
        auto* display = display_.get();
        if (x11::lost(display)) return false;
        pollfd connection{ConnectionNumber(display), POLLIN, 0};
        if (::poll(&connection, 1, 0) > 0) XEventsQueued(display, QueuedAfterReading);
        return !x11::lost(display);
    }
    bool requestCaptureAccess() override { return captureAvailable(); }
    bool controlAvailable() const override { return control_; }
    bool requestControlAccess() override { return control_; }

private:
    mutable std::mutex mutex_;
    x11::DisplayPtr display_;
    bool control_;
};

}  // namespace

DesktopPlatform makeX11DesktopPlatform(MainLoop& loop, const std::string& displayName) {
    DesktopPlatform platform;
    platform.permissions = std::make_shared<X11Permissions>(displayName, true);
    platform.displays = std::make_shared<X11DesktopDisplays>(loop, displayName);
    platform.capture = std::make_shared<X11ScreenCapture>(displayName);
    platform.cursor = std::make_shared<X11CursorSource>(displayName);
    platform.input = std::make_shared<X11InputInjector>(displayName);
    platform.clipboard = std::make_shared<X11Clipboard>(displayName);
    SessionScreenLockOptions lock;
    lock.displayName = displayName;
    lock.post = [&loop](std::function<void()> work) { loop.post(std::move(work)); };
    platform.lock = std::make_shared<SessionScreenLock>(std::move(lock));
    platform.wake = std::make_shared<X11DisplayWake>(displayName);
    return platform;
}

}  // namespace tovrelin::desktop
