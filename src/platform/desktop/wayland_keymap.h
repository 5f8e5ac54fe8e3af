#pragma once
// The keymap a Wayland compositor gives its clients' keyboards, followed on a connection and a
// thread of the watch's own: what a remote-desktop session can type. GNOME's compositor types a
// key symbol sent to it only through a key of its keymap's current layout, at the plain, the
// shifted or the AltGr level, and drops any other without a word; which layout is current a
// client without the keyboard's focus is never told.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/desktop_session.h"

namespace tovrelin::desktop {

class WaylandKeymapWatch {
public:
    // `display`: the Wayland display's name or path (empty: WAYLAND_DISPLAY). Connects and starts
    // its thread; throws DesktopError::unavailable when the compositor cannot be reached.
    explicit WaylandKeymapWatch(const std::string& display = {});
    ~WaylandKeymapWatch();
    WaylandKeymapWatch(const WaylandKeymapWatch&) = delete;
    WaylandKeymapWatch& operator=(const WaylandKeymapWatch&) = delete;

    // Whether every key symbol has a key in every layout of the keymap, whichever is current; none
    // while the compositor has given no keymap yet (a seat without a keyboard so far). Any thread;
    // never waits on the compositor.
    std::optional<bool> types(const std::vector<std::uint32_t>& keysyms) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The compositor on the session's Wayland display followed by a watch, as the answer to whether it
// types given key symbols; none when the session names no display or it cannot be reached, so
// nothing is known of its keymap.
std::function<std::optional<bool>(const std::vector<std::uint32_t>&)> keymapOfTheSession(
    const DesktopSessionEnvironment& session);

}  // namespace tovrelin::desktop
