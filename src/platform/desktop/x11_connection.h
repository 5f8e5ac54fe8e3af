#pragma once
// What the X11 backends share: opening a connection that reports a lost server instead of ending
// the process, and reading the outputs of the screen through RandR.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/published.h"
#include "platform/desktop/desktop_displays.h"

typedef struct _XDisplay Display;

namespace tovrelin::desktop::x11 {

struct DisplayCloser {
    void operator()(Display* display) const noexcept;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Xlib threads and the process-wide error handlers, once per process before the first connection:
// protocol errors are logged, not fatal (a refused grab or mapping change is an answer for us).
void prepareProcess();

// Opens a connection to `name` ($DISPLAY when empty); every X connection of ours comes from here.
// A lost server sets the connection's lost flag (see lost()) and tells the onServerLost()
// observers instead of ending the process. Throws DesktopError::unavailable when the server
// cannot be reached.
DisplayPtr openDisplay(const std::string& name);
bool lost(Display* display);

// Takes over the loss of a connection another library opened (Qt's own) and makes the process-wide
// I/O error handler ours again: a library's handler that ends the process would otherwise run on whichever
// thread of ours met a lost server first, tearing the process down under its other threads.
void adoptDisplay(Display* display);

// Asks for XInput 2.1 raw motion of every device at `root` (a pointer that moved, whatever window
// it is over and also during grabs); false when the server has no XInput 2.1. `opcode` is the
// extension's, as its events carry it. Every XInput call of ours goes through here: libXi keeps
// one record of its connections for the whole process, made by the first call and dropped when
// the last of them closes, without a lock.
bool selectRawMotion(Display* display, unsigned long root, int& opcode);

// Called once for each connection of ours whose server went away, on the thread that noticed
// (inside Xlib: post the work elsewhere). The application shuts down in order from there.
[[nodiscard]] Subscription onServerLost(std::function<void()> observer);

// Active outputs with their CRTC's area, in RandR's order; one display covering the whole screen
// (number 1) when the server has no RandR outputs.
std::vector<DesktopDisplay> readDisplays(Display* display);
// The primary output when RandR names one that is active, else the first display; 0 when none.
std::uint32_t readMainDisplay(Display* display, const std::vector<DesktopDisplay>& displays);

// Xwayland shows only the X clients of a Wayland desktop: its root window has no picture of it.
// Asks the server, so it runs off the main loop or before it; throws as openDisplay does.
bool isXwayland(const std::string& displayName);

}  // namespace tovrelin::desktop::x11
