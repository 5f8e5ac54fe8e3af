#pragma once
// The inside of the host: its lifecycle (service file: the store, start and stop, the watchdog and
// the rejoin, endpoint records) and the state it keeps for every concern (the store, the two
// transports, the LAN door, the host state and the status line it publishes). Everything here runs
// on the main loop; work that must not hold it up runs on `work_` and posts its result back.
//
// Each concern is an object the host holds, with the state it keeps of its own (its queues are in
// its comment): logins and store changes (direct_host_logins), the pairing driver
// (direct_host_pairing), punch answers (direct_host_punch_answers) and outside access with its
// doors, network watch and router mapping (direct_host_outside_access). They reach the lifecycle,
// and each other, only through the interfaces of direct_host_concerns, which this serves: each
// answer comes from the one object that keeps it.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_service/direct_host_concerns.h"
#include "host_service/direct_host_logins.h"
#include "host_service/direct_host_outside_access.h"
#include "host_service/direct_host_pairing.h"
#include "host_service/direct_host_punch_answers.h"
#include "host_service/direct_host_service.h"
#include "host_service/host_work.h"

namespace tovrelin::host_service {

struct DirectHostService::Impl final : HostSharing,
                                       OutsidePeriod,
                                       PairingControl,
                                       DevicePolicies,
                                       PunchResponderSwitch {
    struct Alive {};

    Impl(DirectHostService& owner, std::string directory, MainLoop& loop, DirectHostServiceOptions options);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    template <class T>
    void publish(Published<T>& field, T value) {
        changes_.publish(field, std::move(value));
    }

    // What an endpoint record says, read on the loop.
    struct EndpointFields {
        std::optional<std::string> host;
        std::optional<std::uint16_t> port;
        std::optional<std::string> lanHost;
        std::optional<std::uint16_t> lanPort;
    };
    EndpointFields endpointFields(bool includeLAN) const;

    // Lifecycle (the public operations of the same names).
    void prepare();
    void prepareAsync(std::function<void()> opened);
    void start(const pairing::DirectPairingLAN& lan);
    void startAsync(const pairing::DirectPairingLAN& lan, std::function<void(std::exception_ptr error)> done);
    void restore(bool remote);
    signed_records::DirectEndpointUpdate endpointUpdate(bool includeLAN, double now);
    void endpointUpdateAsync(bool includeLAN, double now, EndpointUpdateDone done);
    // `addressAssigned`: whether the LAN address is still one of this machine's, when the caller
    // has just looked (listing the interfaces is the costly part of a pass); else it is looked up.
    void maintain(std::optional<bool> addressAssigned = std::nullopt);

    void teardown();
    // Takes the store opened with the history and the login addresses read from it.
    void adoptStore(std::shared_ptr<host_store::DirectHostStore> store,
                    std::vector<ssh_access::DirectSSHAuthentication> history,
                    const std::map<std::string, std::int64_t>& loginAddresses);
    // The clock the front doors, and so the gate, keep time by.
    const Clock& doorClock() const;
    // Keeps the addresses a paired key logged in from lately, as the gate has them, in the host
    // folder (off the loop, in order): a restart during a stranger's probe must not lock a device
    // out that the gate had come to trust.
    void saveLoginAddresses();
    // Makes both transports; each one's files are written and checked off the loop, and `ready`
    // hears each outcome on a worker thread.
    void beginStart(ssh_access::DirectSSHTransport::Done ready);
    // Once both transports are ready: they listen, the LAN door opens and sharing is on.
    void finishStart(const pairing::DirectPairingLAN& lan);
    void scheduleWatchdog();
    void watchdogPass();
    void scheduleRejoin(double delay, bool remote);
    // What the concerns ask of each other and of the lifecycle (see direct_host_concerns.h).
    HostContext concernContext() {
        return {loop_, clock_, scheduler_, *work_, directory_, options_, owner, changes_, *this};
    }

    // HostSharing: the lifecycle's own.
    std::weak_ptr<void> life() const override { return alive_; }
    bool sharing() const override { return sharing_.get(); }
    const std::shared_ptr<host_store::DirectHostStore>& store() const override { return store_; }
    const std::optional<host_store::DirectHostState>& hostState() const override { return state_.get(); }
    const std::optional<pairing::DirectPairingLAN>& lan() const override { return lan_; }
    const std::shared_ptr<ssh_access::DirectSSHBridge>& lanDoor() const override { return bridge_; }
    const std::shared_ptr<ssh_access::DirectSSHTransport>& lanTransport() const override { return transport_; }
    const std::shared_ptr<ssh_access::DirectSSHTransport>& wanTransport() const override { return remoteTransport_; }
    std::string loginName() const override;
    void storeChanged() override;
    void showMessage(std::optional<std::string> text) override;
    void fail(const std::exception& error) override;
    void stop() override;
    void followNetworkChange(bool remote) override;

    // The concerns' answers to each other.
    const std::optional<Uuid>& currentAuthorization() const override { return outside_.remoteAuthorization(); }
    const std::shared_ptr<ssh_access::DirectSSHBridge>& currentDoor() const override { return outside_.remoteBridge(); }
    const AutomaticSetupSnapshot& mapping() const override { return outside_.mappingStatus().get(); }
    void cancelPairing() override { pairing_.cancelPairing(); }
    std::string endpointIdentity() const override { return pairing_.endpointIdentity(); }
    void replaceDevicePolicies(std::function<void()> then) override { logins_.replaceDevicePolicies(std::move(then)); }
    void startPunchResponder(const std::shared_ptr<ssh_access::DirectSSHBridge>& door) override {
        punch_.startPunchResponder(door);
    }
    void stopPunchResponder() override { punch_.stopPunchResponder(); }

    DirectHostService& owner;  // its hooks
    std::string directory_;
    MainLoop& loop_;
    DirectHostServiceOptions options_;
    const Clock& clock_;
    std::unique_ptr<HostScheduler> ownScheduler_;
    HostScheduler& scheduler_;
    std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();

    HostChanges changes_;
    Published<bool> sharing_{false};
    Published<std::optional<host_store::DirectHostState>> state_;
    Published<std::optional<std::string>> localAddress_;
    Published<int> connectionCount_{0};
    Published<std::optional<std::string>> message_;
    Published<bool> networkChangeBlocked_{false};
    Published<bool> rejoining_{false};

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
    std::shared_ptr<ssh_access::DirectSSHAdmissionGate> admission_;
    std::optional<pairing::DirectPairingLAN> lan_;
    ScheduledCall rejoin_;
    ScheduledCall watchdog_;
    // Runs the blocking work that must not hold up the loop (the store's opening, file writes,
    // punch identity, STUN).
    std::unique_ptr<HostWork> work_;

    // The concerns; each one's destructor stops what it runs, and uses none of the others: they go
    // in the reverse order, outside access first (its mapping and watch), then punch answers (the
    // answers still waiting are answered), the pairing server, and logins. Whatever they handed to
    // other threads comes back through `alive_` and `work_`, both gone by then.
    DirectHostLogins logins_{concernContext(), *this, *this};
    DirectHostPairing pairing_{concernContext(), *this, *this};
    DirectHostPunchAnswers punch_{concernContext(), *this};
    DirectHostOutsideAccess outside_{concernContext(), admission_, *this, *this, *this};
};

}  // namespace tovrelin::host_service
