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
#include <limits>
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

namespace tovrelin::pairing {
class DirectPairingSession;
}
namespace tovrelin::pairing::transport {
class PairingServer;
}

namespace tovrelin::host_service {

class HostWork;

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
    using PunchAnswer = std::function<void(std::optional<signed_records::DirectPunchOffer> offer, std::exception_ptr error)>;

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
    Published<bool>& sharing() { return sharing_; }
    Published<std::optional<host_store::DirectHostState>>& state() { return state_; }
    Published<AutomaticSetupSnapshot>& mappingStatus() { return mappingStatus_; }
    Published<std::optional<pairing::DirectPairingInvitation>>& invitation() { return invitation_; }
    Published<std::optional<pairing::DirectPairingRequest>>& pending() { return pending_; }
    Published<bool>& approved() { return approved_; }
    Published<std::optional<Uuid>>& lastPairedDeviceID() { return lastPairedDeviceID_; }
    Published<std::optional<std::string>>& localAddress() { return localAddress_; }
    Published<int>& connectionCount() { return connectionCount_; }
    Published<std::optional<std::string>>& message() { return message_; }
    Published<std::map<Uuid, ssh_access::DirectSSHAuthentication>>& lastExternalAccess() { return lastExternalAccess_; }
    Published<bool>& networkChangeBlocked() { return networkChangeBlocked_; }
    Published<bool>& rejoining() { return rejoining_; }
    Published<bool>& routerMappingHeld() { return routerMappingHeld_; }
    Published<std::vector<ssh_access::DirectSSHAuthentication>>& externalAccessHistory() { return externalAccessHistory_; }
    // Called before any published value changes.
    [[nodiscard]] Subscription subscribeWillChange(std::function<void()> observer);

    const std::string& directory() const { return directory_; }
    const std::optional<Uuid>& approvedDeviceID() const { return approvedDeviceID_; }
    std::uint16_t screenPort() const { return screenPort_; }
    const std::vector<std::uint16_t>& webPreviewPorts() const { return webPreviewPorts_; }
    // The LAN front door's port while sharing.
    std::optional<std::uint16_t> lanDoorPort() const;
    // The outside front door's port while outside access is on.
    std::optional<std::uint16_t> remoteDoorPort() const;
    bool remoteAccessOn() const { return remoteAuthorization_.has_value(); }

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
    bool starting() const { return startTicket_ != 0; }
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

private:
    struct Alive {};

    template <class T>
    void publish(Published<T>& field, T value) {
        willChange_.set(willChange_.get() + 1);
        field.set(std::move(value));
    }
    void fail(const std::exception& error);

    // What an endpoint record says, read on the loop.
    struct EndpointFields {
        std::optional<std::string> host;
        std::optional<std::uint16_t> port;
        std::optional<std::string> lanHost;
        std::optional<std::uint16_t> lanPort;
    };
    EndpointFields endpointFields(bool includeLAN) const;
    // Remembers the outside door's port for `address` off the loop; should that fail, the door is
    // dropped and outside access through it ends with the error shown.
    void rememberDoorPort(const std::string& address, const std::shared_ptr<ssh_access::DirectSSHBridge>& bridge);

    void teardown();
    // Takes the store opened with the history read from it.
    void adoptStore(std::shared_ptr<host_store::DirectHostStore> store, std::vector<ssh_access::DirectSSHAuthentication> history);
    // Makes both transports; each one's files are written and checked off the loop, and `ready`
    // hears each outcome on a worker thread.
    void beginStart(ssh_access::DirectSSHTransport::Done ready);
    // Once both transports are ready: they listen, the LAN door opens and sharing is on.
    void finishStart(const pairing::DirectPairingLAN& lan);
    // Ends the current outside period: responder, authorization, watch and mapping.
    void endOutsidePeriod();
    // Switches outside access on after a rejoin; a failure is shown and tried again after
    // `retryDelay`, doubling up to the rejoin's longest wait, while LAN sharing stays up.
    void switchOutsideOn(double retryDelay, bool retried);
    // The second half of switching outside access on, once the network watch is up.
    void finishOutsideSwitchOn(const Uuid& authorization, const std::shared_ptr<ssh_access::DirectSSHBridge>& bridge,
                               const std::shared_ptr<host_store::DirectRemoteNetworkMonitoring>& monitor, bool automatic);
    // Leaves the door without `authorization` and its watch stopped.
    void abandonOutsideSwitchOn(const Uuid& authorization, const std::shared_ptr<ssh_access::DirectSSHBridge>& bridge,
                                const std::shared_ptr<host_store::DirectRemoteNetworkMonitoring>& monitor);
    void outsideSwitchedOn();
    // Shows the error; an automatic switch-on is tried again after its back-off.
    void outsideSwitchOnFailed(const std::exception& error);
    void followNetworkChange(bool remote);
    void scheduleWatchdog();
    void watchdogPass();
    void scheduleRejoin(double delay, bool remote);
    void rejoinAttempt(double delay, bool remote);
    // Gives the transports the current lists; their files are written off the loop, and `then` runs
    // on the loop once both are written. A failed write stops sharing.
    void replaceDevicePolicies(std::function<void()> then = {});
    // A completion for `count` file writes of the current transports: posts `then`, or stops sharing
    // on a failure, unless the transports have been replaced meanwhile.
    ssh_access::DirectSSHTransport::Done whenWritten(int count, std::function<void()> then);
    void replaceForwardedPorts(const std::vector<std::uint16_t>& ports);
    // A screen endpoint file (no route) or a screen descriptor of a device.
    struct ScreenFile {
        Uuid deviceID;
        std::optional<ssh_access::DirectSSHRoute> route;
        std::string text;
    };
    // Writes them off the loop after every write asked for before; a failure stops sharing.
    void writeScreenFiles(std::vector<ScreenFile> files);
    void runStoreChange(const std::function<void()>& change, bool emptyTransportsFirst);

