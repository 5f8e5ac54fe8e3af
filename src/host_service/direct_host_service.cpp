// The host's lifecycle: the store, start and stop, the watchdog and the rejoin, and the endpoint
// records; the public operations hand each concern its own.

#include "host_service/direct_host_service.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <future>
#include <mutex>

#include "base/log.h"
#include "base/loop_check.h"
#include "base/main_loop.h"
#include "host_service/direct_host_service_impl.h"
#include "host_service/system_punch_responder.h"
#include "host_service/system_router_mapping.h"
#include "pairing/transport/pairing_error.h"
#include "punch/direct_punch_identity.h"

namespace tovrelin::host_service {

using host_store::DirectHostStore;
using pairing::DirectPairingLAN;
using ssh_access::DirectSSHBridge;
using ssh_access::DirectSSHConfiguration;
using ssh_access::DirectSSHRoute;
using ssh_access::DirectSSHTransport;
using pairing::transport::PairingError;

// What the status line shows: the pairing errors' own texts, else the error's type and case.
std::string describe(const std::exception& error) {
    if (const auto* pairing = dynamic_cast<const PairingError*>(&error)) {
        return std::string(pairing->errorDescription());
    }
    return error.what();
}

namespace {

std::string systemLoginName() {
    // The entry lies in storage that a later getpwuid call may overwrite, so the name is copied
    // into the returned string at once. A user without an entry gives an empty name.
    const passwd* entry = ::getpwuid(::geteuid());
    return entry != nullptr && entry->pw_name != nullptr ? entry->pw_name : "";
}

struct OpenedStore {
    std::shared_ptr<DirectHostStore> store;
    std::vector<ssh_access::DirectSSHAuthentication> history;
    std::map<std::string, std::int64_t> loginAddresses;
};

const Logger& loginAddressesLog() {
    static const Logger logger("dev.tovrelin.direct", "admission");
    return logger;
}

// Reads no member of the service, so prepareAsync can run it on a worker and prepare on the loop.
// A store that cannot be opened throws to the caller, while an unreadable history or address list
// just comes back empty.
OpenedStore openStore(const std::string& directory, const host_store::DirectHostStoreOptions& options) {
    OpenedStore opened;
    opened.store = std::make_shared<DirectHostStore>(directory, options);
    // Before this run makes any punch identity: what an earlier run left half made goes.
    punch::DirectPunchIdentity::removeStaleWork(opened.store->directory());
    try {
        opened.history = opened.store->externalAccessHistory();
    } catch (const std::exception&) {
        opened.history.clear();
    }
    try {
        opened.loginAddresses = opened.store->loginAddresses();
    } catch (const std::exception& error) {
        // Unreadable: the next login replaces it.
        loginAddressesLog().error(std::string("cannot read the login addresses: ") + error.what());
        opened.loginAddresses.clear();
    }
    return opened;
}

// Both transports' readiness, gathered into one outcome (the first failure).
struct StartOutcome {
    std::mutex mutex;
    std::condition_variable changed;
    // One for each transport. The `ready` handlers may call arrive from different threads, so the
    // count and the error are touched only under the mutex.
    int waiting = 2;
    std::exception_ptr error;

