#include "platform/desktop/session_bus.h"

namespace tovrelin::desktop {

GDBusConnection* openSessionBus() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!address) return nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    return connection;
}

GVariant* callSessionBusOnce(const char* name, const char* path, const char* interface, const char* method,
                             GVariant* parameters, const GVariantType* replyType, int timeoutMs) {
    GDBusConnection* connection = openSessionBus();
    if (!connection) {
        if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
        return nullptr;
    }
    GVariant* reply = g_dbus_connection_call_sync(connection, name, path, interface, method, parameters, replyType,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr, nullptr);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return reply;
}

}  // namespace tovrelin::desktop
