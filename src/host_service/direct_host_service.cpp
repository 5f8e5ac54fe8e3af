#include "host_service/direct_host_service.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <condition_variable>
#include <future>
#include <mutex>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/main_loop.h"
#include "pairing/connection_profile.h"
#include "pairing/mac_registration.h"
#include "pairing/pairing_session.h"
#include "host_service/host_work.h"
#include "host_service/router_networks.h"
#include "host_service/system_punch_responder.h"
#include "host_service/system_router_mapping.h"
#include "pairing/transport/pairing_error.h"
#include "pairing/transport/pairing_identity.h"
#include "pairing/transport/pairing_server.h"
#include "pairing/transport/pairing_validation.h"
#include "pairing/transport/unicode_text.h"
#include "punch/direct_punch_identity.h"
#include "remote/direct_screen_descriptor.h"
#include "remote/remote_desktop_endpoint.h"

namespace tovrelin::host_service {

using pairing::DirectDeviceAccess;
using host_store::DirectHostStore;
using pairing::DirectPairingLAN;
using pairing::DirectPairingReply;
using pairing::DirectPairingRequest;
using ssh_access::DirectSSHBridge;
using ssh_access::DirectSSHConfiguration;
using ssh_access::DirectSSHDevice;
using ssh_access::DirectSSHRoute;
using ssh_access::DirectSSHTransport;
using pairing::transport::PairingError;
using pairing::transport::PairingErrorCase;

namespace {

// What the status line shows: the pairing errors' own texts, else the error's type and case.
std::string describe(const std::exception& error) {
    if (const auto* pairing = dynamic_cast<const PairingError*>(&error)) {
        return std::string(pairing->errorDescription());
    }
    return error.what();
}

std::string systemComputerName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::string systemLoginName() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry != nullptr && entry->pw_name != nullptr ? entry->pw_name : "";
}

// The first `count` code points of a UTF-8 text (host names are plain ASCII in practice).
std::string prefixCodePoints(std::string_view text, std::size_t count) {
    std::size_t index = 0;
    std::size_t taken = 0;
    while (index < text.size() && taken < count) {
        const auto lead = static_cast<unsigned char>(text[index]);
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        index = std::min(text.size(), index + length);
        ++taken;
    }
    return std::string(text.substr(0, index));
}

// Runs `undo` when the scope is left by an exception.
template <class F>
class OnFailure {
public:
    explicit OnFailure(F undo) : undo_(std::move(undo)) {}
    ~OnFailure() {
        if (std::uncaught_exceptions() > exceptions_) undo_();
    }
    OnFailure(const OnFailure&) = delete;
    OnFailure& operator=(const OnFailure&) = delete;

private:
    F undo_;
    int exceptions_ = std::uncaught_exceptions();
};

}  // namespace

DirectHostService::DirectHostService(std::string directory, MainLoop& loop, DirectHostServiceOptions options)
    : directory_(std::move(directory)),
      loop_(loop),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : Clock::system()),
      ownScheduler_(options_.scheduler != nullptr ? nullptr : std::make_unique<LoopHostScheduler>(loop, clock_)),
      scheduler_(options_.scheduler != nullptr ? *options_.scheduler : *ownScheduler_),
      admission_(std::make_shared<ssh_access::DirectSSHAdmissionGate>()),
      work_(std::make_unique<HostWork>(loop)) {
    if (!options_.mappingControllerFactory) {
        const Clock* clock = &clock_;
        options_.mappingControllerFactory =
            routerMappingControllers(systemRouterMappingDriver(), [clock] { return clock->uptime(); });
    }
    // The spray keeps real time whatever clock the host is given: it paces packets on the wire.
    if (!options_.punchResponderFactory) options_.punchResponderFactory = systemPunchResponders();
    if (!options_.networkMonitorFactory) {
        options_.networkMonitorFactory = [] { return std::make_shared<host_store::SystemDirectRemoteNetworkMonitor>(); };
    }
    if (options_.storeOptions.clock == nullptr) options_.storeOptions.clock = &clock_;
}

DirectHostService::~DirectHostService() {
    // Work handed to the loop from other threads checks this token and finds the service gone.
    alive_.reset();
    // Blocking work still running (openssl, STUN) is not waited for: nobody needs its result.
    work_.reset();
    if (!pendingAnswers_.empty()) {
        // Every request is answered once; these with the host gone.
        loop_.post([pending = std::move(pendingAnswers_)] {
            for (const auto& [ticket, completion] : pending) {
                completion(std::nullopt, std::make_exception_ptr(PairingError::unavailable()));
            }
        });
    }
    watchdog_.cancel();
    rejoin_.cancel();
    outsideRetry_.cancel();
    if (pairingServer_) pairingServer_->stop();
    if (punchResponder_) punchResponder_->stop();
    if (mapping_) mapping_->stop();
    if (networkMonitor_) networkMonitor_->stop();
}

Subscription DirectHostService::subscribeWillChange(std::function<void()> observer) {
    return willChange_.subscribe([observer = std::move(observer)](const int&) { observer(); });
}

void DirectHostService::fail(const std::exception& error) { publish(message_, std::optional<std::string>(describe(error))); }

std::optional<std::uint16_t> DirectHostService::lanDoorPort() const {
    if (!bridge_) return std::nullopt;
    return bridge_->port();
}

std::optional<std::uint16_t> DirectHostService::remoteDoorPort() const {
    if (!remoteBridge_) return std::nullopt;
    return remoteBridge_->port();
}

// MARK: lifecycle

namespace {

struct OpenedStore {
    std::shared_ptr<DirectHostStore> store;
    std::vector<ssh_access::DirectSSHAuthentication> history;
};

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
    return opened;
}

}  // namespace