    // True for the last of the two.
    bool arrive(std::exception_ptr failure) {
        std::lock_guard lock(mutex);
        // If the first transport to arrive failed, waiting goes from 2 to 1, the error is kept and
        // false is returned; the second arrival gets 0 and true, and its own error, if it has one,
        // is dropped.
        if (failure && !error) error = failure;
        // Waking the waiter before the count drops loses nothing: the lock is held until the
        // return, so start() sees the lowered count when it can check again.
        changed.notify_all();
        return --waiting == 0;
    }
};

}  // namespace

DirectHostService::DirectHostService(std::string directory, MainLoop& loop, DirectHostServiceOptions options)
    : impl_(std::make_unique<Impl>(*this, std::move(directory), loop, std::move(options))) {}

DirectHostService::~DirectHostService() = default;

Subscription DirectHostService::subscribeWillChange(std::function<void()> observer) {
    return impl_->changes_.subscribeWillChange(std::move(observer));
}

Published<bool>& DirectHostService::sharing() { return impl_->sharing_; }
Published<std::optional<host_store::DirectHostState>>& DirectHostService::state() { return impl_->state_; }
Published<AutomaticSetupSnapshot>& DirectHostService::mappingStatus() { return impl_->outside_.mappingStatus(); }
Published<std::optional<pairing::DirectPairingInvitation>>& DirectHostService::invitation() {
    return impl_->pairing_.invitation();
}
Published<std::optional<pairing::DirectPairingRequest>>& DirectHostService::pending() {
    return impl_->pairing_.pending();
}
Published<bool>& DirectHostService::approved() { return impl_->pairing_.approved(); }
Published<std::optional<Uuid>>& DirectHostService::lastPairedDeviceID() { return impl_->pairing_.lastPairedDeviceID(); }
Published<std::optional<std::string>>& DirectHostService::localAddress() { return impl_->localAddress_; }
Published<int>& DirectHostService::connectionCount() { return impl_->connectionCount_; }
Published<std::optional<std::string>>& DirectHostService::message() { return impl_->message_; }
Published<std::map<Uuid, ssh_access::DirectSSHAuthentication>>& DirectHostService::lastExternalAccess() {
    return impl_->logins_.lastExternalAccess();
}
Published<bool>& DirectHostService::networkChangeBlocked() { return impl_->networkChangeBlocked_; }
Published<bool>& DirectHostService::rejoining() { return impl_->rejoining_; }
Published<bool>& DirectHostService::routerMappingHeld() { return impl_->outside_.routerMappingHeld(); }
Published<std::vector<ssh_access::DirectSSHAuthentication>>& DirectHostService::externalAccessHistory() {
    return impl_->logins_.externalAccessHistory();
}

const std::string& DirectHostService::directory() const { return impl_->directory_; }
const std::optional<Uuid>& DirectHostService::approvedDeviceID() const { return impl_->pairing_.approvedDeviceID(); }
std::uint16_t DirectHostService::screenPort() const { return impl_->logins_.screenPort(); }
const std::vector<std::uint16_t>& DirectHostService::webPreviewPorts() const {
    return impl_->logins_.webPreviewPorts();
}

std::optional<std::uint16_t> DirectHostService::lanDoorPort() const {
    if (!impl_->bridge_) return std::nullopt;
    return impl_->bridge_->port();
}

std::optional<std::uint16_t> DirectHostService::remoteDoorPort() const { return impl_->outside_.remoteDoorPort(); }
const ssh_access::DirectSSHAdmissionGate& DirectHostService::admissionGate() const { return *impl_->admission_; }
bool DirectHostService::remoteAccessOn() const { return impl_->outside_.remoteAuthorization().has_value(); }

void DirectHostService::prepare() {
    TOVRELIN_ASSERT_ON_LOOP(impl_->loop_);
    impl_->prepare();
}
void DirectHostService::prepareAsync(std::function<void()> opened) {
    TOVRELIN_ASSERT_ON_LOOP(impl_->loop_);
    impl_->prepareAsync(std::move(opened));
}
void DirectHostService::start(const DirectPairingLAN& lan) {
    TOVRELIN_ASSERT_ON_LOOP(impl_->loop_);
    impl_->start(lan);
}
void DirectHostService::startAsync(const DirectPairingLAN& lan, std::function<void(std::exception_ptr error)> done) {
    TOVRELIN_ASSERT_ON_LOOP(impl_->loop_);
    impl_->startAsync(lan, std::move(done));
}
// Only startAsync sets the ticket; a blocking start leaves it 0, so this is false during one.
bool DirectHostService::starting() const { return impl_->startTicket_ != 0; }
void DirectHostService::stop() {
    TOVRELIN_ASSERT_ON_LOOP(impl_->loop_);
    impl_->stop();
}
void DirectHostService::restore(bool remote) {
    TOVRELIN_ASSERT_ON_LOOP(impl_->loop_);
    impl_->restore(remote);
}
signed_records::DirectEndpointUpdate DirectHostService::endpointUpdate(bool includeLAN, double now) {
    TOVRELIN_ASSERT_ON_LOOP(impl_->loop_);
    return impl_->endpointUpdate(includeLAN, now);
}
void DirectHostService::endpointUpdateAsync(bool includeLAN, double now, EndpointUpdateDone done) {
    TOVRELIN_ASSERT_ON_LOOP(impl_->loop_);
    impl_->endpointUpdateAsync(includeLAN, now, std::move(done));
}
void DirectHostService::maintain() {
    TOVRELIN_ASSERT_ON_LOOP(impl_->loop_);
    impl_->maintain();
}

void DirectHostService::setScreenPort(std::optional<std::uint16_t> port) {
    TOVRELIN_ASSERT_ON_LOOP(impl_->loop_);
    impl_->logins_.setScreenPort(port);
}
void DirectHostService::setWebPreviewPorts(std::vector<std::uint16_t> ports) {
    TOVRELIN_ASSERT_ON_LOOP(impl_->loop_);
    impl_->logins_.setWebPreviewPorts(std::move(ports));
}
void DirectHostService::revoke(const Uuid& deviceID) {
    TOVRELIN_ASSERT_ON_LOOP(impl_->loop_);
    impl_->logins_.revoke(deviceID);
}
void DirectHostService::setAccess(pairing::DirectDeviceAccess access, const Uuid& deviceID) {
    TOVRELIN_ASSERT_ON_LOOP(impl_->loop_);
    impl_->logins_.setAccess(access, deviceID);
}
void DirectHostService::setRemoteShell(bool enabled, const Uuid& deviceID) {
    TOVRELIN_ASSERT_ON_LOOP(impl_->loop_);
    impl_->logins_.setRemoteShell(enabled, deviceID);
}
void DirectHostService::refreshScreenTokens() {
    TOVRELIN_ASSERT_ON_LOOP(impl_->loop_);
    impl_->logins_.refreshScreenTokens();
}
std::vector<std::uint16_t> DirectHostService::forwardedPorts(std::uint16_t screen) const {
    return impl_->logins_.forwardedPorts(screen);
}
DirectHostService::DeviceLists DirectHostService::devices(bool invalidateAccess) {
    TOVRELIN_ASSERT_ON_LOOP(impl_->loop_);
    return impl_->logins_.devices(invalidateAccess);
}
void DirectHostService::recordExternalAccess(const ssh_access::DirectSSHAuthentication& login) {
    TOVRELIN_ASSERT_ON_LOOP(impl_->loop_);
    impl_->logins_.recordExternalAccess(login);
}

void DirectHostService::beginPairing() {
    TOVRELIN_ASSERT_ON_LOOP(impl_->loop_);
    impl_->pairing_.beginPairing();
}
void DirectHostService::cancelPairing() {
    TOVRELIN_ASSERT_ON_LOOP(impl_->loop_);
    impl_->pairing_.cancelPairing();
}
void DirectHostService::approve(const Uuid& requestID, pairing::DirectDeviceAccess access) {
    TOVRELIN_ASSERT_ON_LOOP(impl_->loop_);
    impl_->pairing_.approve(requestID, access);
}
std::string DirectHostService::endpointIdentity() const { return impl_->pairing_.endpointIdentity(); }

void DirectHostService::setRemoteAccess(bool enabled, bool automatic) {
    TOVRELIN_ASSERT_ON_LOOP(impl_->loop_);
    impl_->outside_.setRemoteAccess(enabled, automatic);
}
bool DirectHostService::hasKnownRouterNetworks() const { return impl_->outside_.hasKnownRouterNetworks(); }
bool DirectHostService::punchAvailable() const { return impl_->punch_.punchAvailable(); }
std::vector<Uuid> DirectHostService::punchDeviceIDs() const { return impl_->punch_.punchDeviceIDs(); }
void DirectHostService::answerPunchRequest(const signed_records::DirectPunchRequest& request, double now,
                                           PunchAnswer completion) {
    TOVRELIN_ASSERT_ON_LOOP(impl_->loop_);
    impl_->punch_.answerPunchRequest(request, now, std::move(completion));
}

// MARK: lifecycle

DirectHostService::Impl::Impl(DirectHostService& owner, std::string directory, MainLoop& loop,
                              DirectHostServiceOptions options)
    : owner(owner),
      directory_(std::move(directory)),
      loop_(loop),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : Clock::system()),
      ownScheduler_(options_.scheduler != nullptr ? nullptr : std::make_unique<LoopHostScheduler>(loop, clock_)),
      scheduler_(options_.scheduler != nullptr ? *options_.scheduler : *ownScheduler_),
      admission_(std::make_shared<ssh_access::DirectSSHAdmissionGate>()),
      work_(std::make_unique<HostWork>(loop)) {
    // A factory the caller supplied is kept. The time source below captures the clock's address
    // instead of `this`, so it reads nothing from the Impl.
    if (!options_.mappingControllerFactory) {
        const Clock* clock = &clock_;
        options_.mappingControllerFactory =
            routerMappingControllers(systemRouterMappingDriver(), [clock] { return clock->uptime(); });
    }
    // The spray keeps real time whatever clock the host is given: it paces packets on the wire.
    if (!options_.punchResponderFactory) options_.punchResponderFactory = systemPunchResponders();
    if (!options_.networkMonitorFactory) {
        options_.networkMonitorFactory = [] {
            return std::make_shared<host_store::SystemDirectRemoteNetworkMonitor>();
        };
    }
    if (options_.storeOptions.clock == nullptr) options_.storeOptions.clock = &clock_;
    std::weak_ptr<Alive> weak = alive_;
    // The gate is shared with the doors and may outlive this object. Its callback therefore holds
    // its own copy of the loop hand-over, because work_ is reset on destruction, and tests the
    // life token on the loop before using `self`.
    admission_->setProvenChanged([toLoop = work_->toLoop(), weak, self = this] {
        toLoop([weak, self] {
            if (weak.lock()) self->saveLoginAddresses();
        });
    });
}

