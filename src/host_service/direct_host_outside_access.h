#pragma once
// Outside access: the outside doors (one per LAN address, kept open with their remembered port),
// the authorization of the current outside period, its network watch and router mapping, and the
// back-off of an automatic switch-on that failed.

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/published.h"
#include "base/uuid.h"
#include "host_service/direct_host_concerns.h"
#include "host_service/direct_host_shared.h"
#include "host_service/host_scheduler.h"
#include "host_service/router_mapping.h"
#include "host_store/network_monitor.h"
#include "ssh_access/ssh_bridge.h"

namespace tovrelin::host_service {

// The main loop's; the network watch reports from its own thread and the doors' ports are
// remembered on the host's ordered file worker, both handed back to the loop. Switching ends the
// pairing under way (a changed endpoint too), switching off has the device lists replaced, and the
// punch responder follows the outside periods: one for each, stopped at its end. Every door admits
// through the host's one `admission` gate.
class DirectHostOutsideAccess {
public:
    DirectHostOutsideAccess(HostContext context, std::shared_ptr<ssh_access::DirectSSHAdmissionGate> admission,
                            PairingControl& pairing, DevicePolicies& policies, PunchResponderSwitch& punch)
        : context_(context), admission_(std::move(admission)), pairing_(pairing), policies_(policies), punch_(punch) {}
    ~DirectHostOutsideAccess();
    DirectHostOutsideAccess(const DirectHostOutsideAccess&) = delete;
    DirectHostOutsideAccess& operator=(const DirectHostOutsideAccess&) = delete;

    Published<AutomaticSetupSnapshot>& mappingStatus() { return mappingStatus_; }
    const Published<AutomaticSetupSnapshot>& mappingStatus() const { return mappingStatus_; }
    Published<bool>& routerMappingHeld() { return routerMappingHeld_; }
    // As OutsidePeriod says.
    // Set while outside access is on.
    const std::optional<Uuid>& remoteAuthorization() const { return remoteAuthorization_; }
    const std::shared_ptr<ssh_access::DirectSSHBridge>& remoteBridge() const { return remoteBridge_; }
    std::optional<std::uint16_t> remoteDoorPort() const;
    // An automatic switch-on waits for its next try.
    bool retrying() const { return outsideRetry_.active(); }

    void setRemoteAccess(bool enabled, bool automatic);
    bool hasKnownRouterNetworks() const;
    // Opens a door, admitting nobody yet, for each address the store keeps an outside port for.
    void openReservedDoors();
    // The watchdog's part: the mapping's pass, with its port remembered; a changed endpoint ends
    // the pairing under way.
    void maintain();
    // Sharing ends: the current outside period with it, and an automatic switch-on's next try.
    void sharingStopped();
    // Switches outside access on after a rejoin; a failure is shown and tried again after
    // `retryDelay`, doubling up to the rejoin's longest wait, while LAN sharing stays up.
    void switchOutsideOn(double retryDelay, bool retried);

private:
    // Forgets an automatic switch-on's next try.
    void cancelRetry();
    // Ends the current outside period: responder, authorization, watch and mapping.
    void endOutsidePeriod();
    // Remembers the outside door's port for `address` off the loop; should that fail, the door is
    // dropped and outside access through it ends with the error shown.
    void rememberDoorPort(const std::string& address, const std::shared_ptr<ssh_access::DirectSSHBridge>& bridge);
    // The second half of switching outside access on, once the network watch is up.
    void finishOutsideSwitchOn(const Uuid& authorization, const std::shared_ptr<ssh_access::DirectSSHBridge>& bridge,
                               const std::shared_ptr<host_store::DirectRemoteNetworkMonitoring>& monitor,
                               bool automatic);
    // Leaves the door without `authorization` and its watch stopped.
    void abandonOutsideSwitchOn(const Uuid& authorization, const std::shared_ptr<ssh_access::DirectSSHBridge>& bridge,
                                const std::shared_ptr<host_store::DirectRemoteNetworkMonitoring>& monitor);
    void outsideSwitchedOn();
    // Shows the error; an automatic switch-on is tried again after its back-off.
    void outsideSwitchOnFailed(const std::exception& error);

    HostContext context_;
    std::shared_ptr<ssh_access::DirectSSHAdmissionGate> admission_;
    PairingControl& pairing_;
    DevicePolicies& policies_;
    PunchResponderSwitch& punch_;
    Published<AutomaticSetupSnapshot> mappingStatus_{AutomaticSetupSnapshot::idle()};
    Published<bool> routerMappingHeld_{false};
    std::map<std::string, std::shared_ptr<ssh_access::DirectSSHBridge>> reservedBridges_;
    std::shared_ptr<ssh_access::DirectSSHBridge> remoteBridge_;
    std::optional<Uuid> remoteAuthorization_;
    std::shared_ptr<host_store::DirectRemoteNetworkMonitoring> networkMonitor_;
    std::unique_ptr<RouterMappingControlling> mapping_;
    ScheduledCall outsideRetry_;
    // Set while an automatic switch-on is under way: its back-off should it fail.
    std::optional<double> outsideRetryDelay_;
    bool outsideRetried_ = false;
};

}  // namespace tovrelin::host_service
