#pragma once
// What the X11 backends share: opening a connection that reports a lost server instead of ending
// the process, and reading the outputs of the screen through RandR.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/desktop_displays.h"

typedef struct _XDisplay Display;

namespace tovrelin::desktop::x11 {

struct DisplayCloser {
    void operator()(Display* display) const noexcept;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens a connection to `name` ($DISPLAY when empty). A lost server sets the connection's lost
// flag (see lost()) instead of ending the process, and protocol errors are logged, not fatal.
// Throws DesktopError::unavailable when the server cannot be reached.
DisplayPtr openDisplay(const std::string& name);
bool lost(Display* display);

// Active outputs with their CRTC's area, in RandR's order; one display covering the whole screen
// (number 1) when the server has no RandR outputs.
std::vector<DesktopDisplay> readDisplays(Display* display);
// The primary output when RandR names one that is active, else the first display; 0 when none.
std::uint32_t readMainDisplay(Display* display, const std::vector<DesktopDisplay>& displays);

}  // namespace tovrelin::desktop::x11
