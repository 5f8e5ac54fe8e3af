#pragma once
// For tests: a private Xvfb started with -displayfd (so parallel tests never pick the same
// display number), and drawing on its root window. Ends only the server it started.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "base/process.h"

namespace tovrelin::desktop::testing {

class XvfbServer {
public:
    XvfbServer(int width, int height) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        SpawnOptions options;
        options.executable = "/usr/bin/Xvfb";
        options.arguments = {"-displayfd", "3", "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
                             "-nolisten", "tcp", "-noreset"};
        options.descriptors = {{3, fds[1]}};
        server_ = ChildProcess::spawn(options);
        ::close(fds[1]);
        std::string number;
        pollfd pending{fds[0], POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (::poll(&pending, 1, 200) <= 0) continue;
            char c;
            if (::read(fds[0], &c, 1) != 1) break;
            if (c == '\n') break;
            number += c;
        }
        ::close(fds[0]);
        if (number.empty()) throw std::runtime_error("Xvfb did not say its display");
        name_ = ":" + number;
    }
    ~XvfbServer() { server_.terminate(std::chrono::milliseconds(2000)); }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    const std::string& name() const { return name_; }

private:
    ChildProcess server_;
    std::string name_;
};

// A connection for drawing on the root window, as another client of the desktop would.
class RootPainter {
public:
    explicit RootPainter(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
        if (!display_) throw std::runtime_error("no X display " + display);
        gc_ = XCreateGC(display_, DefaultRootWindow(display_), 0, nullptr);
    }
    ~RootPainter() {
        XFreeGC(display_, gc_);
        XCloseDisplay(display_);
    }
    RootPainter(const RootPainter&) = delete;
    RootPainter& operator=(const RootPainter&) = delete;

    void fill(int x, int y, int width, int height, unsigned long rgb) {
        XSetForeground(display_, gc_, rgb);
        XFillRectangle(display_, DefaultRootWindow(display_), gc_, x, y, static_cast<unsigned>(width),
                       static_cast<unsigned>(height));
        XSync(display_, False);
    }
    Display* display() const { return display_; }

private:
    Display* display_;
    GC gc_;
};

}  // namespace tovrelin::desktop::testing
