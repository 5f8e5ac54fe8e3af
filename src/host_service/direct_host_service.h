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
#include "host_service/host_scheduler.h"
#include "host_service/punch_responding.h"
#include "host_service/router_mapping.h"

namespace tovrelin {
class MainLoop;
}  // namespace tovrelin

namespace tovrelin::host_service {

using NetworkMonitorFactory = std::function<std::shared_ptr<host_store::DirectRemoteNetworkMonitoring>()>;

struct DirectHostServiceOptions {
    // Builds the router mapping controller when outside access asks for a mapping. When absent,
    // the port-mapping module's controller with the system driver (NAT-PMP/PCP to the gateway).
    RouterMappingControllerFactory mappingControllerFactory;
    // Makes a network watch each time outside access comes on; the system watch when absent.
    NetworkMonitorFactory networkMonitorFactory;
    // Builds the punch responder; when absent, the punch module's responder over the identity in
    // the host folder, asking the built-in STUN servers.
    PunchResponderFactory punchResponderFactory;
    // Uptime, continuous time and wall time; the system clock when absent.
    const Clock* clock = nullptr;
    // Where the watchdog and the rejoin wait; timers of the loop when absent.
    HostScheduler* scheduler = nullptr;
    // The computer's name for invitations and the login name of the account; read from the system
    // when absent.
    std::function<std::string()> computerName;
    std::function<std::string()> username;
    host_store::DirectHostStoreOptions storeOptions;
    ssh_access::DirectSSHTransportOptions transportOptions;
    ssh_access::DirectSSHBridgeOptions bridgeOptions;
};

class DirectHostService {
public:
    using Devices = std::vector<ssh_access::DirectSSHDevice>;
    struct DeviceLists {
        Devices lan;
        Devices wan;
    };
    // The answer to a punch request: an offer, or the error that refused it.
    using PunchAnswer =
        std::function<void(std::optional<signed_records::DirectPunchOffer> offer, std::exception_ptr error)>;

    static constexpr double kWatchdogInterval = 1;
    static constexpr double kScreenTokenRefreshInterval = 20;
    static constexpr double kMaximumRejoinDelay = 10;
    static constexpr double kInvitationLifetime = 300;
    static constexpr std::size_t kMaximumHistory = 256;
    static constexpr std::size_t kMaximumWebPreviewPorts = 8;
    static constexpr std::uint16_t kNoScreenPort = 9;
    // Punch request ids stay refused until their request expires; past this many live ids new
    // requests are refused as unavailable rather than forgetting one that could be replayed.
    static constexpr std::size_t kMaximumHandledPunchRequests = 4096;

    // No file or network access. The loop must outlive the service.
    DirectHostService(std::string directory, MainLoop& loop, DirectHostServiceOptions options = {});
    ~DirectHostService();
    DirectHostService(const DirectHostService&) = delete;
    DirectHostService& operator=(const DirectHostService&) = delete;

    // Hooks the application sets (all called on the loop).
    std::function<void()> invalidateScreenAccess;
    // The endpoint JSON of the screen service with a fresh token for the device, or nothing.
    std::function<std::optional<std::string>(const Uuid& deviceID, bool controlAllowed)> screenEndpointProvider;
    std::function<void(const ssh_access::DirectSSHAuthentication&)> externalAccessNotice;
    std::function<std::optional<std::uint16_t>()> screenPortProvider;
    // The LAN the machine uses now; may throw.
    std::function<pairing::DirectPairingLAN()> currentLAN;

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
