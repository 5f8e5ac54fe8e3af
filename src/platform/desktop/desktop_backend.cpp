#include "platform/desktop/desktop_backend.h"

#include <gio/gio.h>

#include <cstdlib>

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

DesktopBackendChoice chooseDesktopBackend(const DesktopSessionEnvironment& environment, bool mutterOnBus) {
    DesktopBackendChoice choice;
    if (isWaylandSession(environment)) {
        if (!present(environment.waylandDisplay)) {
            choice.reason = "the Wayland session's display is not known (WAYLAND_DISPLAY is not set)";
            return choice;
        }
        choice.kind = mutterOnBus ? DesktopBackendKind::mutter : DesktopBackendKind::portal;
        return choice;
    }
    if (!present(environment.x11Display)) {
        choice.reason = "no X display (DISPLAY is not set)";
        return choice;
    }
    choice.kind = DesktopBackendKind::x11;
    return choice;
}

bool sessionBusHasName(const std::string& name) {
    // A private connection: GIO's shared one would keep the first address it saw for the process.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!address) return false;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (!connection) return false;
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return owned;
}

}  // namespace tovrelin::desktop
