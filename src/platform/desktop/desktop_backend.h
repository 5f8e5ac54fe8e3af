#pragma once
// Which desktop backend the screen host uses, chosen once at start from the session it runs in.
// A Wayland session's DISPLAY is Xwayland: it shows only the X clients, and its root window has
// no picture of the desktop, so it is never used there.

#include <optional>
#include <string>

namespace tovrelin::desktop {

// GNOME's screen-cast service; its presence on the session bus makes a Wayland session GNOME's.
inline constexpr const char* kMutterScreenCastName = "org.gnome.Mutter.ScreenCast";

enum class DesktopBackendKind {
    x11,     // the X server of an X11 session
    mutter,  // GNOME's compositor through its own remote-desktop and screen-cast interfaces
    portal,  // any other Wayland compositor through the desktop portal
    none,
};

// The session variables the choice reads; absent and empty mean the same.
struct DesktopSessionEnvironment {
    std::optional<std::string> sessionType;     // XDG_SESSION_TYPE
    std::optional<std::string> waylandDisplay;  // WAYLAND_DISPLAY
    std::optional<std::string> x11Display;      // DISPLAY

    static DesktopSessionEnvironment current();
};

struct DesktopBackendChoice {
    DesktopBackendKind kind = DesktopBackendKind::none;
    // For none: why no backend can run, as the log and the panel say it.
    std::string reason;
};

// `mutterOnBus`: whether the session bus has GNOME's screen-cast service; `portalScreenCast`:
// whether the desktop portal answers with a screen cast of monitors (both asked only for a Wayland
// session). A Wayland session without a Wayland display to talk to gets none, never X11.
DesktopBackendChoice chooseDesktopBackend(const DesktopSessionEnvironment& environment, bool mutterOnBus,
                                          bool portalScreenCast);

bool isWaylandSession(const DesktopSessionEnvironment& environment);

// Whether a service owns `name` on the session bus (DBUS_SESSION_BUS_ADDRESS); false without a bus.
// Blocks for one round trip.
bool sessionBusHasName(const std::string& name);

}  // namespace tovrelin::desktop