    pairing::DirectPairingReply handle(const pairing::DirectPairingRequest& request);
    std::string displayName() const;
    std::string loginName() const;

    void stopPunchResponder();
    void startPunchResponder(const std::shared_ptr<ssh_access::DirectSSHBridge>& bridge);
    void finishPunchAnswer(const std::shared_ptr<DirectPunchResponding>& responder,
                           const signed_records::DirectPunchRequest& request, PunchPrepared prepared,
                           const PunchAnswer& completion);

    std::string directory_;
    MainLoop& loop_;
    DirectHostServiceOptions options_;
    const Clock& clock_;
    std::unique_ptr<HostScheduler> ownScheduler_;
    HostScheduler& scheduler_;
    std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();

    Published<int> willChange_{0};
    Published<bool> sharing_{false};
    Published<std::optional<host_store::DirectHostState>> state_;
    Published<AutomaticSetupSnapshot> mappingStatus_{AutomaticSetupSnapshot::idle()};
    Published<std::optional<pairing::DirectPairingInvitation>> invitation_;
    Published<std::optional<pairing::DirectPairingRequest>> pending_;
    Published<bool> approved_{false};
    Published<std::optional<Uuid>> lastPairedDeviceID_;
    Published<std::optional<std::string>> localAddress_;
    Published<int> connectionCount_{0};
    Published<std::optional<std::string>> message_;
    Published<std::map<Uuid, ssh_access::DirectSSHAuthentication>> lastExternalAccess_;
    Published<bool> networkChangeBlocked_{false};
    Published<bool> rejoining_{false};
    Published<bool> routerMappingHeld_{false};
    Published<std::vector<ssh_access::DirectSSHAuthentication>> externalAccessHistory_;

    std::optional<Uuid> approvedDeviceID_;
    std::shared_ptr<host_store::DirectHostStore> store_;
    // Set while prepareAsync opens the store.
    bool opening_ = false;
    std::vector<std::function<void()>> whenOpened_;
    std::shared_ptr<ssh_access::DirectSSHTransport> transport_;
    std::shared_ptr<ssh_access::DirectSSHTransport> remoteTransport_;
    // The start under way (0 when none); a later start, a stop or a teardown gives it up.
    std::uint64_t startTicket_ = 0;
    std::uint64_t lastStartTicket_ = 0;
    std::shared_ptr<ssh_access::DirectSSHBridge> bridge_;
    std::shared_ptr<ssh_access::DirectSSHBridge> remoteBridge_;
    std::map<std::string, std::shared_ptr<ssh_access::DirectSSHBridge>> reservedBridges_;
    std::optional<Uuid> remoteAuthorization_;
    std::shared_ptr<DirectPunchResponding> punchResponder_;
    // Accepted punch request ids with the expiry date of their request.
    std::vector<std::pair<Uuid, double>> handledPunchRequests_;
    std::shared_ptr<host_store::DirectRemoteNetworkMonitoring> networkMonitor_;
    std::unique_ptr<RouterMappingControlling> mapping_;
    ScheduledCall rejoin_;
    ScheduledCall outsideRetry_;
    // Set while an automatic switch-on is under way: its back-off should it fail.
    std::optional<double> outsideRetryDelay_;
    bool outsideRetried_ = false;
    ScheduledCall watchdog_;
    std::shared_ptr<ssh_access::DirectSSHAdmissionGate> admission_;
    ssh_access::DirectExternalAccessNoticePolicy noticePolicy_;
    std::unique_ptr<pairing::transport::PairingServer> pairingServer_;
    std::unique_ptr<pairing::DirectPairingSession> session_;
    // Counts pairings ended, so that an approval finishing late knows whether its session is gone.
    std::uint64_t pairingRound_ = 0;
    std::optional<pairing::DirectPairingLAN> lan_;
    std::optional<std::string> invitedEndpoint_;
    std::uint16_t screenPort_ = kNoScreenPort;
    std::vector<std::uint16_t> webPreviewPorts_;
    double lastScreenTokenRefresh_ = -std::numeric_limits<double>::infinity();
    // Answers waiting for their punch to be prepared, by ticket.
    std::map<std::uint64_t, PunchAnswer> pendingAnswers_;
    std::uint64_t lastPunchTicket_ = 0;
    // Runs the blocking work that must not hold up the loop (punch identity, STUN).
    std::unique_ptr<HostWork> work_;
};

}  // namespace tovrelin::host_service
