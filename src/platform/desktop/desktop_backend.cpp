#include "platform/desktop/desktop_backend.h"

#include <cstdlib>

#include "platform/desktop/session_bus.h"
#include "platform/desktop/x11_desktop.h"

namespace tovrelin::desktop {
namespace {

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

bool present(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

DesktopSessionEnvironment DesktopSessionEnvironment::current() {
    DesktopSessionEnvironment environment;
    environment.sessionType = variable("XDG_SESSION_TYPE");
    environment.waylandDisplay = variable("WAYLAND_DISPLAY");
    environment.x11Display = variable("DISPLAY");
    return environment;
}

bool isWaylandSession(const DesktopSessionEnvironment& environment) {
    // The login manager's word holds; without it (a shell started by hand, a service of the user's
    // systemd instance) a Wayland display in reach means the desktop is Wayland.
    if (present(environment.sessionType)) {
        if (*environment.sessionType == "wayland") return true;
        if (*environment.sessionType == "x11") return false;
    }
    return present(environment.waylandDisplay);
}

DesktopBackendChoice chooseDesktopBackend(const DesktopSessionEnvironment& environment,
                                          const DesktopBackendProbes& probes) {
    DesktopBackendChoice choice;
    if (isWaylandSession(environment)) {
        if (!present(environment.waylandDisplay)) {
            choice.reason = "the Wayland session's display is not known (WAYLAND_DISPLAY is not set)";
            return choice;
        }
        if (probes.mutterOnBus()) {
            choice.kind = DesktopBackendKind::mutter;
        } else if (choice.portal = probes.portal(); choice.portal.screenCast) {
            choice.kind = DesktopBackendKind::portal;
        } else {
            choice.reason = "this Wayland compositor offers neither GNOME's remote-desktop service nor the desktop "
                            "portal's screen cast";
        }
        return choice;
    }
    if (!present(environment.x11Display)) {
        choice.reason = "no X display (DISPLAY is not set)";
        return choice;
    }
    const std::string& display = *environment.x11Display;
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
    probes.mutterOnBus = [] { return sessionBusHasName(kMutterScreenCastName); };
    probes.portal = [] { return probePortal(); };
    probes.xwayland = [](const std::string& display) { return isXwayland(display); };
    return probes;
}

bool sessionBusHasName(const std::string& name) {
    GVariant* reply =
        callSessionBusOnce("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), 2000);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

}  // namespace tovrelin::desktop