// The gate's times count on this clock, which can differ from clock_: bridgeOptions.clock, or the
// system clock if none is set. Reading another one for the conversions in saveLoginAddresses and
// adoptStore would shift the ages.
const Clock& DirectHostService::Impl::doorClock() const {
    return options_.bridgeOptions.clock != nullptr ? *options_.bridgeOptions.clock : Clock::system();
}

void DirectHostService::Impl::saveLoginAddresses() {
    if (!store_) return;
    const Clock& clock = doorClock();
    const double uptime = clock.uptime();
    const double wall = clock.wallSince1970();
    std::map<std::string, std::int64_t> addresses;
    for (const auto& [address, at] : admission_->provenSources()) {
        // Uptime means nothing to a later run, so each time is stored as wall time. At uptime 5000
        // and wall time 1000000, a login at 4400 is 600 seconds old and is stored as 999400,
        // rounded to a whole second.
        addresses[address] = static_cast<std::int64_t>(std::llround(wall - (uptime - at)));
    }
    // The worker gets the finished map and shared pointers to the store and the gate, nothing of
    // the loop's own. Running in order keeps an older map from being written over a newer one.
    work_->runInOrder(
        "login-addresses",
        [store = store_, gate = admission_, addresses = std::move(addresses)]() -> std::function<void()> {
            try {
                store->saveLoginAddresses(addresses);
            } catch (const std::exception& error) {
                // Kept in memory all the same; the next login tries again.
                loginAddressesLog().error(std::string("cannot keep the login addresses: ") + error.what());
                gate->provenNotKept();
            }
            return nullptr;
        });
}

