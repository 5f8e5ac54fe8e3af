#pragma once
// What the host and its concerns both use, kept here so that a concern needs nothing of the host's
// header: the options, the limits and the shapes of what the host hands out, and the hooks the
// application sets.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "host_service/punch_responding.h"
#include "host_service/router_mapping.h"
#include "host_store/host_store.h"
#include "host_store/network_monitor.h"
#include "pairing/pairing_lan.h"
#include "signed_records/punch_records.h"
#include "ssh_access/ssh_authentication.h"
#include "ssh_access/ssh_bridge.h"
#include "ssh_access/ssh_configuration.h"
#include "ssh_access/ssh_transport.h"

namespace tovrelin {
class Clock;
}

namespace tovrelin::host_service {

class HostScheduler;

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

// The host's limits and the shapes of what it hands out.
struct DirectHostTerms {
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
};

// Hooks the application sets (all called on the loop); the concerns read them when used, as they
// may be replaced.
struct DirectHostHooks {
    std::function<void()> invalidateScreenAccess;
    // The endpoint JSON of the screen service with a fresh token for the device, or nothing.
    std::function<std::optional<std::string>(const Uuid& deviceID, bool controlAllowed)> screenEndpointProvider;
    std::function<void(const ssh_access::DirectSSHAuthentication&)> externalAccessNotice;
    std::function<std::optional<std::uint16_t>()> screenPortProvider;
    // The LAN the machine uses now; may throw.
    std::function<pairing::DirectPairingLAN()> currentLAN;
};

}  // namespace tovrelin::host_service
