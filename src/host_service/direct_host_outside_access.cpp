// Outside access: the outside doors, the network watch and the router mapping of each outside
// period, and the back-off of automatic switch-ons.

#include "host_service/direct_host_outside_access.h"

#include <algorithm>
#include <mutex>

#include "base/main_loop.h"
#include "host_service/host_work.h"
#include "host_service/router_networks.h"
#include "host_store/host_store.h"
#include "pairing/transport/pairing_error.h"

namespace tovrelin::host_service {

using pairing::DirectPairingLAN;
using ssh_access::DirectSSHBridge;
using ssh_access::DirectSSHTransport;
using pairing::transport::PairingError;

namespace {

// Runs `undo` when the scope is left by an exception.
template <class F>
class OnFailure {
public:
    explicit OnFailure(F undo) : undo_(std::move(undo)) {}
    ~OnFailure() {
        // Compares with the count taken at construction, so a guard made while another exception
        // is already unwinding still runs `undo_` only for one thrown later, inside its own scope.
        // The undo runs in a destructor and must not let an exception out, which would end the
        // process.
        if (std::uncaught_exceptions() > exceptions_) undo_();
    }
    OnFailure(const OnFailure&) = delete;
    OnFailure& operator=(const OnFailure&) = delete;

private:
    F undo_;
    int exceptions_ = std::uncaught_exceptions();
};

}  // namespace

DirectHostOutsideAccess::~DirectHostOutsideAccess() {
    // The waiting retry holds a plain `this`, so it is cancelled before the members go.
    outsideRetry_.cancel();
    if (mapping_) mapping_->stop();
    if (networkMonitor_) networkMonitor_->stop();
}

std::optional<std::uint16_t> DirectHostOutsideAccess::remoteDoorPort() const {
    // Empty between outside periods, even though a door for the address may still stand in
    // reservedBridges_.
    if (!remoteBridge_) return std::nullopt;
    return remoteBridge_->port();
}

void DirectHostOutsideAccess::openReservedDoors() {
    for (const auto& [address, port] : context_.host.store()->remoteReservations()) {
        // An address that already has a door keeps it, so a second pass opens nothing twice.
        if (reservedBridges_.count(address)) continue;
        DirectPairingLAN lan;
        try {
            lan = DirectPairingLAN::findAddress(address);
        } catch (const std::exception&) {
            // An address that cannot be found now is passed over and does not hold up the others.
            // Once the host shares on it, setRemoteAccess opens the door with the same stored
            // port.
            continue;
        }
        // kNoScreenPort stands where setRemoteAccess passes the WAN transport's port: there is no
        // destination yet, and the door is given one by authorize().
        reservedBridges_[address] = std::make_shared<DirectSSHBridge>(
            lan, port, DirectHostTerms::kNoScreenPort, true, admission_, false, context_.options.bridgeOptions);
    }
}

void DirectHostOutsideAccess::maintain() {
    if (mapping_) {
        mapping_->maintain();
        AutomaticSetupSnapshot snapshot = mapping_->snapshot();
        // Taken before the new snapshot is published, because the identity is built from the
        // mapping. If the external address or port then differs, the two texts differ and the
        // invitation made under the old endpoint is withdrawn.
        const std::string noted = pairing_.endpointIdentity();
        if (!(mappingStatus_.get() == snapshot)) context_.changes.publish(mappingStatus_, snapshot);
        if (const auto& store = context_.host.store(); snapshot.externalPort && store) {
            // The port is written only when it differs from the stored one; finishOutsideSwitchOn
            // hands the stored value to the next mapping.
            if (store->state().externalPort != snapshot.externalPort) {
                store->rememberExternalPort(*snapshot.externalPort);
            }
            context_.host.storeChanged();
        }
        if (pairing_.endpointIdentity() != noted) pairing_.cancelPairing();
    }
}

void DirectHostOutsideAccess::cancelRetry() {
    // Timer and delay go together: with the timer alone cancelled, an attempt still under way
    // would plan another try when it fails.
    outsideRetry_.cancel();
    outsideRetryDelay_.reset();
}

void DirectHostOutsideAccess::endOutsidePeriod() {
    // Admission ends first, then the watch and the mapping. Clearing remoteAuthorization_ is also
    // what lets callbacks still queued for this period see that they are out of date. The watch
    // and the mapping are tested for null, since a period can end before its mapping was made.
    punch_.stopPunchResponder();
    if (remoteBridge_) remoteBridge_->revokeAuthorization(std::nullopt);
    remoteAuthorization_.reset();
    if (networkMonitor_) {
        networkMonitor_->stop();
        networkMonitor_.reset();
    }
    // The outside door stays open in reservedBridges_, admitting nobody until authorized again.
    remoteBridge_.reset();
    if (mapping_) {
        mapping_->stop();
        mapping_.reset();
    }
    context_.changes.publish(mappingStatus_, AutomaticSetupSnapshot::idle());
}

void DirectHostOutsideAccess::sharingStopped() {
    cancelRetry();
    endOutsidePeriod();
    context_.changes.publish(routerMappingHeld_, false);
}

void DirectHostOutsideAccess::switchOutsideOn(double retryDelay, bool retried) {
    // Recorded before the attempt, because its outcome may arrive after this call has returned;
    // outsideSwitchedOn and outsideSwitchOnFailed read both values then.
    outsideRetryDelay_ = retryDelay;
    outsideRetried_ = retried;
    try {
        setRemoteAccess(true, true);
    } catch (const std::exception& error) {
        // Only failures raised before setRemoteAccess returns land here. A later one comes from
        // the watch's completion, which calls the same function.
        outsideSwitchOnFailed(error);
    }
}

void DirectHostOutsideAccess::setRemoteAccess(bool enabled, bool automatic) {
    HostSharing& host = context_.host;
    // Tested before anything changes, so a refused call leaves the period and the pairing as they
    // were. Switching off needs running sharing too; when sharing itself ends, sharingStopped()
    // does the clearing.
    if (!host.sharing() || !host.store() || !host.lan() || !host.wanTransport()) {
        throw PairingError::unavailable();
    }
    pairing_.cancelPairing();
    if (!enabled) {
        cancelRetry();
        context_.changes.publish(routerMappingHeld_, false);
        endOutsidePeriod();
        try {
            policies_.replaceDevicePolicies({});
        } catch (const std::exception&) {
            // If the device lists cannot be replaced, sharing stops altogether rather than go on
            // with lists made for the period just ended.
            host.stop();
            throw;
        }
        return;
    }
    // A second switch-on keeps the running period and its authorization, though the pairing has
    // already been ended above.
    if (remoteAuthorization_) return;

    const std::uint16_t destination = host.wanTransport()->listeningPort();
    const std::string address = host.lan()->address;
    std::shared_ptr<DirectSSHBridge> bridge;
    // Doors are kept by LAN address, so switching off and on again at one address finds the same
    // door and therefore the same port.
    if (auto found = reservedBridges_.find(address); found != reservedBridges_.end()) {
        bridge = found->second;
    } else {
        const auto reservations = host.store()->remoteReservations();
        const auto reserved = reservations.find(address);
        // 0 says that no port is remembered for this address; the port the door really has is read
        // back from it in rememberDoorPort. With 50022 stored, the door is asked for 50022 again.
        const std::uint16_t port = reserved == reservations.end() ? 0 : reserved->second;
        bridge = std::make_shared<DirectSSHBridge>(*host.lan(), port, destination, true, admission_, false,
                                                   context_.options.bridgeOptions);
        reservedBridges_[address] = bridge;
        rememberDoorPort(address, bridge);
    }
    // Set at each switch-on, because a door taken from the map may have been opened without this
    // WAN transport.
    bridge->setHandoff(DirectSSHTransport::handoff(host.wanTransport()));
    // A fresh value for each period. Callbacks carry it and compare it with remoteAuthorization_,
    // so those of an earlier period cannot act on a later one.
    const Uuid authorization = Uuid::random();
    bridge->authorize(authorization, destination);
    std::shared_ptr<host_store::DirectRemoteNetworkMonitoring> monitor;
    // Whatever fails from here on, the door is left without this authorization and the watch stopped.
    const OnFailure revoke([&] { abandonOutsideSwitchOn(authorization, bridge, monitor); });

    monitor = context_.options.networkMonitorFactory();
    // The watch's callback holds the door weakly, so that the watch alone does not keep it alive.
    std::weak_ptr<DirectSSHBridge> weakBridge = bridge;
    std::weak_ptr<void> weak = host.life();
    MainLoop* loop = &context_.loop;
    auto changed = [weakBridge, authorization, weak, loop, self = this] {
        // Cut every outside connection before the loop gets to it.
        if (auto door = weakBridge.lock()) door->revokeAuthorization(authorization);
        // Members are touched on the loop only. A report that arrives after its period has ended
        // finds another authorization, or none, and is dropped; the life token is tested first
        // because `self` may be gone by then.
        loop->post([weak, self, authorization] {
            if (weak.lock() && self->remoteAuthorization_ == authorization) {
                self->context_.host.followNetworkChange(true);
            }
        });
    };
    // Outside access is on from here: the door admits nobody until a mapping or a punch lets it.
    remoteBridge_ = bridge;
    // From here on abandonOutsideSwitchOn finds this authorization current and ends the whole
    // period. A failure before this line, such as in the monitor factory, only takes back the
    // door's authorization and stops the watch if there is one.
    remoteAuthorization_ = authorization;
    networkMonitor_ = monitor;

    // The watch may take a while (it may have to resolve the gateway): its outcome comes back to the
    // loop. One that is known before startAsync returns is taken at once, as a plain call would.
    struct Outcome {
        std::mutex mutex;
        bool returned = false;
        // The optional tells whether an outcome has come in; a null pointer inside it means that
        // the watch started without error.
        std::optional<std::exception_ptr> early;
    };
    auto outcome = std::make_shared<Outcome>();
    monitor->startAsync(
        *host.lan(), changed,
        [outcome, weak, loop, self = this, authorization, bridge, monitor, automatic](std::exception_ptr error) {
            {
                // The flag and the early outcome change under one lock, so the outcome is taken
                // exactly once: before `returned` is set it is left for the caller below,
                // afterwards it goes through the loop.
                std::lock_guard lock(outcome->mutex);
                if (!outcome->returned) {
                    outcome->early = error;
                    return;
                }
            }
            loop->post([weak, self, authorization, bridge, monitor, automatic, error] {
                if (!weak.lock()) return;
                // A watch already given up (outside access switched off or on again) is not ours any more.
                if (self->remoteAuthorization_ != authorization || self->networkMonitor_ != monitor) return;
                try {
                    // The guard in setRemoteAccess is gone by the time this runs, so the second
                    // half needs its own.
                    const OnFailure undo([&] { self->abandonOutsideSwitchOn(authorization, bridge, monitor); });
                    // Rethrown inside the `try` so that a failed watch takes the same way as a
                    // failure in finishOutsideSwitchOn: undone by the guard, then shown. There is
                    // no caller left to throw to.
                    if (error) std::rethrow_exception(error);
                    self->finishOutsideSwitchOn(authorization, bridge, monitor, automatic);
                } catch (const std::exception& failure) {
                    self->outsideSwitchOnFailed(failure);
                } catch (...) {
                    self->outsideSwitchOnFailed(PairingError::unavailable());
                }
            });
        });
    std::optional<std::exception_ptr> early;
    {
        std::lock_guard lock(outcome->mutex);
        outcome->returned = true;
        early = outcome->early;
    }
    if (!early) {
        // Held, with no mapping asked for, while the watch finds out which network this is.
        context_.changes.publish(mappingStatus_, AutomaticSetupSnapshot::held());
        // A plain return leaves the guard idle: the door keeps its authorization and the period
        // waits for the completion above.
        return;
    }
    // Here the caller is still waiting, so the error goes to it, and the guard ends the period on
    // the way out.
    if (*early) std::rethrow_exception(*early);
    finishOutsideSwitchOn(authorization, bridge, monitor, automatic);
}

void DirectHostOutsideAccess::rememberDoorPort(const std::string& address,
                                               const std::shared_ptr<DirectSSHBridge>& bridge) {
    std::weak_ptr<void> weak = context_.host.life();
    // Flushed off the loop, in order with the host's other file work; the door is used meanwhile.
    context_.work.runInOrder("host-files",
                             [store = context_.host.store(), address, port = bridge->port(), bridge, weak,
                              self = this]() -> std::function<void()> {
                                 try {
                                     // Runs on the file worker and touches no member of this
                                     // object; whatever concerns the doors is in the function
                                     // returned for the loop.
                                     store->rememberRemoteReservation(address, port);
                                     return nullptr;
                                 } catch (const std::exception& error) {
                                     // A port that cannot be kept for this address must not be mapped: the door goes,
                                     // and outside access through it ends with the error shown.
                                     return [weak, self, address, bridge, text = describe(error)] {
                                         if (!weak.lock()) return;
                                         // The map may hold a different door for this address by
                                         // now, so only this very door is removed.
                                         if (const auto found = self->reservedBridges_.find(address);
                                             found != self->reservedBridges_.end() && found->second == bridge) {
                                             self->reservedBridges_.erase(found);
                                         }
                                         // The period ends only if it runs through this door; one
                                         // that has moved to another address goes on.
                                         if (self->remoteBridge_ == bridge) {
                                             self->cancelRetry();
                                             self->endOutsidePeriod();
                                             self->context_.changes.publish(self->routerMappingHeld_, false);
                                         }
                                         bridge->stop();
                                         self->context_.host.showMessage(text);
                                     };
                                 }
                             });
}

void DirectHostOutsideAccess::abandonOutsideSwitchOn(
    const Uuid& authorization, const std::shared_ptr<DirectSSHBridge>& bridge,
    const std::shared_ptr<host_store::DirectRemoteNetworkMonitoring>& monitor) {
    // Called by OnFailure while another exception is under way, so standard exceptions are kept in
    // here.
    try {
        if (remoteAuthorization_ == authorization) {
            endOutsidePeriod();
            context_.changes.publish(routerMappingHeld_, false);
        } else {
            // The period is not, or no longer, this attempt's. Ending it would cut off a later
            // switch-on, so only what this attempt brought along is undone.
            bridge->revokeAuthorization(authorization);
            if (monitor) monitor->stop();
        }
    } catch (const std::exception&) {
        // The door and the watch stop on their own queues; nothing more can be undone here.
    }
}

void DirectHostOutsideAccess::finishOutsideSwitchOn(
    const Uuid& authorization, const std::shared_ptr<DirectSSHBridge>& bridge,
    const std::shared_ptr<host_store::DirectRemoteNetworkMonitoring>& monitor, bool automatic) {
    HostSharing& host = context_.host;
    // The watch may have taken a while, so what setRemoteAccess tested at the start is tested
    // again.
    if (!host.lan() || !host.store()) throw PairingError::unavailable();
    const std::optional<std::string> fingerprint = monitor->networkFingerprint();
    const RouterNetworks networks(context_.directory);
    if (automatic) {
        const auto approvedNetworks = networks.read();
        // A network without a fingerprint counts as unknown. Networks get onto the list below,
        // when the user switches on by hand, so an automatic switch-on asks a router for a mapping
        // only where that has happened before.
        const bool known = fingerprint && std::find(approvedNetworks.begin(), approvedNetworks.end(), *fingerprint) !=
                                              approvedNetworks.end();
        if (!known) {
            context_.changes.publish(mappingStatus_, AutomaticSetupSnapshot::held());
            context_.changes.publish(routerMappingHeld_, true);
            punch_.startPunchResponder(bridge);
            // Holding the mapping back counts as success: the period is on with its punch
            // responder, and no further try is planned.
            outsideSwitchedOn();
            return;
        }
    } else if (fingerprint) {
        // Flushed to disk off the loop, after any earlier file work of the host.
        context_.work.runInOrder("host-files", [networks, fingerprint = *fingerprint]() -> std::function<void()> {
            networks.remember(fingerprint);
            return nullptr;
        });
    }
    context_.changes.publish(routerMappingHeld_, false);

    const std::uint16_t port = bridge->port();
    // Ports below 1024 are not mapped: 1023 throws here, 1024 goes on. The caller's guard then
    // ends the period.
    if (port < 1024) throw RouterMappingError(RouterMappingFailure::unsupported);
    const RouterMappingRequest request(RouterMappingTransport::tcp, port, host.lan()->interfaceIndex);
    std::weak_ptr<host_store::DirectRemoteNetworkMonitoring> weakMonitor = monitor;
    std::weak_ptr<DirectSSHBridge> weakBridge = bridge;
    auto onChange = [weakMonitor, weakBridge, authorization](const AutomaticSetupSnapshot& snapshot) {
        bool valid = false;
        // The network is checked at every mapping change. The door accepts only if the state is
        // `mapped` and the watch still finds its network valid; a mapped port on a changed
        // network, or a watch already gone, gives false and closes it.
        if (auto watch = weakMonitor.lock()) valid = watch->validate();
        DirectSSHBridge::remoteLog().debug(
            "mapping state=" + std::string(port_mapping::toText(snapshot.state)) +
            " failure=" + (snapshot.failure ? std::string(port_mapping::toText(*snapshot.failure)) : "none") +
            " externalPort=" + (snapshot.externalPort ? std::to_string(*snapshot.externalPort) : "none") +
            " network=" + (valid ? "valid" : "changed"));
        if (auto door = weakBridge.lock()) {
            door->setAcceptingConnections(snapshot.state == RouterMappingState::mapped && valid, authorization);
        }
    };
    mapping_ =
        context_.options.mappingControllerFactory(request, host.store()->state().externalPort, std::move(onChange));
    // Started only once mapping_ holds it, so endOutsidePeriod can stop it if anything from here
    // on throws.
    mapping_->start();
    context_.changes.publish(mappingStatus_, mapping_->snapshot());
    punch_.startPunchResponder(bridge);
    outsideSwitchedOn();
}

void DirectHostOutsideAccess::outsideSwitchedOn() {
    // A switch-on by hand may succeed while an automatic retry is still waiting; that retry is no
    // longer needed.
    outsideRetry_.cancel();
    // The failure shown since the last attempt is over.
    if (outsideRetryDelay_ && outsideRetried_) context_.host.showMessage(std::nullopt);
    outsideRetryDelay_.reset();
}

void DirectHostOutsideAccess::outsideSwitchOnFailed(const std::exception& error) {
    context_.host.fail(error);
    // No delay is set for a switch-on made by hand, so its failure is shown and not tried again.
    if (!outsideRetryDelay_) return;
    const double retryDelay = *outsideRetryDelay_;
    // Cleared so that one attempt plans at most one retry; switchOutsideOn sets it again when the
    // retry starts.
    outsideRetryDelay_.reset();
    std::weak_ptr<void> weak = context_.host.life();
    outsideRetry_ = context_.scheduler.after(retryDelay, [weak, this, retryDelay] {
        // While the timer ran, sharing may have stopped or the user may have switched outside
        // access on; either makes the retry pointless.
        if (!weak.lock() || !context_.host.sharing() || remoteAuthorization_) return;
        // The wait doubles with each failure: a try that failed with 4 runs again after 4 and
        // carries 8, the next carries 16, up to kMaximumRejoinDelay.
        switchOutsideOn(std::min(2 * retryDelay, DirectHostTerms::kMaximumRejoinDelay), true);
    });
}

bool DirectHostOutsideAccess::hasKnownRouterNetworks() const {
    // Reads the stored list anew at each call, so it follows what switch-ons by hand have added.
    return !RouterNetworks(context_.directory).read().empty();
}

}  // namespace tovrelin::host_service