// The order matters: the life token goes first so that closures already queued turn into nothing,
// then the worker, then the timers. This body publishes nothing, in contrast to stop().
DirectHostService::Impl::~Impl() {
    // Work handed to the loop from other threads checks this token and finds the service gone.
    alive_.reset();
    // Blocking work still running (openssl, STUN) is not waited for: nobody needs its result.
    work_.reset();
    watchdog_.cancel();
    rejoin_.cancel();
    // The concerns go next: punch answers still waiting are answered, and the pairing server, the
    // punch responder, the mapping and the network watch are stopped.
}

void DirectHostService::Impl::fail(const std::exception& error) { showMessage(describe(error)); }

void DirectHostService::Impl::showMessage(std::optional<std::string> text) { publish(message_, std::move(text)); }

void DirectHostService::Impl::storeChanged() {
    publish(state_, std::optional<host_store::DirectHostState>(store_->state()));
}

void DirectHostService::Impl::adoptStore(std::shared_ptr<DirectHostStore> store,
                                         std::vector<ssh_access::DirectSSHAuthentication> history,
                                         const std::map<std::string, std::int64_t>& loginAddresses) {
    store_ = std::move(store);
    logins_.adoptHistory(std::move(history));
    // Ages on the wall clock become times on the doors' own clock; a time ahead of the wall clock
    // (which went back) counts as now.
    const Clock& clock = doorClock();
    const double uptime = clock.uptime();
    const double wall = clock.wallSince1970();
    for (const auto& [address, seconds] : loginAddresses) {
        // The reverse of saveLoginAddresses. With wall time 1000000, a stored 999400 gives an age
        // of 600; at uptime 50 that becomes -550, a time before this clock began. A stored 1000100
        // gives age 0 and so the current uptime.
        const double age = std::max(0.0, wall - static_cast<double>(seconds));
        if (age < ssh_access::DirectSSHAdmissionPolicy::kProvenSeconds) admission_->adoptProven(address, uptime - age);
    }
}