void DirectHostService::adoptStore(std::shared_ptr<DirectHostStore> store,
                                   std::vector<ssh_access::DirectSSHAuthentication> history) {
    store_ = std::move(store);
    std::map<Uuid, ssh_access::DirectSSHAuthentication> newest;
    for (const auto& login : history) newest[login.deviceID] = login;
    publish(externalAccessHistory_, std::move(history));
    publish(lastExternalAccess_, std::move(newest));
}

void DirectHostService::prepareAsync(std::function<void()> opened) {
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
    opening_ = true;
    if (opened) whenOpened_.push_back(std::move(opened));
    std::weak_ptr<Alive> weak = alive_;
    work_->run("host-store", [directory = directory_, options = options_.storeOptions, weak,
                              self = this]() -> std::function<void()> {
        auto store = std::make_shared<OpenedStore>();
        try {
            *store = openStore(directory, options);
        } catch (const std::exception&) {
            store->store.reset();
        }
        return [store, weak, self] {
            if (!weak.lock()) return;
            self->opening_ = false;
            if (store->store && !self->store_) self->adoptStore(std::move(store->store), std::move(store->history));
            try {
                if (self->store_) self->prepare();
            } catch (const std::exception&) {
                // The state shown is what could be read.
            }
            for (const auto& opened : std::exchange(self->whenOpened_, {})) opened();
        };
    });
}

void DirectHostService::prepare() {
    if (!store_) {
        // The folder is locked by the store being opened off the loop.
        if (opening_) throw PairingError::unavailable();
        OpenedStore opened = openStore(directory_, options_.storeOptions);
        adoptStore(std::move(opened.store), std::move(opened.history));
    }
    publish(state_, std::optional<host_store::DirectHostState>(store_->state()));
    for (const auto& [address, port] : store_->remoteReservations()) {
        if (reservedBridges_.count(address)) continue;
        DirectPairingLAN lan;
        try {
            lan = DirectPairingLAN::findAddress(address);
        } catch (const std::exception&) {
            continue;
        }
        reservedBridges_[address] = std::make_shared<DirectSSHBridge>(lan, port, kNoScreenPort, true, admission_, false,
                                                                      options_.bridgeOptions);
    }
}

void DirectHostService::beginStart(DirectSSHTransport::Done ready) {
    // Transports of a start given up are dropped; their file work, queued earlier, can only lose
    // against what these write.
    startTicket_ = 0;
    transport_.reset();
    remoteTransport_.reset();
    prepare();
    std::optional<std::uint16_t> reported;
    if (screenPortProvider) reported = screenPortProvider();
    screenPort_ = reported.value_or(kNoScreenPort);
    DeviceLists lists = devices(true);

    DirectSSHConfiguration lanConfiguration(store_->directory(), loginName(), forwardedPorts(screenPort_),
                                            DirectSSHConfiguration::LogLevel::info, DirectSSHRoute::lan);
    auto lanTransport = std::make_shared<DirectSSHTransport>(std::move(lanConfiguration), std::move(lists.lan),
                                                             DirectSSHTransport::AuthenticationHandler{},
                                                             options_.transportOptions, ready);
    DirectSSHConfiguration wanConfiguration(store_->directory(), loginName(), forwardedPorts(screenPort_),
                                            DirectSSHConfiguration::LogLevel::info, DirectSSHRoute::wan);
    std::weak_ptr<Alive> weak = alive_;
    MainLoop* loop = &loop_;
    auto onLogin = [weak, loop, self = this](const ssh_access::DirectSSHAuthentication& login) {
        loop->post([weak, self, login] {
            if (weak.lock()) self->recordExternalAccess(login);
        });
    };
    // Held from here, so that device changes made while the files are written reach them.
    transport_ = lanTransport;
    remoteTransport_ = std::make_shared<DirectSSHTransport>(std::move(wanConfiguration), std::move(lists.wan),
                                                            std::move(onLogin), options_.transportOptions, ready);
}

void DirectHostService::finishStart(const DirectPairingLAN& lan) {
    if (!transport_ || !remoteTransport_ || !store_) throw PairingError::unavailable();
    remoteTransport_->start();
    const std::uint16_t destination = transport_->start();

    bridge_ = std::make_shared<DirectSSHBridge>(lan, store_->state().localPort, destination, false, admission_, true,
                                                options_.bridgeOptions);
    bridge_->setHandoff(DirectSSHTransport::handoff(transport_));

    lan_ = lan;
    publish(localAddress_, std::optional<std::string>(lan.address));
    publish(sharing_, true);
    publish(message_, std::optional<std::string>());
    publish(networkChangeBlocked_, false);
    scheduleWatchdog();
}

namespace {

// Both transports' readiness, gathered into one outcome (the first failure).
struct StartOutcome {
    std::mutex mutex;
    std::condition_variable changed;
    int waiting = 2;
    std::exception_ptr error;

    // True for the last of the two.
    bool arrive(std::exception_ptr failure) {
        std::lock_guard lock(mutex);
        if (failure && !error) error = failure;
        changed.notify_all();
        return --waiting == 0;
    }
};

}  // namespace

