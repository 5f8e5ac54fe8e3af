#pragma once
// The monitors of a Wayland compositor as its wl_output globals describe them, read over a
// connection of a moment. The desktop portal names no monitors until a recording has started, so
// the displays a device chooses from come from here.

#include <string>
#include <vector>

#include "platform/desktop/desktop_geometry.h"

namespace tovrelin::desktop {

struct WaylandOutput {
    std::string name;  // the connector ("HEADLESS-1", "DP-1"); empty from a compositor too old to say
    DesktopRect bounds;  // in the compositor's logical pixels
    double refreshRate = 0;  // Hz; 0 when unknown
};

// `display`: the Wayland display's name or path (empty: WAYLAND_DISPLAY). Blocks for two round
// trips. Throws DesktopError::unavailable when the compositor cannot be reached.
std::vector<WaylandOutput> readWaylandOutputs(const std::string& display = {});

}  // namespace tovrelin::desktop