// Opens the store at most once at a time. A call during an opening only queues its callback, and
// one with the store already open runs it before returning. The callback carries no error and
// comes after a failed opening too, so callers must look at the state.
void DirectHostService::Impl::prepareAsync(std::function<void()> opened) {
    if (opening_) {
        if (opened) whenOpened_.push_back(std::move(opened));
        return;
    }
    if (store_) {
        try {
            prepare();
        } catch (const std::exception&) {
        }
        if (opened) opened();
        return;
    }
    // Set before the work is queued: from now until the loop callback clears it, prepare() without
    // a store throws instead of opening the same folder a second time.
    opening_ = true;
    if (opened) whenOpened_.push_back(std::move(opened));
    std::weak_ptr<Alive> weak = alive_;
    work_->run("host-store",
               [directory = directory_, options = options_.storeOptions, weak, self = this]() -> std::function<void()> {
                   auto store = std::make_shared<OpenedStore>();
                   try {
                       *store = openStore(directory, options);
                   } catch (const std::exception&) {
                       store->store.reset();
                   }
                   return [store, weak, self] {
                       // With the service gone, the queued callbacks went with it and are not
                       // called.
                       if (!weak.lock()) return;
                       self->opening_ = false;
                       if (store->store && !self->store_) {
                           self->adoptStore(std::move(store->store), std::move(store->history), store->loginAddresses);
                       }
                       try {
                           // Skipped after a failed opening, because prepare() would then try to
                           // open the store again, this time blocking the loop.
                           if (self->store_) self->prepare();
                       } catch (const std::exception&) {
                           // The state shown is what could be read.
                       }
                       // The list is emptied before the calls: a callback that calls prepareAsync
                       // again may add to whenOpened_, which must not grow while it is being
                       // iterated.
                       for (const auto& opened : std::exchange(self->whenOpened_, {})) opened();
                   };
               });
}

void DirectHostService::Impl::prepare() {
    if (!store_) {
        // The folder is locked by the store being opened off the loop.
        if (opening_) throw PairingError::unavailable();
        OpenedStore opened = openStore(directory_, options_.storeOptions);
        adoptStore(std::move(opened.store), std::move(opened.history), opened.loginAddresses);
    }
    // Done on each call, not just the first, so a repeated prepare also refreshes the published
    // state. The reserved doors come after it, once a store is certain to exist.
    storeChanged();
    outside_.openReservedDoors();
}

// The first half of both kinds of start. It makes the two transports, each given the same `ready`,
// and leaves starting them to finishStart. An exception here can leave a half-made start behind,
// which the callers clear with teardown().
void DirectHostService::Impl::beginStart(DirectSSHTransport::Done ready) {
    // Transports of a start given up are dropped; their file work, queued earlier, can only lose
    // against what these write.
    startTicket_ = 0;
    transport_.reset();
    remoteTransport_.reset();
    prepare();
    // The screen port has to be adopted before forwardedPorts is asked with it. With no provider
    // an empty value is passed on.
    std::optional<std::uint16_t> reported;
    if (owner.screenPortProvider) reported = owner.screenPortProvider();
    logins_.adoptScreenPort(reported);
    DeviceLists lists = logins_.devices(true);

    const std::vector<std::uint16_t> ports = logins_.forwardedPorts(logins_.screenPort());
    DirectSSHConfiguration lanConfiguration(store_->directory(), loginName(), ports,
                                            DirectSSHConfiguration::LogLevel::info, DirectSSHRoute::lan);
    // The LAN transport gets an empty login handler, so its logins are not recorded as external
    // access; the remote one gets onLogin. Apart from that the two differ in route and device
    // list.
    auto lanTransport = std::make_shared<DirectSSHTransport>(std::move(lanConfiguration), std::move(lists.lan),
                                                             DirectSSHTransport::AuthenticationHandler{},
                                                             options_.transportOptions, ready);
    DirectSSHConfiguration wanConfiguration(store_->directory(), loginName(), ports,
                                            DirectSSHConfiguration::LogLevel::info, DirectSSHRoute::wan);
    std::weak_ptr<Alive> weak = alive_;
    MainLoop* loop = &loop_;
    // Takes the loop by pointer because the handler may run when the service is gone; `self` is
    // used only in the posted task, after the token check.
    auto onLogin = [weak, loop, self = this](const ssh_access::DirectSSHAuthentication& login) {
        loop->post([weak, self, login] {
            if (weak.lock()) self->logins_.recordExternalAccess(login);
        });
    };
    // Held from here, so that device changes made while the files are written reach them.
    transport_ = lanTransport;
    remoteTransport_ = std::make_shared<DirectSSHTransport>(std::move(wanConfiguration), std::move(lists.wan),
                                                            std::move(onLogin), options_.transportOptions, ready);
}

