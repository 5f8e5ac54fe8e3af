#include "platform/notify/user_notifications.h"

#include <gio/gio.h>

#include <atomic>

#include "base/log.h"
#include "base/main_loop.h"

namespace tovrelin::notify {

struct FreedesktopNotifications::Impl {
    std::string appName;
    std::string busAddress;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;               // guards ids
    GDBusConnection* connection = nullptr;  // the queue's alone
    std::map<std::string, std::uint32_t> ids;
    Logger log{"dev.tovrelin.app", "notify"};
    std::optional<SerialQueue> queue;

    void send(const NotificationRequest& request);

    GDBusConnection* bus() {
        if (connection) return connection;
        GError* error = nullptr;
        if (busAddress.empty()) {
            connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        } else {
            connection = g_dbus_connection_new_for_address_sync(
                busAddress.c_str(),
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
        }
        if (!connection) {
            log.debug(std::string("no session bus: ") + (error ? error->message : "unknown"));
            if (error) g_error_free(error);
        }
        return connection;
    }
};

FreedesktopNotifications::FreedesktopNotifications(std::string appName, std::string busAddress)
    : impl_(std::make_unique<Impl>()) {
    impl_->appName = std::move(appName);
    impl_->busAddress = std::move(busAddress);
    impl_->queue.emplace("dev.tovrelin.notify");
}

FreedesktopNotifications::~FreedesktopNotifications() {
    impl_->stopping = true;
    impl_->queue.reset();  // joins: nothing uses the connection after this
    if (impl_->connection) g_object_unref(impl_->connection);
}

void FreedesktopNotifications::add(const NotificationRequest& request) {
    impl_->queue->async([impl = impl_.get(), request] {
        if (!impl->stopping) impl->send(request);
    });
}

void FreedesktopNotifications::Impl::send(const NotificationRequest& request) {
    GDBusConnection* bus = this->bus();
    if (!bus) return;
    std::uint32_t replaces = 0;
    {
        std::lock_guard lock(mutex);
        if (auto it = ids.find(request.identifier); it != ids.end()) replaces = it->second;
    }

    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kDesktopEntry));
    if (request.defaultSound) {
        g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string("message-new-instant"));
    }
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                    "org.freedesktop.Notifications", "Notify",
                                    g_variant_new("(susssasa{sv}i)", appName.c_str(), replaces, kDesktopEntry,
                                                  request.title.c_str(), request.body.c_str(), &actions, &hints, -1),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
        // No notification server running: nothing to show, nothing to report.
        log.debug(std::string("notification not shown: ") + (error ? error->message : "unknown"));
        if (error) g_error_free(error);
        return;
    }
    std::uint32_t id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    std::lock_guard lock(mutex);
    ids[request.identifier] = id;
}

std::optional<std::uint32_t> FreedesktopNotifications::serverID(const std::string& identifier) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->ids.find(identifier);
    if (it == impl_->ids.end()) return std::nullopt;
    return it->second;
}

}  // namespace tovrelin::notify
