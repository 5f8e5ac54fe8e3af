#pragma once
// What the host's concerns know of the lifecycle and of each other. A concern reaches another only
// through the small interface here that names what it reads or asks of it; the host's inside
// serves each one by handing the question to the concern that owns the answer, so a concern's
// fields are written by that concern alone, and the lifecycle's (the store, the transports, the
// published state and the status line) by the lifecycle alone. Main loop only.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/published.h"
#include "base/uuid.h"
#include "host_service/router_mapping.h"
#include "host_store/host_state.h"
#include "pairing/pairing_lan.h"

namespace tovrelin {
class Clock;
class MainLoop;
}  // namespace tovrelin
namespace tovrelin::host_store {
class DirectHostStore;
}
namespace tovrelin::ssh_access {
class DirectSSHBridge;
class DirectSSHTransport;
}  // namespace tovrelin::ssh_access

namespace tovrelin::host_service {

struct DirectHostHooks;
struct DirectHostServiceOptions;
class HostScheduler;
class HostWork;

// What the status line shows: the pairing errors' own texts, else the error's type and case.
std::string describe(const std::exception& error);

// The host's published values announce each change before it is made. Each value is published by
// the one object that keeps it, through this.
class HostChanges {
public:
    template <class T>
    void publish(Published<T>& field, T value) {
        willChange_.set(willChange_.get() + 1);
        field.set(std::move(value));
    }
    // Called before any published value changes.
    [[nodiscard]] Subscription subscribeWillChange(std::function<void()> observer) {
        return willChange_.subscribe([observer = std::move(observer)](const int&) { observer(); });
    }

private:
    Published<int> willChange_{0};
};

// The lifecycle's (direct_host_service): what sharing runs now, and the status it shows.
class HostSharing {
public:
    // The host's life: work that comes back to the loop later locks it first.
    virtual std::weak_ptr<void> life() const = 0;
    virtual bool sharing() const = 0;
    // The store, once opened, and the state published of it.
    virtual const std::shared_ptr<host_store::DirectHostStore>& store() const = 0;
    virtual const std::optional<host_store::DirectHostState>& hostState() const = 0;
    // While sharing: the LAN it runs on, the LAN door and the two transports (also while a start
    // is under way).
    virtual const std::optional<pairing::DirectPairingLAN>& lan() const = 0;
    virtual const std::shared_ptr<ssh_access::DirectSSHBridge>& lanDoor() const = 0;
    virtual const std::shared_ptr<ssh_access::DirectSSHTransport>& lanTransport() const = 0;
    virtual const std::shared_ptr<ssh_access::DirectSSHTransport>& wanTransport() const = 0;
    // The account devices log in to.
    virtual std::string loginName() const = 0;

    // The store was changed: its state is published again.
    virtual void storeChanged() = 0;
    // The status line: a text, or none.
    virtual void showMessage(std::optional<std::string> text) = 0;
    // Shows the error on the status line.
    virtual void fail(const std::exception& error) = 0;
    virtual void stop() = 0;
    // The network sharing ran on went: sharing ends and comes back on the network found next,
    // outside access with it when `remote`.
    virtual void followNetworkChange(bool remote) = 0;

protected:
    ~HostSharing() = default;
};

// Outside access's (direct_host_outside_access): the current outside period.
class OutsidePeriod {
public:
    // Set while outside access is on.
    virtual const std::optional<Uuid>& currentAuthorization() const = 0;
    // The outside door the current authorization opens.
    virtual const std::shared_ptr<ssh_access::DirectSSHBridge>& currentDoor() const = 0;
    // What the router mapping reached (idle without one).
    virtual const AutomaticSetupSnapshot& mapping() const = 0;

protected:
    ~OutsidePeriod() = default;
};

// The pairing driver's (direct_host_pairing).
class PairingControl {
public:
    // Ends the pairing under way, if any.
    virtual void cancelPairing() = 0;
    // The address and port an approved device would be given, as "address:port".
    virtual std::string endpointIdentity() const = 0;

protected:
    ~PairingControl() = default;
};

// Logins' (direct_host_logins).
class DevicePolicies {
public:
    // Gives the transports the current device lists; their files are written off the loop, and
    // `then` runs on the loop once both are written. A failed write stops sharing.
    virtual void replaceDevicePolicies(std::function<void()> then) = 0;

protected:
    ~DevicePolicies() = default;
};

// Punch answers' (direct_host_punch_answers): the responder follows the outside periods.
class PunchResponderSwitch {
public:
    // Makes a responder for the outside door `door` off the loop; it is taken only while that door
    // is still the current one.
    virtual void startPunchResponder(const std::shared_ptr<ssh_access::DirectSSHBridge>& door) = 0;
    virtual void stopPunchResponder() = 0;

protected:
    ~PunchResponderSwitch() = default;
};

// What every concern works with: references into the host, valid while it lives. The host's end
// lets `work` go before the concerns: their destructors use it no more.
struct HostContext {
    MainLoop& loop;
    const Clock& clock;
    HostScheduler& scheduler;
    HostWork& work;
    const std::string& directory;
    // With the factories filled in.
    const DirectHostServiceOptions& options;
    // The hooks the application sets; read when used, they may be replaced.
    const DirectHostHooks& hooks;
    HostChanges& changes;
    HostSharing& host;
};

}  // namespace tovrelin::host_service