// The second half of a start, to be called on the loop once both transports have reported ready.
// It throws if they or the store are not there, and the caller then tears down what was started.
void DirectHostService::Impl::finishStart(const DirectPairingLAN& lan) {
    if (!transport_ || !remoteTransport_ || !store_) throw PairingError::unavailable();
    remoteTransport_->start();
    // The port returned becomes the LAN bridge's destination, so the transport must be started
    // before the bridge is made.
    const std::uint16_t destination = transport_->start();

    bridge_ = std::make_shared<DirectSSHBridge>(lan, store_->state().localPort, destination, false, admission_, true,
                                                options_.bridgeOptions);
    bridge_->setHandoff(DirectSSHTransport::handoff(transport_));

    // Published only after the bridge is set up. The address comes before sharing_, so an observer
    // of sharing_ finds it set, and the watchdog comes last because its pass ends sharing unless
    // both are there.
    lan_ = lan;
    publish(localAddress_, std::optional<std::string>(lan.address));
    publish(sharing_, true);
    showMessage(std::nullopt);
    publish(networkChangeBlocked_, false);
    scheduleWatchdog();
}

// Blocks the loop until both transports are ready, so the `ready` handler counts directly and must
// not go through the loop, which could not run it. Returns at once when already sharing.
void DirectHostService::Impl::start(const DirectPairingLAN& lan) {
    if (sharing_.get()) return;
    try {
        auto outcome = std::make_shared<StartOutcome>();
        beginStart([outcome](std::exception_ptr error) { outcome->arrive(error); });
        {
            std::unique_lock lock(outcome->mutex);
            outcome->changed.wait(lock, [&] { return outcome->waiting == 0; });
            if (outcome->error) std::rethrow_exception(outcome->error);
        }
        finishStart(lan);
    } catch (const std::exception& error) {
        teardown();
        fail(error);
        throw;
    }
}

// On success or failure `done` is called on the loop, possibly before this returns. It is not
// called for a start given up by teardown() or overtaken by another start, since the ticket then
// no longer matches.
void DirectHostService::Impl::startAsync(const DirectPairingLAN& lan, std::function<void(std::exception_ptr)> done) {
    if (sharing_.get()) {
        if (done) done(nullptr);
        return;
    }
    // To be called from within a catch block, as std::current_exception() is empty elsewhere.
    const auto failed = [&](const std::exception& error) {
        teardown();
        fail(error);
        if (done) done(std::current_exception());
    };
    auto outcome = std::make_shared<StartOutcome>();
    // Tickets only count up, which keeps a late result of start 3 from being taken for that of
    // start 4.
    const std::uint64_t ticket = ++lastStartTicket_;
    std::weak_ptr<Alive> weak = alive_;
    try {
        beginStart([outcome, weak, toLoop = work_->toLoop(), self = this, ticket, lan, done](std::exception_ptr error) {
            // Just the second of the two arrivals goes on to the loop, so finishStart runs once.
            if (!outcome->arrive(error)) return;
            toLoop([outcome, weak, self, ticket, lan, done] {
                if (!weak.lock() || self->startTicket_ != ticket) return;
                // Cleared before finishing, so that starting() is already false when `done` runs.
                self->startTicket_ = 0;
                try {
                    if (outcome->error) std::rethrow_exception(outcome->error);
                    self->finishStart(lan);
                } catch (const std::exception& failure) {
                    self->teardown();
                    self->fail(failure);
                    if (done) done(std::current_exception());
                    return;
                }
                if (done) done(nullptr);
            });
        });
    } catch (const std::exception& error) {
        failed(error);
        return;
    }
    // Set only now because beginStart sets the ticket to 0. A failed beginStart has returned above
    // and leaves it 0.
    startTicket_ = ticket;
}

