#pragma once
// The host: one object that turns the host store, the two SSH transports with their front doors,
// the pairing server and session, the network watch, router mapping and the punch responder into
// a running service, and publishes their state for the user interface and the other services.
//
// Everything here lives on the host's main loop: every public operation must be called there, and
// every callback that arrives on another thread (SSH logins, pairing requests, the network watch,
// the mapping controller, the punch responder) is handed over to the loop. Periodic work (the
// one-second watchdog, the rejoin back-off) runs through the scheduler, on the continuous clock.
// The screen service is reached only through the hooks the application sets.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/published.h"
#include "base/uuid.h"
#include "pairing/device_access.h"
#include "signed_records/endpoint_update.h"
#include "host_store/host_state.h"
#include "host_store/host_store.h"
#include "host_store/network_monitor.h"
#include "pairing/pairing_lan.h"
#include "signed_records/punch_records.h"
#include "ssh_access/ssh_authentication.h"
#include "ssh_access/ssh_bridge.h"
#include "ssh_access/ssh_configuration.h"
#include "ssh_access/ssh_transport.h"
#include "pairing/pairing_invitation.h"
#include "pairing/pairing_request.h"
#include "host_service/direct_host_shared.h"
#include "host_service/host_scheduler.h"
#include "host_service/punch_responding.h"
#include "host_service/router_mapping.h"

namespace tovrelin {
class MainLoop;
}  // namespace tovrelin

namespace tovrelin::host_service {

class DirectHostService : public DirectHostTerms, public DirectHostHooks {
public:
    // No file or network access. The loop must outlive the service.
    DirectHostService(std::string directory, MainLoop& loop, DirectHostServiceOptions options = {});
    ~DirectHostService();
    DirectHostService(const DirectHostService&) = delete;
    DirectHostService& operator=(const DirectHostService&) = delete;

    // Published state.
    Published<bool>& sharing();
    Published<std::optional<host_store::DirectHostState>>& state();
    Published<AutomaticSetupSnapshot>& mappingStatus();
    Published<std::optional<pairing::DirectPairingInvitation>>& invitation();
    Published<std::optional<pairing::DirectPairingRequest>>& pending();
    Published<bool>& approved();
    Published<std::optional<Uuid>>& lastPairedDeviceID();
    Published<std::optional<std::string>>& localAddress();
    Published<int>& connectionCount();
    Published<std::optional<std::string>>& message();
    Published<std::map<Uuid, ssh_access::DirectSSHAuthentication>>& lastExternalAccess();
    Published<bool>& networkChangeBlocked();
    Published<bool>& rejoining();
    Published<bool>& routerMappingHeld();
    Published<std::vector<ssh_access::DirectSSHAuthentication>>& externalAccessHistory();
    // Called before any published value changes.
    [[nodiscard]] Subscription subscribeWillChange(std::function<void()> observer);

    const std::string& directory() const;
    const std::optional<Uuid>& approvedDeviceID() const;
    std::uint16_t screenPort() const;
    const std::vector<std::uint16_t>& webPreviewPorts() const;
    // The LAN front door's port while sharing.
    std::optional<std::uint16_t> lanDoorPort() const;
    // The outside front door's port while outside access is on.
    std::optional<std::uint16_t> remoteDoorPort() const;
    bool remoteAccessOn() const;
    // The admission gate every front door shares, for status and tests.
    const ssh_access::DirectSSHAdmissionGate& admissionGate() const;

    // Lifecycle.
    // Opens the store (the first time) and publishes its state. Throws unavailable while
    // prepareAsync is still opening it.
    void prepare();
    // As prepare, with the store opened off the loop; `opened` runs on the loop afterwards, whether
    // it opened or not (a store that cannot be opened leaves the state empty).
    void prepareAsync(std::function<void()> opened);
    // Waits for the transports' files and sshd's check of their options.
    void start(const pairing::DirectPairingLAN& lan);
    // As start, without waiting: `done` hears the outcome on the loop once sharing is on or the
    // failure is shown, unless a stop, another start or the host's end overtakes it first.
    void startAsync(const pairing::DirectPairingLAN& lan, std::function<void(std::exception_ptr error)> done);
    // A start is under way.
    bool starting() const;
    void stop();
    void restore(bool remote);
    // `now` in seconds since 2001-01-01. Waits for the host's file work queued before it.
    signed_records::DirectEndpointUpdate endpointUpdate(bool includeLAN, double now);
    using EndpointUpdateDone =
        std::function<void(std::optional<signed_records::DirectEndpointUpdate> record, std::exception_ptr error)>;
    // As endpointUpdate, with the signing and the revision file's flushed write off the loop, after
    // the host's earlier file work; `done` hears the record on the loop (not after the host's end).
    // Records are numbered in the order they were asked for.
    void endpointUpdateAsync(bool includeLAN, double now, EndpointUpdateDone done);
    // One maintenance pass; the watchdog runs it every second while sharing.
    void maintain();

    // Device policies, screen files and forwarded ports.
    void setScreenPort(std::optional<std::uint16_t> port);
    void setWebPreviewPorts(std::vector<std::uint16_t> ports);
    void revoke(const Uuid& deviceID);
    void setAccess(pairing::DirectDeviceAccess access, const Uuid& deviceID);
    void setRemoteShell(bool enabled, const Uuid& deviceID);
    void refreshScreenTokens();
    std::vector<std::uint16_t> forwardedPorts(std::uint16_t screen) const;
    // The lists for the transports; the screen files they name are written off the loop, each
    // rebuild after the ones before it.
    DeviceLists devices(bool invalidateAccess);

    // Outside logins (normally reported by the outside transport).
    void recordExternalAccess(const ssh_access::DirectSSHAuthentication& login);

    // Pairing.
    void beginPairing();
    void cancelPairing();
    void approve(const Uuid& requestID, pairing::DirectDeviceAccess access);
    // The address and port an approved device would be given, as "address:port".
    std::string endpointIdentity() const;

    // Outside access.
    // Switching on finishes when the network watch has started: a watch that reports at once
    // finishes it here (its failure thrown); one that takes a while leaves outside access on and held
    // meanwhile, and its failure ends up in `message` (after a rejoin, tried again with the back-off).
    void setRemoteAccess(bool enabled, bool automatic);
    bool hasKnownRouterNetworks() const;
    bool punchAvailable() const;
    std::vector<Uuid> punchDeviceIDs() const;
    // Checks the request and answers it through `completion`, once, on the loop, after the
    // responder has prepared a socket; refusals may be answered before this returns.
    void answerPunchRequest(const signed_records::DirectPunchRequest& request, double now, PunchAnswer completion);

    // The inside, shared by the host's own files: the lifecycle and one object per concern.
    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tovrelin::host_service
