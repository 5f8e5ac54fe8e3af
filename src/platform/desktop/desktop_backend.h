#pragma once
// Which desktop backend the screen host uses, chosen once at start from the session it runs in.
// A Wayland session's DISPLAY is Xwayland: it shows only the X clients, and its root window has
// no picture of the desktop, so it is never used there, nor where it is all a program finds.

#include <functional>
#include <optional>
#include <string>

#include "platform/desktop/desktop_session.h"
#include "platform/desktop/portal_screen_cast.h"

namespace tovrelin::desktop {

enum class DesktopBackendKind {
    x11,     // the X server of an X11 session
    mutter,  // GNOME's compositor through its own remote-desktop and screen-cast interfaces
    portal,  // any other Wayland compositor through the desktop portal
    none,
};

struct DesktopBackendChoice {
    DesktopBackendKind kind = DesktopBackendKind::none;
    // For none: why no backend can run, as the log and the panel say it.
    std::string reason;
    // For portal: what the portal offers.
    PortalFeatures portal;
};

// What the choice asks the session, each only where its answer decides something. They may block
// (round trips, a portal started by the bus): the choice runs before the main loop or off it.
struct DesktopBackendProbes {
    // Whether the session bus has GNOME's screen-cast service. Asked for a Wayland session.
    std::function<bool()> mutterOnBus;
    // What the desktop portal offers. Asked for a Wayland session without GNOME's service only: the
    // portal may have to be started.
    std::function<PortalFeatures()> portal;
    // Whether the X display is Xwayland; may throw when the display cannot be reached. Asked for
    // the X display of a session that is not Wayland's.
    std::function<bool(const std::string& display)> xwayland;

    // The probes of the session this program runs in.
    static DesktopBackendProbes session();
};

// A Wayland session gets GNOME's service, else a portal with a screen cast; without a Wayland
// display to talk to it gets none, never X11. Any other session gets its X display unless that is
// Xwayland or cannot be reached.
DesktopBackendChoice chooseDesktopBackend(const DesktopSessionEnvironment& environment,
                                          const DesktopBackendProbes& probes);

// The Qt platform the application's windows use, decided beside the backend and before Qt starts:
// "xcb" in a Wayland session whose X display is Xwayland, else none (Qt's own choice). A Wayland
// compositor neither keeps a native window where it is put nor above the others, and the input
// shield finds only X windows of ours: on Xwayland the sharing indicator is an X window, placed
// and kept above every window, and presses over it are dropped by its place. Asks `probes.xwayland`
// only for a Wayland session with a DISPLAY; a display that cannot be reached counts as none.
std::optional<std::string> qtPlatformFor(const DesktopSessionEnvironment& environment,
                                         const DesktopBackendProbes& probes);

}  // namespace tovrelin::desktop
