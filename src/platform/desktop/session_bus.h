#pragma once
// Connections of our own to the user's session bus. GIO's shared connection keeps the first
// address it saw for the life of the process; ours follow DBUS_SESSION_BUS_ADDRESS as it is when
// they are made, so a bus that came later (or a test's private one) is the one reached.

#include <gio/gio.h>

namespace tovrelin::desktop {

// A new private connection, or null when there is no bus. Its signals are dispatched in the
// thread-default main context current at the call. The caller closes and unrefs it.
GDBusConnection* openSessionBus();

// One blocking call on a connection of its own, closed again; null when there is no bus or no
// answer within `timeoutMs`. Takes `parameters` (may be null, may be floating) in every case.
GVariant* callSessionBusOnce(const char* name, const char* path, const char* interface, const char* method,
                             GVariant* parameters, const GVariantType* replyType, int timeoutMs);

}  // namespace tovrelin::desktop
