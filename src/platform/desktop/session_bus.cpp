#include "platform/desktop/session_bus.h"

#include <future>

#include "base/log.h"
#include "platform/desktop/desktop_error.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace tovrelin::desktop {

namespace {

// A request handed to the bus thread through GLib's queue, whose futex lock ThreadSanitizer cannot
// see: the hand-over is told to it, so that the request's fields (written before, read there) are
// not reported, and a real race on them still is.
void handOver([[maybe_unused]] void* request) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(request);
#endif
}
void takeOver([[maybe_unused]] void* request) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(request);
#endif
}

}  // namespace

GDBusConnection* openSessionBus() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!address) return nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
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

void quitWhenRunning(GMainLoop* loop) {
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
        },
        g_main_loop_ref(loop), [](gpointer data) { g_main_loop_unref(static_cast<GMainLoop*>(data)); });
    g_source_attach(quit, g_main_loop_get_context(loop));
    g_source_unref(quit);
}

namespace {

Logger& busLog() {
    static Logger logger("dev.tovrelin.remote-desktop", "session-bus");
    return logger;
}

constexpr int kCallTimeout = 5000;  // ms

}  // namespace

SessionBusThread::SessionBusThread(Activation activation)
    : callFlags_(activation == Activation::onDemand ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START) {
    context_ = g_main_context_new();
    // The connection's signals are dispatched in the context current when it is made.
    g_main_context_push_thread_default(context_);
    connection_ = openSessionBus();
    g_main_context_pop_thread_default(context_);
    if (!connection_) {
        g_main_context_unref(context_);
        throw DesktopError::unavailable();
    }
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    loop_ = g_main_loop_new(context_, FALSE);
    thread_.start("tovrelin-bus", [this](std::stop_token) {
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
}

SessionBusThread::~SessionBusThread() {
    // Each subscription's handler is freed by an idle call in this connection's context once the
    // subscription ends. Ending them here, and running that context after its loop has stopped,
    // frees every handler (and what it holds) even where the connection itself outlives this.
    std::set<guint> subscriptions;
    {
        std::lock_guard lock(subscriptionsMutex_);
        subscriptions.swap(subscriptions_);
    }
    for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(connection_, id);
    quitWhenRunning(loop_);
    thread_.end();
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

Variant SessionBusThread::call(const char* name, const char* path, const char* interface, const char* method,
                               GVariant* parameters, const char* replyType, GUnixFDList** fds) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        connection_, name, path, interface, method, parameters, replyType ? G_VARIANT_TYPE(replyType) : nullptr,
        callFlags_, kCallTimeout, nullptr, fds, nullptr, &error);
    if (!reply) {
        busLog().error(std::string(method) + " failed: " + (error ? error->message : "no answer"));
        if (error) g_error_free(error);
    }
    return Variant(reply);
}

std::string SessionBusThread::ownerOf(const char* name) {
    if (name[0] == ':') return name;
    // org.freedesktop.DBus: StartServiceByName (s name, u flags) -> u, for a service started on
    // demand; GetNameOwner (s name) -> s, an error when nobody owns the name.
    if (callFlags_ == G_DBUS_CALL_FLAGS_NONE) {
        GVariant* started =
            g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "StartServiceByName", g_variant_new("(su)", name, 0u),
                                        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeout, nullptr, nullptr);
        if (started) g_variant_unref(started);
    }
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeout, nullptr, nullptr);
    if (!reply) return "";
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    std::string unique = owner ? owner : "";
    g_variant_unref(reply);
    return unique;
}

guint SessionBusThread::subscribe(const char* sender, const char* interface, const char* member,
                                  const std::string& path, Handler handler) {
    // The bus matches a well-known sender by its owner at the moment a signal passes, and GDBus
    // hands on a signal sent to our connection directly without asking who owns the name: any
    // program on the bus could then speak for the service. The owner's unique name, which nobody
    // else can take, is what is matched, here and again as each signal arrives.
    struct Subscribed {
        std::string owner;
        Handler handler;
    };
    const std::string owner = ownerOf(sender);
    if (owner.empty()) {
        busLog().error(std::string("no owner of ") + sender + " to hear " + member + " from");
        throw DesktopError::unavailable();
    }
    auto* owned = new Subscribed{owner, std::move(handler)};
    std::promise<guint> done;
    struct Request {
        SessionBusThread* bus;
        const char* interface;
        const char* member;
        const std::string* path;
        Subscribed* subscribed;
        std::promise<guint>* done;
    } request{this, interface, member, &path, owned, &done};
    handOver(&request);
    g_main_context_invoke(
        context_,
        [](gpointer data) -> gboolean {
            takeOver(data);
            auto* r = static_cast<Request*>(data);
            r->done->set_value(g_dbus_connection_signal_subscribe(
                r->bus->connection_, r->subscribed->owner.c_str(), r->interface, r->member, r->path->c_str(), nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE,
                [](GDBusConnection*, const gchar* from, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                   gpointer user) {
                    auto* subscribed = static_cast<Subscribed*>(user);
                    if (!from || subscribed->owner != from) return;
                    subscribed->handler(parameters);
                },
                r->subscribed, [](gpointer user) { delete static_cast<Subscribed*>(user); }));
            return G_SOURCE_REMOVE;
        },
        &request);
    const guint id = done.get_future().get();
    std::lock_guard lock(subscriptionsMutex_);
    subscriptions_.insert(id);
    return id;
}

void SessionBusThread::unsubscribe(guint id) {
    {
        std::lock_guard lock(subscriptionsMutex_);
        subscriptions_.erase(id);
    }
    std::promise<void> done;
    struct Request {
        GDBusConnection* connection;
        guint id;
        std::promise<void>* done;
    } request{connection_, id, &done};
    handOver(&request);
    g_main_context_invoke(
        context_,
        [](gpointer data) -> gboolean {
            takeOver(data);
            auto* r = static_cast<Request*>(data);
            g_dbus_connection_signal_unsubscribe(r->connection, r->id);
            r->done->set_value();
            return G_SOURCE_REMOVE;
        },
        &request);
    done.get_future().get();
}

std::string SessionBusThread::uniqueName() const {
    const gchar* name = g_dbus_connection_get_unique_name(connection_);
    return name ? name : "";
}

}  // namespace tovrelin::desktop
