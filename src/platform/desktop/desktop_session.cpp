#include "platform/desktop/desktop_session.h"

#include <cstdlib>

#include "platform/desktop/session_bus.h"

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
