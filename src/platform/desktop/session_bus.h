#pragma once
// Connections of our own to the user's session bus. GIO's shared connection keeps the first
// address it saw for the life of the process; ours follow DBUS_SESSION_BUS_ADDRESS as it is when
// they are made, so a bus that came later (or a test's private one) is the one reached.

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/worker_threads.h"

namespace tovrelin::desktop {

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// A new private connection, or null when there is no bus. Its signals are dispatched in the
// thread-default main context current at the call. The caller closes and unrefs it.
GDBusConnection* openSessionBus();

// One blocking call on a connection of its own, closed again; null when there is no bus or no
// answer within `timeoutMs`. Takes `parameters` (may be null, may be floating) in every case.
GVariant* callSessionBusOnce(const char* name, const char* path, const char* interface, const char* method,
                             GVariant* parameters, const GVariantType* replyType, int timeoutMs);

// Ends g_main_loop_run of `loop` on its thread, also when that thread has not yet begun to run it
// (a quit before the run would be lost, and the join behind it would wait for ever).
void quitWhenRunning(GMainLoop* loop);

// A private connection and the thread on which its signals arrive. Throws
// DesktopError::unavailable without a bus.
class SessionBusThread {
public:
    // Whether the bus may start the service a call names. Only for a service whose job is to be
    // started on demand (the desktop portal); a call to anything else never starts a program.
    enum class Activation { never, onDemand };

    explicit SessionBusThread(Activation activation = Activation::never);
    ~SessionBusThread();
    SessionBusThread(const SessionBusThread&) = delete;
    SessionBusThread& operator=(const SessionBusThread&) = delete;

    // A method call; none (with the error logged) when it failed. `fds` passes descriptors both ways.
    Variant call(const char* name, const char* path, const char* interface, const char* method, GVariant* parameters,
                 const char* replyType, GUnixFDList** fds = nullptr);

    // Subscribes on the bus thread: the context given at subscription is where the signal runs.
    // Only signals from the present owner of `sender` (a well-known name, resolved now, or a
    // unique one) reach the handler; a service started on demand is started first. Throws
    // DesktopError::unavailable when nobody owns the name. Blocks for a round trip or two.
    using Handler = std::function<void(GVariant*)>;
    guint subscribe(const char* sender, const char* interface, const char* member, const std::string& path,
                    Handler handler);
    // Returns once no handler of the subscription runs or will run.
    void unsubscribe(guint id);

    // The unique name that owns `name` now (itself when it is unique); "" when nobody does.
    std::string ownerOf(const char* name);

    // This connection's name on the bus (":1.42").
    std::string uniqueName() const;

private:
    GDBusCallFlags callFlags_ = G_DBUS_CALL_FLAGS_NO_AUTO_START;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    WorkerThreads thread_;  // runs the loop
    std::mutex subscriptionsMutex_;
    std::set<guint> subscriptions_;  // ended at destruction, so that their handlers are freed
};

}  // namespace tovrelin::desktop
