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
    ~RootPainter() {
        XFreeGC(display_, gc_);
    }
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

}  // namespace tovrelin::desktop::testing
