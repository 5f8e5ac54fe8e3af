#pragma once
// For tests: a private X server (the shared one of base/testing) and drawing on its root window.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/testing/desktop_session.h"
#include "platform/desktop/x11_connection.h"

namespace tovrelin::desktop::testing {

using tovrelin::testing::XvfbServer;

// A connection for drawing on the root window, as another client of the desktop would.
class RootPainter {
public:
    explicit RootPainter(const std::string& display)
        : connection_(x11::openDisplay(display)), display_(connection_.get()) {
        gc_ = XCreateGC(display_, DefaultRootWindow(display_), 0, nullptr);
    }
    ~RootPainter() { XFreeGC(display_, gc_); }
    RootPainter(const RootPainter&) = delete;
    RootPainter& operator=(const RootPainter&) = delete;

    void fill(int x, int y, int width, int height, unsigned long rgb) {
        XSetForeground(display_, gc_, rgb);
        XFillRectangle(display_, DefaultRootWindow(display_), gc_, x, y, static_cast<unsigned>(width),
                       static_cast<unsigned>(height));
        XSync(display_, False);
    }
    // Several rectangles, one request each, sent together: the server tells of their damage
    // together.
    void fill(const std::vector<XRectangle>& rectangles, unsigned long rgb) {
        XSetForeground(display_, gc_, rgb);
        for (const auto& rectangle : rectangles) {
            XFillRectangle(display_, DefaultRootWindow(display_), gc_, rectangle.x, rectangle.y, rectangle.width,
                           rectangle.height);
        }
        XSync(display_, False);
    }
    Display* display() const { return display_; }

private:
    x11::DisplayPtr connection_;
    Display* display_;
    GC gc_;
};

// Asks `window` to close as a window manager's close button does: WM_DELETE_WINDOW of
// WM_PROTOCOLS (ICCCM 4.2.8.1).
inline void requestClose(const std::string& display, unsigned long window) {
    const auto connection = x11::openDisplay(display);
    Display* server = connection.get();
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(server, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(server, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(server, window, False, NoEventMask, &event);
    XSync(server, False);
}

}  // namespace tovrelin::desktop::testing
