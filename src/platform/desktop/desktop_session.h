#pragma once
// The session the screen host runs in, as its variables describe it, and the one question asked of
// its bus to tell GNOME's from another compositor's.

#include <optional>
#include <string>

namespace tovrelin::desktop {

// GNOME's screen-cast service; its presence on the session bus makes a Wayland session GNOME's.
inline constexpr const char* kMutterScreenCastName = "org.gnome.Mutter.ScreenCast";

// The session's variables; absent and empty mean the same.
struct DesktopSessionEnvironment {
    std::optional<std::string> sessionType;     // XDG_SESSION_TYPE
    std::optional<std::string> waylandDisplay;  // WAYLAND_DISPLAY
    std::optional<std::string> x11Display;      // DISPLAY

    static DesktopSessionEnvironment current();
};

// The login manager's word, else a Wayland display in reach.
bool isWaylandSession(const DesktopSessionEnvironment& environment);

// Whether a service owns `name` on the session bus (DBUS_SESSION_BUS_ADDRESS); false without a bus.
// Blocks for one round trip.
bool sessionBusHasName(const std::string& name);

}  // namespace tovrelin::desktop