void DirectHostService::start(const DirectPairingLAN& lan) {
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

void DirectHostService::startAsync(const DirectPairingLAN& lan, std::function<void(std::exception_ptr)> done) {
    if (sharing_.get()) {
        if (done) done(nullptr);
        return;
    }
    const auto failed = [&](const std::exception& error) {
        teardown();
        fail(error);
        if (done) done(std::current_exception());
    };
    auto outcome = std::make_shared<StartOutcome>();
    const std::uint64_t ticket = ++lastStartTicket_;
    std::weak_ptr<Alive> weak = alive_;
    try {
        beginStart([outcome, weak, toLoop = work_->toLoop(), self = this, ticket, lan, done](std::exception_ptr error) {
            if (!outcome->arrive(error)) return;
            toLoop([outcome, weak, self, ticket, lan, done] {
                if (!weak.lock() || self->startTicket_ != ticket) return;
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
    startTicket_ = ticket;
}

void DirectHostService::scheduleWatchdog() {
    std::weak_ptr<Alive> weak = alive_;
    watchdog_ = scheduler_.after(kWatchdogInterval, [weak, this] {
        if (weak.lock()) watchdogPass();
    });
}

void DirectHostService::watchdogPass() {
    if (currentLAN && localAddress_.get() && !DirectSSHBridge::isAssignedPrivateIPv4(*localAddress_.get())) {
        // Outside access still being retried was wanted too.
        followNetworkChange(remoteAuthorization_.has_value() || outsideRetry_.active());
        return;
    }
    try {
        maintain();
    } catch (const std::exception& error) {
        rejoin_.cancel();
        publish(rejoining_, false);
        teardown();
        fail(error);
        return;
    }
    // A pass that stopped sharing ends the watchdog; one that restarted it already has a new one.
    if (sharing_.get() && !watchdog_.active()) scheduleWatchdog();
}

void DirectHostService::maintain() {
    if (!sharing_.get() || !localAddress_.get() || !DirectSSHBridge::isAssignedPrivateIPv4(*localAddress_.get())) {
        throw PairingError::unavailable();
    }
    if (screenPortProvider) setScreenPort(screenPortProvider());
    if (screenPort_ != kNoScreenPort) {
        if (clock_.uptime() - lastScreenTokenRefresh_ >= kScreenTokenRefreshInterval && sharing_.get()) {
            try {
                devices(false);
            } catch (const std::exception&) {
                stop();
                throw;
            }
            lastScreenTokenRefresh_ = clock_.uptime();
        }
    }
    if (mapping_) {
        mapping_->maintain();
        AutomaticSetupSnapshot snapshot = mapping_->snapshot();
        const std::string noted = endpointIdentity();
        if (!(mappingStatus_.get() == snapshot)) publish(mappingStatus_, snapshot);
        if (snapshot.externalPort && store_) {
            if (store_->state().externalPort != snapshot.externalPort) store_->rememberExternalPort(*snapshot.externalPort);
            publish(state_, std::optional<host_store::DirectHostState>(store_->state()));
        }
        if (endpointIdentity() != noted) cancelPairing();
    }
    if (session_) {
        if (session_->terminal() || clock_.uptime() >= session_->deadline()) {
            cancelPairing();
        } else if (session_->invitation().expiresAt <= clock_.wallSinceReference()) {
            cancelPairing();
        }
    }
    const int count = (transport_ ? transport_->connectionCount() : 0) +
                      (remoteTransport_ ? remoteTransport_->connectionCount() : 0);
    publish(connectionCount_, count);
}

void DirectHostService::endOutsidePeriod() {
    stopPunchResponder();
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
    publish(mappingStatus_, AutomaticSetupSnapshot::idle());
}

void DirectHostService::teardown() {
    startTicket_ = 0;
    cancelPairing();
    if (invalidateScreenAccess) invalidateScreenAccess();
    outsideRetry_.cancel();
    outsideRetryDelay_.reset();
    endOutsidePeriod();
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
    publish(sharing_, false);
    publish(connectionCount_, 0);
    publish(localAddress_, std::optional<std::string>());
    lan_.reset();
    publish(routerMappingHeld_, false);
}

void DirectHostService::stop() {
    rejoin_.cancel();
    publish(rejoining_, false);
    teardown();
}

void DirectHostService::followNetworkChange(bool remote) {
    teardown();
    if (!currentLAN) {
        publish(networkChangeBlocked_, true);
        return;
    }
    rejoin_.cancel();
    publish(rejoining_, true);
    publish(networkChangeBlocked_, false);
    scheduleRejoin(1, remote);
}

void DirectHostService::scheduleRejoin(double delay, bool remote) {
    std::weak_ptr<Alive> weak = alive_;
    auto finder = currentLAN;
    rejoin_ = scheduler_.after(delay, [weak, this, delay, remote, finder] {
        if (!weak.lock()) return;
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
            publish(rejoining_, false);
            // Outside access that cannot come back on must not take the LAN down with it.
            if (remote) switchOutsideOn(next, false);
        });
    });
}

void DirectHostService::switchOutsideOn(double retryDelay, bool retried) {
    outsideRetryDelay_ = retryDelay;
    outsideRetried_ = retried;
    try {
        setRemoteAccess(true, true);
    } catch (const std::exception& error) {
        outsideSwitchOnFailed(error);
    }
}

void DirectHostService::restore(bool remote) {
    if (sharing_.get() || rejoin_.active() || rejoining_.get()) return;
    followNetworkChange(remote);
}

signed_records::DirectEndpointUpdate DirectHostService::endpointUpdate(bool includeLAN, double now) {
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
    return future.get();
}

void DirectHostService::endpointUpdateAsync(bool includeLAN, double now, EndpointUpdateDone done) {
    EndpointFields fields;
    try {
        fields = endpointFields(includeLAN);
    } catch (const std::exception&) {
        done(std::nullopt, std::current_exception());
        return;
    }
    std::weak_ptr<Alive> weak = alive_;
    // One ordered worker takes every revision: a later record is never overtaken by an earlier write.
    work_->runInOrder("host-files", [store = store_, fields = std::move(fields), now, weak,
                                     done = std::move(done)]() mutable -> std::function<void()> {
        auto record = std::make_shared<std::optional<signed_records::DirectEndpointUpdate>>();
        std::exception_ptr error;
        try {
            *record = store->endpointUpdate(fields.host, fields.port, fields.lanHost, fields.lanPort, now);
        } catch (...) {
            error = std::current_exception();
        }
        return [record, error, weak, done = std::move(done)] {
            if (weak.lock()) done(std::move(*record), error);
        };
    });
}

DirectHostService::EndpointFields DirectHostService::endpointFields(bool includeLAN) const {
    if (!store_) throw PairingError::unavailable();
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    const AutomaticSetupSnapshot& mapping = mappingStatus_.get();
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

// MARK: device policies

std::vector<std::uint16_t> DirectHostService::forwardedPorts(std::uint16_t screen) const {
    std::vector<std::uint16_t> ports{screen};
    for (const auto port : webPreviewPorts_) {
        if (port != screen) ports.push_back(port);
    }
    return ports;
}

DirectHostService::DeviceLists DirectHostService::devices(bool invalidateAccess) {
    if (invalidateAccess && invalidateScreenAccess) invalidateScreenAccess();
    DeviceLists lists;
    if (!store_) return lists;
    // Written off the loop (each file is flushed), in the order the lists are rebuilt.
    std::vector<ScreenFile> files;
    const std::vector<host_store::DirectRegisteredDevice> registered = store_->state().devices;
    for (const auto& device : registered) {
        std::optional<remote::RemoteDesktopEndpoint> endpoint;
        Json object = Json::object();
        if (device.access != DirectDeviceAccess::paused && screenEndpointProvider) {
            if (const auto text = screenEndpointProvider(device.id, device.access.control())) {
                auto decoded = remote::RemoteDesktopEndpoint::fromJson(parseJson(*text));
                decoded.validate();
                endpoint = std::move(decoded);
                try {
                    Json parsed = parseJson(*text);
                    if (parsed.is_object()) object = std::move(parsed);
                } catch (const std::exception&) {
                    object = Json::object();
                }
            }
        }
        object["tovrelinAccess"] = std::string(device.access.text());
        files.push_back(ScreenFile{device.id, std::nullopt, writeJson(object)});
        const std::string endpointPath = fs::joinPath(store_->directory(), DirectHostStore::screenEndpointName(device.id));
        for (const auto route : {DirectSSHRoute::lan, DirectSSHRoute::wan}) {
            const bool shell =
                device.access == DirectDeviceAccess::full && (route == DirectSSHRoute::lan || device.remoteShell);
            remote::DirectScreenDescriptor descriptor(device.id, route, std::string(device.access.text()), shell,
                                                      endpoint, device.access.control());
            files.push_back(ScreenFile{device.id, route, descriptor.encodeJson()});
            const std::string path =
                fs::joinPath(store_->directory(), DirectHostStore::screenDescriptorName(device.id, route));
            DirectSSHDevice entry(device.id, device.publicKey,
                                  shell ? std::nullopt : std::optional<std::string>(endpointPath), {{route, path}},
                                  device.access != DirectDeviceAccess::paused,
                                  shell ? std::nullopt : std::optional<std::vector<std::uint16_t>>(std::vector<std::uint16_t>{screenPort_}));
            (route == DirectSSHRoute::lan ? lists.lan : lists.wan).push_back(std::move(entry));
        }
    }
    writeScreenFiles(std::move(files));
    return lists;
}

void DirectHostService::writeScreenFiles(std::vector<ScreenFile> files) {
    std::weak_ptr<Alive> weak = alive_;
    work_->runInOrder("host-files", [store = store_, files = std::move(files), weak,
                                     self = this]() -> std::function<void()> {
        try {
            for (const ScreenFile& file : files) {
                if (file.route) {
                    store->writeScreenDescriptor(toBytes(file.text), file.deviceID, *file.route);
                } else {
                    store->writeScreenEndpoint(file.text, file.deviceID);
                }
            }
            return nullptr;
        } catch (const std::exception& error) {
            // Devices would read stale or missing screen files: sharing cannot go on.
            return [weak, self, text = describe(error)] {
                if (!weak.lock() || !self->sharing_.get()) return;
                self->stop();
                self->publish(self->message_, std::optional<std::string>(text));
            };
        }
    });
}

DirectSSHTransport::Done DirectHostService::whenWritten(int count, std::function<void()> then) {
    struct Gathered {
        std::mutex mutex;
        int waiting;
        std::exception_ptr error;
    };
    auto gathered = std::make_shared<Gathered>();
    gathered->waiting = count;
    std::weak_ptr<Alive> weak = alive_;
    std::weak_ptr<DirectSSHTransport> lan = transport_;
    std::weak_ptr<DirectSSHTransport> wan = remoteTransport_;
    return [gathered, weak, toLoop = work_->toLoop(), self = this, lan, wan,
            then = std::move(then)](std::exception_ptr error) {
        {
            std::lock_guard lock(gathered->mutex);
            if (error && !gathered->error) gathered->error = error;
            if (--gathered->waiting > 0) return;
        }
        toLoop([gathered, weak, self, lan, wan, then] {
            if (!weak.lock()) return;
            // Written for transports since given up: whatever came of it is theirs.
            const auto lanTransport = lan.lock();
            const auto wanTransport = wan.lock();
            if (!lanTransport || !wanTransport || self->transport_ != lanTransport ||
                self->remoteTransport_ != wanTransport) {
                return;
            }
            try {
                if (gathered->error) std::rethrow_exception(gathered->error);
                if (then) then();
            } catch (const std::exception& failure) {
                // The files no longer say who may log in: sharing cannot go on.
                self->stop();
                self->fail(failure);
            }
        });
    };
}

void DirectHostService::replaceDevicePolicies(std::function<void()> then) {
    DeviceLists lists = devices(true);
    if (!transport_ || !remoteTransport_) {
        if (then) then();
        return;
    }
    auto written = whenWritten(2, std::move(then));
    transport_->replaceDevices(std::move(lists.lan), written);
    remoteTransport_->replaceDevices(std::move(lists.wan), written);
}

void DirectHostService::replaceForwardedPorts(const std::vector<std::uint16_t>& ports) {
    if (!transport_ || !remoteTransport_) return;
    auto written = whenWritten(2, {});
    transport_->replaceForwardedPorts(ports, written);
    remoteTransport_->replaceForwardedPorts(ports, written);
}

void DirectHostService::setScreenPort(std::optional<std::uint16_t> port) {
    const std::uint16_t next = port.value_or(kNoScreenPort);
    if (next == screenPort_) return;
    try {
        replaceForwardedPorts(forwardedPorts(next));
        screenPort_ = next;
        replaceDevicePolicies();
    } catch (const std::exception& error) {
        stop();
        fail(error);
        throw;
    }
}

void DirectHostService::setWebPreviewPorts(std::vector<std::uint16_t> ports) {
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    if (ports.size() > kMaximumWebPreviewPorts ||
        std::any_of(ports.begin(), ports.end(), [](std::uint16_t port) { return port < 1024; })) {
        throw ssh_access::DirectSSHError::invalidPorts();
    }
    if (ports == webPreviewPorts_) return;
    webPreviewPorts_ = std::move(ports);
    if (!sharing_.get()) return;
    try {
        replaceForwardedPorts(forwardedPorts(screenPort_));
        replaceDevicePolicies();
    } catch (const std::exception& error) {
        stop();
        fail(error);
        throw;
    }
}

void DirectHostService::runStoreChange(const std::function<void()>& change, bool emptyTransportsFirst) {
    cancelPairing();
    try {
        if (!store_) throw PairingError::unavailable();
        if (emptyTransportsFirst && transport_ && remoteTransport_) {
            // No device keeps its old rights while the change is made, and every session ends.
            auto written = whenWritten(2, {});
            transport_->replaceDevices({}, written);
            remoteTransport_->replaceDevices({}, written);
        }
        if (emptyTransportsFirst && invalidateScreenAccess) invalidateScreenAccess();
        change();
        publish(state_, std::optional<host_store::DirectHostState>(store_->state()));
        replaceDevicePolicies();
    } catch (const std::exception& error) {
        stop();
        fail(error);
        throw;
    }
}

void DirectHostService::revoke(const Uuid& deviceID) {
    runStoreChange([&] { store_->revoke(deviceID); }, false);
}

void DirectHostService::setAccess(DirectDeviceAccess access, const Uuid& deviceID) {
    runStoreChange([&] { store_->setAccess(access, deviceID); }, true);
}

void DirectHostService::setRemoteShell(bool enabled, const Uuid& deviceID) {
    runStoreChange([&] { store_->setRemoteShell(enabled, deviceID); }, true);
}

void DirectHostService::refreshScreenTokens() {
    if (!sharing_.get()) return;
    try {
        devices(false);
    } catch (const std::exception&) {
        stop();
        throw;
    }
    lastScreenTokenRefresh_ = clock_.uptime();
}

// MARK: outside logins

void DirectHostService::recordExternalAccess(const ssh_access::DirectSSHAuthentication& login) {
    if (!sharing_.get() || !remoteAuthorization_ || login.route != DirectSSHRoute::wan || !state_.get()) return;
    const auto* device = state_.get()->device(login.deviceID);
    if (device == nullptr || device->access == DirectDeviceAccess::paused) return;

    auto newest = lastExternalAccess_.get();
    newest[login.deviceID] = login;
    publish(lastExternalAccess_, std::move(newest));
    auto history = externalAccessHistory_.get();
    history.push_back(login);
    if (history.size() > kMaximumHistory) history.erase(history.begin(), history.end() - kMaximumHistory);
    publish(externalAccessHistory_, history);
    if (store_) {
        try {
            store_->saveExternalAccessHistory(history);
        } catch (const std::exception& error) {
            fail(error);
        }
    }
    if (noticePolicy_.shouldNotify(login.deviceID, login.sourceAddress, clock_.uptime()) && externalAccessNotice) {
        externalAccessNotice(login);
    }
}

// MARK: pairing

std::string DirectHostService::displayName() const {
    std::string name = options_.computerName ? options_.computerName() : systemComputerName();
    name = prefixCodePoints(name, 48);
    std::string trimmed(pairing::transport::trimWhitespaceAndNewlines(name));
    return trimmed.empty() ? "Mac" : trimmed;
}

std::string DirectHostService::loginName() const {
    return options_.username ? options_.username() : systemLoginName();
}

std::string DirectHostService::endpointIdentity() const {
    const AutomaticSetupSnapshot& mapping = mappingStatus_.get();
    std::string address;
    if (mapping.externalAddress) {
        address = *mapping.externalAddress;
    } else if (localAddress_.get()) {
        address = *localAddress_.get();
    }
    std::uint16_t port = 0;
    if (mapping.externalPort) {
        port = *mapping.externalPort;
    } else if (bridge_) {
        port = bridge_->port();
    }
    return address + ":" + std::to_string(port);
}

void DirectHostService::beginPairing() {
    if (!sharing_.get() || !store_ || !lan_) throw PairingError::unavailable();
    cancelPairing();
    publish(lastPairedDeviceID_, std::optional<Uuid>());
    const auto identity = pairing::transport::PairingIdentity::make();

    const std::uint32_t network = lan_->network;
    const std::uint32_t mask = lan_->mask;
    auto accepts = [network, mask](const std::string& host) {
        const auto address = pairing::transport::PairingValidation::ipv4(host);
        if (!address || !pairing::transport::PairingValidation::isPrivateIPv4(*address)) return false;
        if ((*address & mask) != network) return false;
        return *address != network && *address != (network | ~mask);
    };
    std::weak_ptr<Alive> weak = alive_;
    MainLoop* loop = &loop_;
    auto handler = [weak, loop, self = this](Bytes body, pairing::transport::PairingServer::Reply reply) {
        loop->post([weak, self, body = std::move(body), reply = std::move(reply)] {
            if (!weak.lock()) {
                reply(std::nullopt);
                return;
            }
            std::optional<DirectPairingRequest> request;
            try {
                request = DirectPairingRequest::fromJson(parseJson(body));
            } catch (const std::exception&) {
                reply(std::nullopt);
                return;
            }
            const DirectPairingReply answer = self->handle(*request);
            std::optional<Bytes> encoded;
            try {
                encoded = writeJsonBytes(answer.toJson());
            } catch (const std::exception&) {
                encoded.reset();
            }
            reply(std::move(encoded));
        });
    };
    pairingServer_ = std::make_unique<pairing::transport::PairingServer>(identity, lan_->address, accepts, handler);

    const auto& registry = store_->state();
    auto invitation = pairing::DirectPairingInvitation::make(
        registry.macID, displayName(), loginName(), registry.hostPublicKey, lan_->address, pairingServer_->port(),
        identity.certificateSHA256, base64Encode(crypto::randomBytes(32)),
        clock_.wallSinceReference() + kInvitationLifetime);
    try {
        session_ = std::make_unique<pairing::DirectPairingSession>(invitation, clock_.uptime(), clock_);
    } catch (...) {
        cancelPairing();
        throw;
    }
    invitedEndpoint_ = endpointIdentity();
    publish(invitation_, std::optional<pairing::DirectPairingInvitation>(std::move(invitation)));
    publish(message_, std::optional<std::string>());
}

DirectPairingReply DirectHostService::handle(const DirectPairingRequest& request) {
    if (!sharing_.get() || !session_ || !invitedEndpoint_ || *invitedEndpoint_ != endpointIdentity()) {
        return DirectPairingReply::failed(PairingErrorCase::expired);
    }
    DirectPairingReply reply = session_->handle(request, clock_.uptime());
    if (request.action == DirectPairingRequest::Action::acknowledge && reply.state == DirectPairingReply::State::finished) {
        publish(lastPairedDeviceID_, approvedDeviceID_);
    }
    publish(pending_, session_->pending());
    publish(approved_, session_->approved());
    return reply;
}

void DirectHostService::approve(const Uuid& requestID, DirectDeviceAccess access) {
    try {
        if (!sharing_.get() || !session_ || !store_ || !lan_ || !bridge_ || !invitedEndpoint_ ||
            *invitedEndpoint_ != endpointIdentity()) {
            throw PairingError::expired();
        }
        const DirectPairingRequest request = session_->pending(requestID, clock_.uptime());
        const host_store::DirectRegisteredDevice device = store_->approve(request, access);
        publish(state_, std::optional<host_store::DirectHostState>(store_->state()));

        // A router address with a LAN port (or the reverse) reaches nothing: take the mapping's
        // pair only when it has both halves.
        const AutomaticSetupSnapshot& mapping = mappingStatus_.get();
        std::string host = lan_->address;
        std::uint16_t port = bridge_->port();
        if (mapping.externalAddress && mapping.externalPort) {
            host = *mapping.externalAddress;
            port = *mapping.externalPort;
        }
        const auto& registry = store_->state();
        auto profile = pairing::DirectMacProfile::make(registry.macID, host, port, loginName(), registry.hostPublicKey,
                                                      request.publicKey);
        auto registration = pairing::DirectMacRegistration::make(session_->invitation().name, device.id,
                                                                std::move(profile), lan_->address, bridge_->port(),
                                                                device.access);
        // The device hears that it was approved only once its key is in the transports' files.
        replaceDevicePolicies([this, round = pairingRound_, requestID, registration = std::move(registration),
                               deviceID = device.id]() mutable {
            if (!session_ || pairingRound_ != round) return;  // the pairing was cancelled meanwhile
            session_->approve(requestID, std::move(registration), clock_.uptime());
            publish(pending_, std::optional<DirectPairingRequest>());
            publish(approved_, true);
            approvedDeviceID_ = deviceID;
        });
    } catch (const std::exception& error) {
        stop();
        fail(error);
        throw;
    }
}

void DirectHostService::cancelPairing() {
    ++pairingRound_;
    if (session_) {
        session_->cancel();
        session_.reset();
    }
    if (pairingServer_) {
        pairingServer_->stop();
        pairingServer_.reset();
    }
    publish(invitation_, std::optional<pairing::DirectPairingInvitation>());
    publish(pending_, std::optional<DirectPairingRequest>());
    publish(approved_, false);
    invitedEndpoint_.reset();
    approvedDeviceID_.reset();
}

// MARK: outside access

void DirectHostService::setRemoteAccess(bool enabled, bool automatic) {
    if (!sharing_.get() || !store_ || !lan_ || !remoteTransport_) throw PairingError::unavailable();
    cancelPairing();
    if (!enabled) {
        outsideRetry_.cancel();
        outsideRetryDelay_.reset();
        publish(routerMappingHeld_, false);
        endOutsidePeriod();
        try {
            replaceDevicePolicies();
        } catch (const std::exception&) {
            stop();
            throw;
        }
        return;
    }
    if (remoteAuthorization_) return;

    const std::uint16_t destination = remoteTransport_->listeningPort();
    const std::string address = lan_->address;
    std::shared_ptr<DirectSSHBridge> bridge;
    if (auto found = reservedBridges_.find(address); found != reservedBridges_.end()) {
        bridge = found->second;
    } else {
        const auto reservations = store_->remoteReservations();
        const auto reserved = reservations.find(address);
        const std::uint16_t port = reserved == reservations.end() ? 0 : reserved->second;
        bridge = std::make_shared<DirectSSHBridge>(*lan_, port, destination, true, admission_, false,
                                                   options_.bridgeOptions);
        reservedBridges_[address] = bridge;
        rememberDoorPort(address, bridge);
    }
    bridge->setHandoff(DirectSSHTransport::handoff(remoteTransport_));
    const Uuid authorization = Uuid::random();
    bridge->authorize(authorization, destination);
    std::shared_ptr<host_store::DirectRemoteNetworkMonitoring> monitor;
    // Whatever fails from here on, the door is left without this authorization and the watch stopped.
    const OnFailure revoke([&] { abandonOutsideSwitchOn(authorization, bridge, monitor); });

    monitor = options_.networkMonitorFactory();
    std::weak_ptr<DirectSSHBridge> weakBridge = bridge;
    std::weak_ptr<Alive> weak = alive_;
    MainLoop* loop = &loop_;
    auto changed = [weakBridge, authorization, weak, loop, self = this] {
        // Cut every outside connection before the loop gets to it.
        if (auto door = weakBridge.lock()) door->revokeAuthorization(authorization);
        loop->post([weak, self, authorization] {
            if (weak.lock() && self->remoteAuthorization_ == authorization) self->followNetworkChange(true);
        });
    };
    // Outside access is on from here: the door admits nobody until a mapping or a punch lets it.
    remoteBridge_ = bridge;
    remoteAuthorization_ = authorization;
    networkMonitor_ = monitor;

    // The watch may take a while (it may have to resolve the gateway): its outcome comes back to the
    // loop. One that is known before startAsync returns is taken at once, as a plain call would.
    struct Outcome {
        std::mutex mutex;
        bool returned = false;
        std::optional<std::exception_ptr> early;
    };
    auto outcome = std::make_shared<Outcome>();
    monitor->startAsync(*lan_, changed, [outcome, weak, loop, self = this, authorization, bridge, monitor,
                                         automatic](std::exception_ptr error) {
        {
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
                const OnFailure undo([&] { self->abandonOutsideSwitchOn(authorization, bridge, monitor); });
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
        publish(mappingStatus_, AutomaticSetupSnapshot::held());
        return;
    }
    if (*early) std::rethrow_exception(*early);
    finishOutsideSwitchOn(authorization, bridge, monitor, automatic);
}

void DirectHostService::rememberDoorPort(const std::string& address, const std::shared_ptr<DirectSSHBridge>& bridge) {
    std::weak_ptr<Alive> weak = alive_;
    // Flushed off the loop, in order with the host's other file work; the door is used meanwhile.
    work_->runInOrder("host-files", [store = store_, address, port = bridge->port(), bridge, weak,
                                     self = this]() -> std::function<void()> {
        try {
            store->rememberRemoteReservation(address, port);
            return nullptr;
        } catch (const std::exception& error) {
            // A port that cannot be kept for this address must not be mapped: the door goes, and
            // outside access through it ends with the error shown.
            return [weak, self, address, bridge, text = describe(error)] {
                if (!weak.lock()) return;
                if (const auto found = self->reservedBridges_.find(address);
                    found != self->reservedBridges_.end() && found->second == bridge) {
                    self->reservedBridges_.erase(found);
                }
                if (self->remoteBridge_ == bridge) {
                    self->outsideRetry_.cancel();
                    self->outsideRetryDelay_.reset();
                    self->endOutsidePeriod();
                    self->publish(self->routerMappingHeld_, false);
                }
                bridge->stop();
                self->publish(self->message_, std::optional<std::string>(text));
            };
        }
    });
}

void DirectHostService::abandonOutsideSwitchOn(const Uuid& authorization, const std::shared_ptr<DirectSSHBridge>& bridge,
                                               const std::shared_ptr<host_store::DirectRemoteNetworkMonitoring>& monitor) {
    try {
        if (remoteAuthorization_ == authorization) {
            endOutsidePeriod();
            publish(routerMappingHeld_, false);
        } else {
            bridge->revokeAuthorization(authorization);
            if (monitor) monitor->stop();
        }
    } catch (const std::exception&) {
        // The door and the watch stop on their own queues; nothing more can be undone here.
    }
}

void DirectHostService::finishOutsideSwitchOn(const Uuid& authorization, const std::shared_ptr<DirectSSHBridge>& bridge,
                                              const std::shared_ptr<host_store::DirectRemoteNetworkMonitoring>& monitor,
                                              bool automatic) {
    if (!lan_ || !store_) throw PairingError::unavailable();
    const std::optional<std::string> fingerprint = monitor->networkFingerprint();
    const RouterNetworks networks(directory_);
    if (automatic) {
        const auto approvedNetworks = networks.read();
        const bool known = fingerprint && std::find(approvedNetworks.begin(), approvedNetworks.end(), *fingerprint) !=
                                              approvedNetworks.end();
        if (!known) {
            publish(mappingStatus_, AutomaticSetupSnapshot::held());
            publish(routerMappingHeld_, true);
            startPunchResponder(bridge);
            outsideSwitchedOn();
            return;
        }
    } else if (fingerprint) {
        // Flushed to disk off the loop, after any earlier file work of the host.
        work_->runInOrder("host-files", [networks, fingerprint = *fingerprint]() -> std::function<void()> {
            networks.remember(fingerprint);
            return nullptr;
        });
    }
    publish(routerMappingHeld_, false);

    const std::uint16_t port = bridge->port();
    if (port < 1024) throw RouterMappingError(RouterMappingFailure::unsupported);
    const RouterMappingRequest request(RouterMappingTransport::tcp, port, lan_->interfaceIndex);
    std::weak_ptr<host_store::DirectRemoteNetworkMonitoring> weakMonitor = monitor;
    std::weak_ptr<DirectSSHBridge> weakBridge = bridge;
    auto onChange = [weakMonitor, weakBridge, authorization](const AutomaticSetupSnapshot& snapshot) {
        bool valid = false;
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
    mapping_ = options_.mappingControllerFactory(request, store_->state().externalPort, std::move(onChange));
    mapping_->start();
    publish(mappingStatus_, mapping_->snapshot());
    startPunchResponder(bridge);
    outsideSwitchedOn();
}

void DirectHostService::outsideSwitchedOn() {
    outsideRetry_.cancel();
    // The failure shown since the last attempt is over.
    if (outsideRetryDelay_ && outsideRetried_) publish(message_, std::optional<std::string>());
    outsideRetryDelay_.reset();
}

void DirectHostService::outsideSwitchOnFailed(const std::exception& error) {
    fail(error);
    if (!outsideRetryDelay_) return;
    const double retryDelay = *outsideRetryDelay_;
    outsideRetryDelay_.reset();
    std::weak_ptr<Alive> weak = alive_;
    outsideRetry_ = scheduler_.after(retryDelay, [weak, this, retryDelay] {
        if (!weak.lock() || !sharing_.get() || remoteAuthorization_) return;
        switchOutsideOn(std::min(2 * retryDelay, kMaximumRejoinDelay), true);
    });
}

bool DirectHostService::hasKnownRouterNetworks() const { return !RouterNetworks(directory_).read().empty(); }

bool DirectHostService::punchAvailable() const {
    return sharing_.get() && remoteAuthorization_.has_value() && punchResponder_ != nullptr;
}

std::vector<Uuid> DirectHostService::punchDeviceIDs() const {
    std::vector<Uuid> ids;
    if (!state_.get()) return ids;
    for (const auto& device : state_.get()->devices) {
        if (device.access != DirectDeviceAccess::paused) ids.push_back(device.id);
    }
    return ids;
}

void DirectHostService::stopPunchResponder() {
    if (punchResponder_) {
        punchResponder_->stop();
        punchResponder_.reset();
    }
}

void DirectHostService::startPunchResponder(const std::shared_ptr<DirectSSHBridge>& bridge) {
    stopPunchResponder();
    if (!options_.punchResponderFactory || !store_) return;
    std::weak_ptr<DirectSSHBridge> weakBridge = bridge;
    // A connection punched after this outside period ended closes here, with its descriptor.
    PunchAccept accept = [weakBridge](fs::UniqueFd connection, std::string sourceHost) {
        if (auto door = weakBridge.lock()) door->acceptPunched(std::move(connection), std::move(sourceHost));
    };
    std::weak_ptr<Alive> weak = alive_;
    work_->run("host-identity", [factory = options_.punchResponderFactory, directory = store_->directory(), accept,
                                 weakBridge, weak, self = this]() -> std::function<void()> {
        std::shared_ptr<DirectPunchResponding> responder;
        try {
            responder = factory(directory, accept);
        } catch (const std::exception&) {
            return nullptr;  // no responder: punch requests are refused until outside access comes on again
        }
        if (!responder) return nullptr;
        return [responder, weakBridge, weak, self] {
            const auto door = weakBridge.lock();
            const bool current = weak.lock() && door && self->remoteBridge_ == door && self->remoteAuthorization_ &&
                                 !self->punchResponder_;
            if (current) {
                self->punchResponder_ = responder;
            } else {
                responder->stop();
            }
        };
    });
}

void DirectHostService::answerPunchRequest(const signed_records::DirectPunchRequest& request, double now,
                                           PunchAnswer completion) {
    try {
        if (!punchAvailable() || !store_) throw PairingError::unavailable();
        if (!state_.get()) throw PairingError::unavailable();
        // Ids are kept until their request expires, so none can be replayed while it is still valid.
        std::erase_if(handledPunchRequests_, [now](const auto& entry) { return entry.second <= now; });
        const bool seen = std::any_of(handledPunchRequests_.begin(), handledPunchRequests_.end(),
                                      [&](const auto& entry) { return entry.first == request.requestID; });
        if (seen) throw PairingError::invalid();
        const auto* device = state_.get()->device(request.deviceID);
        if (device == nullptr || device->access == DirectDeviceAccess::paused) throw PairingError::invalid();
        request.validate(state_.get()->macID, device->publicKey, now);
        if (handledPunchRequests_.size() >= kMaximumHandledPunchRequests) throw PairingError::unavailable();
        handledPunchRequests_.emplace_back(request.requestID, request.expiresAt);
    } catch (const std::exception&) {
        completion(std::nullopt, std::current_exception());
        return;
    }
    const std::uint64_t ticket = ++lastPunchTicket_;
    pendingAnswers_.emplace(ticket, std::move(completion));
    std::weak_ptr<Alive> weak = alive_;
    // Each request is prepared on its own: one slow STUN answer holds up no other punch.
    work_->run("host-stun", [responder = punchResponder_, request, weak, self = this, ticket]() -> std::function<void()> {
        // Should nobody take it, the prepared socket closes with it.
        auto prepared = std::make_shared<PunchPrepared>();
        std::exception_ptr error;
        try {
            *prepared = responder->prepare();
        } catch (...) {
            error = std::current_exception();
        }
        return [responder, request, weak, self, prepared, error, ticket] {
            if (!weak.lock()) return;  // answered by the host's end
            const auto found = self->pendingAnswers_.find(ticket);
            if (found == self->pendingAnswers_.end()) return;
            const PunchAnswer completion = std::move(found->second);
            self->pendingAnswers_.erase(found);
            if (error) {
                completion(std::nullopt, error);
                return;
            }
            self->finishPunchAnswer(responder, request, std::move(*prepared), completion);
        };
    });
}

void DirectHostService::finishPunchAnswer(const std::shared_ptr<DirectPunchResponding>& responder,
                                          const signed_records::DirectPunchRequest& request, PunchPrepared prepared,
                                          const PunchAnswer& completion) {
    std::optional<signed_records::DirectPunchOffer> offer;
    try {
        if (punchResponder_ != responder || !store_) throw PairingError::unavailable();
        // Signed with the time of signing: the preparation may have taken a while.
        offer = store_->punchOffer(request, prepared.host, prepared.port, responder->certificateSHA256(),
                                   clock_.wallSinceReference());
        responder->punch(std::move(prepared), request);
    } catch (const std::exception&) {
        // A socket not handed to the responder closes here with `prepared`.
        completion(std::nullopt, std::current_exception());
        return;
    }
    completion(std::move(offer), nullptr);
}

}  // namespace tovrelin::host_service