void DirectHostService::Impl::scheduleWatchdog() {
    std::weak_ptr<Alive> weak = alive_;
    watchdog_ = scheduler_.after(kWatchdogInterval, [weak, this] {
        if (weak.lock()) watchdogPass();
    });
}

void DirectHostService::Impl::watchdogPass() {
    // An interface list that cannot be read (the process out of descriptors during a flood) is no
    // changed network: the doors stay up.
    const bool assigned =
        localAddress_.get() && DirectSSHBridge::assignedPrivateIPv4(*localAddress_.get()).value_or(true);
    // A lost address leads to a rejoin only if currentLAN can find a new one. Without it the false
    // value goes into maintain(), which throws, and the catch below ends sharing and shows the
    // error.
    if (owner.currentLAN && localAddress_.get() && !assigned) {
        // Outside access still being retried was wanted too.
        followNetworkChange(outside_.remoteAuthorization().has_value() || outside_.retrying());
        return;
    }
    try {
        maintain(assigned);
    } catch (const std::exception& error) {
        // The same steps as stop(), followed by the message; a rejoin left running would bring
        // back sharing that has just failed.
        rejoin_.cancel();
        publish(rejoining_, false);
        teardown();
        fail(error);
        return;
    }
    // A pass that stopped sharing ends the watchdog; one that restarted it already has a new one.
    if (sharing_.get() && !watchdog_.active()) scheduleWatchdog();
}

// Without a value the address is looked up here; watchdogPass passes its own finding so that one
// pass works with one answer. Not sharing or a lost address throws, and it is left to the caller
// to tear down.
void DirectHostService::Impl::maintain(std::optional<bool> addressAssigned) {
    if (!sharing_.get() || !localAddress_.get()) throw PairingError::unavailable();
    if (!addressAssigned) addressAssigned = DirectSSHBridge::assignedPrivateIPv4(*localAddress_.get()).value_or(true);
    if (!*addressAssigned) throw PairingError::unavailable();
    logins_.maintain();
    outside_.maintain();
    pairing_.maintain();
    const int count =
        (transport_ ? transport_->connectionCount() : 0) + (remoteTransport_ ? remoteTransport_->connectionCount() : 0);
    publish(connectionCount_, count);
}

// Can be called after a half-finished start too, because each door and transport is tested before
// it is stopped. It leaves the store open and does not itself touch the message, rejoin_ or
// rejoining_, so a rejoin that fails to start can go on to its next try.
void DirectHostService::Impl::teardown() {
    // Clearing the ticket makes a startAsync still under way ignore its result.
    startTicket_ = 0;
    pairing_.cancelPairing();
    if (owner.invalidateScreenAccess) owner.invalidateScreenAccess();
    outside_.sharingStopped();
    if (bridge_) {
        bridge_->stop();
        bridge_.reset();
    }
    if (transport_) {
        transport_->stop();
        transport_.reset();
    }
    if (remoteTransport_) {
        remoteTransport_->stop();
        remoteTransport_.reset();
    }
    watchdog_.cancel();
    lan_.reset();
    publish(sharing_, false);
    publish(connectionCount_, 0);
    publish(localAddress_, std::optional<std::string>());
}

void DirectHostService::Impl::stop() {
    // Cancelled here and not in teardown(), which a failed rejoin itself runs through. Without
    // this a planned try would start sharing again after the stop.
    rejoin_.cancel();
    publish(rejoining_, false);
    teardown();
}

void DirectHostService::Impl::followNetworkChange(bool remote) {
    teardown();
    if (!owner.currentLAN) {
        publish(networkChangeBlocked_, true);
        return;
    }
    rejoin_.cancel();
    publish(rejoining_, true);
    publish(networkChangeBlocked_, false);
    scheduleRejoin(1, remote);
}

