#pragma once
// Test support: a status-notifier tray host's side of the session bus, and a reader of an item's
// menu as such a host reads it.

#include <gio/gio.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/testing/bus_service_thread.h"

namespace tovrelin::testing {

// A tray host's watcher on the session bus, on a thread of its own, written from the
// StatusNotifierWatcher page of freedesktop.org's StatusNotifierItem documentation
// (https://www.freedesktop.org/wiki/Specifications/StatusNotifierItem/StatusNotifierWatcher/):
// org.kde.StatusNotifierWatcher at /StatusNotifierWatcher with RegisterStatusNotifierItem (s),
// RegisterStatusNotifierHost (s), the properties RegisteredStatusNotifierItems (as),
// IsStatusNotifierHostRegistered (b) and ProtocolVersion (i), and the signal
// StatusNotifierItemRegistered (s).
class StatusNotifierWatcherStandIn {
public:
    StatusNotifierWatcherStandIn() {
        service_.emplace([this](GDBusConnection* connection) { return exportAndOwn(connection); },
                         "the watcher could not take its name");
    }
    ~StatusNotifierWatcherStandIn() {
        service_.reset();
        if (info_) g_dbus_node_info_unref(info_);
    }

    std::vector<std::string> items() {
        std::lock_guard lock(mutex_);
        return items_;
    }

private:
    bool exportAndOwn(GDBusConnection* connection) {
        static const char* xml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)";
        info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
        if (!info_) return false;
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user) {
                auto* self = static_cast<StatusNotifierWatcherStandIn*>(user);
                if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
                    const gchar* service = nullptr;
                    g_variant_get(parameters, "(&s)", &service);
                    // A service given as an object path belongs to the caller's own name.
                    const std::string item = service[0] == '/' ? std::string(sender) + service : std::string(service);
                    {
                        std::lock_guard lock(self->mutex_);
                        self->items_.push_back(item);
                    }
                    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                                  g_variant_new("(s)", item.c_str()), nullptr);
                }
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
               gpointer user) -> GVariant* {
                auto* self = static_cast<StatusNotifierWatcherStandIn*>(user);
                if (std::strcmp(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
                if (std::strcmp(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
                GVariantBuilder items;
                g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
                std::lock_guard lock(self->mutex_);
                for (const auto& item : self->items_) g_variant_builder_add(&items, "s", item.c_str());
                return g_variant_builder_end(&items);
            },
            nullptr,
            {}};
        if (g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", info_->interfaces[0], &vtable, this,
                                              nullptr, nullptr) == 0) {
            return false;
        }
        return desktop::testing::BusServiceThread::ownName(connection, "org.kde.StatusNotifierWatcher");
    }

    GDBusNodeInfo* info_ = nullptr;
    std::mutex mutex_;
    std::vector<std::string> items_;
    std::optional<desktop::testing::BusServiceThread> service_;  // last: its thread ends before the rest goes
};

// The menu of the item `item` (a bus name, or a bus name followed by the item's object path) as a
// host reads it: the item's Menu property, from the StatusNotifierItem page of the same
// documentation (https://www.freedesktop.org/wiki/Specifications/StatusNotifierItem/StatusNotifierItem/),
// then the menu's whole layout through com.canonical.dbusmenu's GetLayout(parentId 0, recursionDepth
// -1, no property names), whose answer is (u revision, (ia{sv}av) layout) as the interface file
// dbus-menu.xml of libdbusmenu gives it. Each entry of the top level: its "label", or "---" for an
// entry of type "separator", and its id. Nothing when the item or its menu does not answer.
struct StatusNotifierMenu {
    std::string name, path;  // where the menu answers
    std::vector<std::string> labels;
    std::vector<int> ids;
};

inline std::optional<StatusNotifierMenu> statusNotifierMenu(GDBusConnection* connection, const std::string& item) {
    const auto slash = item.find('/');
    const std::string name = item.substr(0, slash);
    const std::string path = slash == std::string::npos ? "/StatusNotifierItem" : item.substr(slash);
    GVariant* property =
        g_dbus_connection_call_sync(connection, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"),
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
    if (!property) return std::nullopt;
    GVariant* boxed = nullptr;
    g_variant_get(property, "(v)", &boxed);
    g_variant_unref(property);
    const std::string menuPath =
        g_variant_is_of_type(boxed, G_VARIANT_TYPE_OBJECT_PATH) ? g_variant_get_string(boxed, nullptr) : std::string();
    g_variant_unref(boxed);
    if (menuPath.empty() || menuPath == "/") return std::nullopt;
    GVariant* layout = g_dbus_connection_call_sync(
        connection, name.c_str(), menuPath.c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
    if (!layout) return std::nullopt;
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    StatusNotifierMenu menu{name, menuPath, {}, {}};
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxedChild = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxedChild);
        GVariant* properties = g_variant_get_child_value(child, 1);
        const gchar* label = nullptr;
        const gchar* type = nullptr;
        g_variant_lookup(properties, "label", "&s", &label);
        g_variant_lookup(properties, "type", "&s", &type);
        menu.labels.push_back(type && std::strcmp(type, "separator") == 0 ? "---" : label ? label : "");
        gint32 id = 0;
        g_variant_get_child(child, 0, "i", &id);
        menu.ids.push_back(id);
        g_variant_unref(properties);
        g_variant_unref(child);
        g_variant_unref(boxedChild);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    return menu;
}

// A click on the entry `index` of `menu`, as a host sends it when the user picks the entry:
// Event(i id, s eventId "clicked", v data, u timestamp) of the same interface file. Whether the
// menu took it.
inline bool clickStatusNotifierMenuEntry(GDBusConnection* connection, const StatusNotifierMenu& menu,
                                         std::size_t index) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection, menu.name.c_str(), menu.path.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", menu.ids.at(index), "clicked", g_variant_new_string(""), 0u), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

}  // namespace tovrelin::testing
