#pragma once
// The monitors of a Wayland compositor as its wl_output globals describe them (placed and sized by
// xdg-output where the compositor has it: wlroots says 0,0 on wl_output for every one), read over a
// connection of a moment. The desktop portal names no monitors until a recording has started, so
// the displays a device chooses from come from here.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/desktop_geometry.h"

namespace tovrelin::desktop {

struct WaylandOutput {
    std::string name;        // the connector ("HEADLESS-1", "DP-1"); empty from a compositor too old to say
    DesktopRect bounds;      // in the compositor's logical pixels
    double refreshRate = 0;  // Hz; 0 when unknown
};

// `display`: the Wayland display's name or path (empty: WAYLAND_DISPLAY). Blocks for two round
// trips. Throws DesktopError::unavailable when the compositor cannot be reached.
std::vector<WaylandOutput> readWaylandOutputs(const std::string& display = {});

// The outputs kept up to date on a connection and a thread of the watch's own: outputs that appear,
// go or change (a new mode, a new place) call `changed` on that thread with the whole new list.
// The first list is read in the constructor (two round trips); it throws DesktopError::unavailable
// when the compositor cannot be reached. The thread ends with the object, or when the compositor
// goes.
class WaylandOutputWatch {
public:
    WaylandOutputWatch(const std::string& display, std::function<void(std::vector<WaylandOutput>)> changed);
    ~WaylandOutputWatch();
    WaylandOutputWatch(const WaylandOutputWatch&) = delete;
    WaylandOutputWatch& operator=(const WaylandOutputWatch&) = delete;

    // The list as read in the constructor.
    const std::vector<WaylandOutput>& initial() const { return initial_; }

    struct State;

private:
    std::unique_ptr<State> state_;
    std::vector<WaylandOutput> initial_;
};

}  // namespace tovrelin::desktop
