#pragma once
// A test's own D-Bus service on the session bus (a stand-in for a desktop's program), answered on
// a thread of its own: its private connection's calls are dispatched in a main context that only
// that thread runs.

#include <gio/gio.h>

#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/desktop/session_bus.h"

namespace tovrelin::desktop::testing {

class BusServiceThread {
public:
    // `setUp` runs on the thread first, with the connection, to export objects and take names; it
    // answers whether that succeeded (the constructor throws `failure` otherwise).
    BusServiceThread(const std::function<bool(GDBusConnection*)>& setUp, const std::string& failure) {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        connection_ = openSessionBus();
        g_main_context_pop_thread_default(context_);
        if (!connection_) {
            g_main_context_unref(context_);
            throw std::runtime_error("no session bus: " + failure);
        }
        loop_ = g_main_loop_new(context_, FALSE);
        std::promise<bool> ready;
        thread_ = std::thread([this, &ready, &setUp] {
            g_main_context_push_thread_default(context_);
            ready.set_value(setUp(connection_));
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
        if (!ready.get_future().get()) {
            stop();
            throw std::runtime_error(failure);
        }
    }
    ~BusServiceThread() { stop(); }
    BusServiceThread(const BusServiceThread&) = delete;
    BusServiceThread& operator=(const BusServiceThread&) = delete;

    // Takes `name` on the bus, replacing no one (org.freedesktop.DBus.RequestName with
    // DBUS_NAME_FLAG_DO_NOT_QUEUE); whether it is now the primary owner.
    static bool ownName(GDBusConnection* connection, const char* name) {
        GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!reply) return false;
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        return result == 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
    }

private:
    void stop() {
        if (!loop_) return;
        quitWhenRunning(loop_);
        thread_.join();
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
        loop_ = nullptr;
    }

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::thread thread_;
};

}  // namespace tovrelin::desktop::testing
