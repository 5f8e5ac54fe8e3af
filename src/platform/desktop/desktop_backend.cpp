/*
 * Turns the session's environment and a set of probe callbacks into one backend kind, or into none
 * with a reason. The environment is tested first and a probe runs only where it leaves the
 * question open, which spares blocking calls. The backend choice and the Qt platform choice share
 * the Wayland test and the xwayland probe but keep no state, so each call asks again.
 */
#include "platform/desktop/desktop_backend.h"

#include "platform/desktop/x11_connection.h"

namespace tovrelin::desktop {
namespace {

// An empty variable counts as unset, so a DISPLAY of "" never reaches a probe.
bool present(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

DesktopBackendChoice chooseDesktopBackend(const DesktopSessionEnvironment& environment,
                                          const DesktopBackendProbes& probes) {
    DesktopBackendChoice choice;
    if (isWaylandSession(environment)) {
        if (!present(environment.waylandDisplay)) {
            choice.reason = "the Wayland session's display is not known (WAYLAND_DISPLAY is not set)";
            return choice;
        }
        // When this is false, the comma expression stores the whole portal answer before testing
        // screenCast, so choice.portal is filled even if the kind stays none.
        if (probes.mutterOnBus()) {
            choice.kind = DesktopBackendKind::mutter;
        } else if (choice.portal = probes.portal(); choice.portal.screenCast) {
            choice.kind = DesktopBackendKind::portal;
        } else {
            choice.reason =
                "this Wayland compositor offers neither GNOME's remote-desktop service nor the desktop "
                "portal's screen cast";
        }
        return choice;
    }
    if (!present(environment.x11Display)) {
        choice.reason = "no X display (DISPLAY is not set)";
        return choice;
    }
    const std::string& display = *environment.x11Display;
    // The kind is still none here, so a throwing probe needs only a reason: ":7" failing with "no
    // answer" gives "the X display :7 cannot be used: no answer".
    try {
        if (probes.xwayland(display)) {
            choice.reason = "the X display " + display + " is Xwayland, which has no picture of the Wayland desktop";
            return choice;
        }
    } catch (const std::exception& e) {
        choice.reason = "the X display " + display + " cannot be used: " + e.what();
        return choice;
    }
    choice.kind = DesktopBackendKind::x11;
    return choice;
}

std::optional<std::string> qtPlatformFor(const DesktopSessionEnvironment& environment,
                                         const DesktopBackendProbes& probes) {
    if (!isWaylandSession(environment) || !present(environment.x11Display)) return std::nullopt;
    try {
        if (probes.xwayland(*environment.x11Display)) return "xcb";
    } catch (const std::exception&) {
        // Unreachable: Qt stays on the compositor's own platform.
    }
    return std::nullopt;
}

DesktopBackendProbes DesktopBackendProbes::session() {
    DesktopBackendProbes probes;
    // The lambdas capture nothing, and no question is asked until one is called.
    probes.mutterOnBus = [] { return sessionBusHasName(kMutterScreenCastName); };
    probes.portal = [] { return probePortal(); };
    probes.xwayland = [](const std::string& display) { return x11::isXwayland(display); };
    return probes;
}

}  // namespace tovrelin::desktop