void DirectHostService::Impl::scheduleRejoin(double delay, bool remote) {
    std::weak_ptr<Alive> weak = alive_;
    auto finder = owner.currentLAN;
    rejoin_ = scheduler_.after(delay, [weak, this, delay, remote, finder] {
        if (!weak.lock()) return;
        // The wait doubles with each failed try up to kMaximumRejoinDelay: 1, then 2, then 4, as
        // far as that limit allows. A network not found and a failed start count alike.
        const double next = std::min(2 * delay, kMaximumRejoinDelay);
        DirectPairingLAN lan;
        try {
            lan = finder();
        } catch (const std::exception&) {
            scheduleRejoin(next, remote);
            return;
        }
        // The transports' files and sshd's check run off the loop.
        startAsync(lan, [weak, this, next, remote](std::exception_ptr error) {
            if (!weak.lock()) return;
            if (error) {
                scheduleRejoin(next, remote);
                return;
            }
            // Reached too when sharing was already on, since startAsync then reports success at
            // once; either way the tries end.
            publish(rejoining_, false);
            // Outside access that cannot come back on must not take the LAN down with it.
            if (remote) outside_.switchOutsideOn(next, false);
        });
    });
}

void DirectHostService::Impl::restore(bool remote) {
    // Both rejoin checks are needed because a try already starting has used up its timer, while
    // rejoining_ is still true. A second call then changes nothing.
    if (sharing_.get() || rejoin_.active() || rejoining_.get()) return;
    followNetworkChange(remote);
}

signed_records::DirectEndpointUpdate DirectHostService::Impl::endpointUpdate(bool includeLAN, double now) {
    const EndpointFields fields = endpointFields(includeLAN);
    // Taken on the ordered worker too, so that the revision file has one writer at a time.
    auto answer = std::make_shared<std::promise<signed_records::DirectEndpointUpdate>>();
    auto future = answer->get_future();
    work_->runInOrder("host-files", [store = store_, fields, now, answer]() -> std::function<void()> {
        try {
            answer->set_value(store->endpointUpdate(fields.host, fields.port, fields.lanHost, fields.lanPort, now));
        } catch (...) {
            answer->set_exception(std::current_exception());
        }
        return nullptr;
    });
    // Blocks the loop until the worker has written this record. The task answers by the promise
    // and returns no loop callback, so it does not depend on the waiting loop; get() rethrows the
    // store's exception.
    return future.get();
}

void DirectHostService::Impl::endpointUpdateAsync(bool includeLAN, double now, EndpointUpdateDone done) {
    EndpointFields fields;
    try {
        fields = endpointFields(includeLAN);
    } catch (const std::exception&) {
        // Without a store `done` gets the error before this returns; otherwise it comes later on
        // the loop.
        done(std::nullopt, std::current_exception());
        return;
    }
    std::weak_ptr<Alive> weak = alive_;
    // One ordered worker takes every revision: a later record is never overtaken by an earlier write.
    work_->runInOrder("host-files",
                      [store = store_, fields = std::move(fields), now, weak,
                       done = std::move(done)]() mutable -> std::function<void()> {
                          auto record = std::make_shared<std::optional<signed_records::DirectEndpointUpdate>>();
                          std::exception_ptr error;
                          try {
                              *record =
                                  store->endpointUpdate(fields.host, fields.port, fields.lanHost, fields.lanPort, now);
                          } catch (...) {
                              error = std::current_exception();
                          }
                          return [record, error, weak, done = std::move(done)] {
                              // After an error the record is empty and `error` is set. With the
                              // service gone `done` is not called.
                              if (weak.lock()) done(std::move(*record), error);
                          };
                      });
}

// A pair of address and port that does not apply stays empty: while sharing without a router
// mapping and with includeLAN set, only the LAN pair is filled.
DirectHostService::Impl::EndpointFields DirectHostService::Impl::endpointFields(bool includeLAN) const {
    if (!store_) throw PairingError::unavailable();
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    const AutomaticSetupSnapshot& mapping = outside_.mappingStatus().get();
    if (sharing_.get() && mapping.state == RouterMappingState::mapped) {
        host = mapping.externalAddress;
        port = mapping.externalPort;
    }
    std::optional<std::string> lanHost;
    std::optional<std::uint16_t> lanPort;
    if (includeLAN && sharing_.get() && bridge_ && lan_) {
        lanHost = lan_->address;
        lanPort = store_->state().localPort;
    }
    return EndpointFields{std::move(host), port, std::move(lanHost), lanPort};
}

std::string DirectHostService::Impl::loginName() const {
    // Asked anew at each call, so a start uses the name current at that time; the system name is
    // used only if no provider is set.
    return options_.username ? options_.username() : systemLoginName();
}

}  // namespace tovrelin::host_service
