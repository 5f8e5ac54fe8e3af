#include "app/direct_host_adapter.h"

#include "app/punch_bridge.h"
#include "base/log.h"
#include "host_service/direct_host_service.h"

namespace tovrelin::app {

DirectHostAdapter::DirectHostAdapter(MainLoop& loop, std::string directory)
    : service_(std::make_unique<host_service::DirectHostService>(std::move(directory), loop,
                                                                 [] {
                                                                     host_service::DirectHostServiceOptions options;
                                                                     options.punchResponderFactory =
                                                                         systemPunchResponder();
                                                                     return options;
                                                                 }())),
      notice_(loop, [this] { return forward(); }) {
    auto& s = *service_;
    auto watch = [this](auto& field) {
        fields_.push_back(field.subscribe([this](const auto&) { notice_.changed(); }));
    };
    watch(s.sharing());
    watch(s.state());
    watch(s.mappingStatus());
    watch(s.invitation());
    watch(s.pending());
    watch(s.approved());
    watch(s.lastPairedDeviceID());
    watch(s.message());
    watch(s.networkChangeBlocked());
    watch(s.rejoining());
    watch(s.routerMappingHeld());
    watch(s.lastExternalAccess());
}

DirectHostAdapter::~DirectHostAdapter() {
    fields_.clear();
    service_.reset();
}

bool DirectHostAdapter::forward() {
    // A field set again to what it held (the periodic passes do that) is no change for the views:
    // each notice makes every open window redraw.
    HostSnapshot current = snapshot();
    if (forwarded_ && *forwarded_ == current) return false;
    // The views show a sentence for an error kind; the log keeps the kind itself.
    if (current.message && (!forwarded_ || forwarded_->message != current.message)) {
        Logger("dev.tovrelin.app", "host").error("host status: " + *current.message);
    }
    forwarded_ = std::move(current);
    return true;
}

HostSnapshot DirectHostAdapter::snapshot() const {
    auto& s = *service_;
    HostSnapshot snapshot;
    snapshot.sharing = s.sharing().get();
    snapshot.starting = s.starting();
    snapshot.state = s.state().get();
    snapshot.message = s.message().get();
    snapshot.rejoining = s.rejoining().get();
    snapshot.networkChangeBlocked = s.networkChangeBlocked().get();
    snapshot.routerMappingHeld = s.routerMappingHeld().get();
    const auto& mapping = s.mappingStatus().get();
    snapshot.mapping.enabled = mapping.enabled;
    snapshot.mapping.state = static_cast<RouterMappingState>(static_cast<int>(mapping.state));
    snapshot.punchAvailable = s.punchAvailable();
    snapshot.invitation = s.invitation().get();
    snapshot.pending = s.pending().get();
    snapshot.approved = s.approved().get();
    snapshot.lastPairedDeviceID = s.lastPairedDeviceID().get();
    for (const auto& [device, login] : s.lastExternalAccess().get()) {
        snapshot.lastExternalAccess[device] = ExternalAccessRecord{login.date, login.sourceAddress};
    }
    return snapshot;
}

Subscription DirectHostAdapter::observe(std::function<void()> changed) { return notice_.observe(std::move(changed)); }

void DirectHostAdapter::prepare() { service_->prepare(); }
void DirectHostAdapter::prepareAsync(std::function<void()> opened) { service_->prepareAsync(std::move(opened)); }
void DirectHostAdapter::start(const pairing::DirectPairingLAN& lan) { service_->start(lan); }
void DirectHostAdapter::startAsync(const pairing::DirectPairingLAN& lan, std::function<void(std::exception_ptr)> done) {
    service_->startAsync(lan, std::move(done));
    notice_.changed();  // the switch shows the start under way
}
void DirectHostAdapter::stop() { service_->stop(); }
void DirectHostAdapter::restore(bool remote) { service_->restore(remote); }
void DirectHostAdapter::setRemoteAccess(bool on, bool automatic) { service_->setRemoteAccess(on, automatic); }
bool DirectHostAdapter::hasKnownRouterNetworks() const { return service_->hasKnownRouterNetworks(); }
void DirectHostAdapter::setWebPreviewPorts(const std::vector<std::uint16_t>& ports) {
    service_->setWebPreviewPorts(ports);
}
void DirectHostAdapter::refreshScreenTokens() { service_->refreshScreenTokens(); }
void DirectHostAdapter::beginPairing() { service_->beginPairing(); }
void DirectHostAdapter::approve(const Uuid& requestID, pairing::DirectDeviceAccess access) {
    service_->approve(requestID, access);
}
void DirectHostAdapter::cancelPairing() { service_->cancelPairing(); }
void DirectHostAdapter::setAccess(pairing::DirectDeviceAccess access, const Uuid& device) {
    service_->setAccess(access, device);
}
void DirectHostAdapter::setRemoteShell(bool on, const Uuid& device) { service_->setRemoteShell(on, device); }
void DirectHostAdapter::revoke(const Uuid& device) { service_->revoke(device); }

void DirectHostAdapter::setInvalidateScreenAccess(std::function<void()> hook) {
    service_->invalidateScreenAccess = std::move(hook);
}
void DirectHostAdapter::setScreenEndpointProvider(decltype(Hooks::screenEndpointProvider) hook) {
    service_->screenEndpointProvider = std::move(hook);
}
void DirectHostAdapter::setExternalAccessNotice(decltype(Hooks::externalAccessNotice) hook) {
    service_->externalAccessNotice = [hook = std::move(hook)](const ssh_access::DirectSSHAuthentication& login) {
        if (hook) hook(ExternalLogin{login.sessionID, login.deviceID, login.sourceAddress});
    };
}
void DirectHostAdapter::setScreenPortProvider(decltype(Hooks::screenPortProvider) hook) {
    service_->screenPortProvider = std::move(hook);
}
void DirectHostAdapter::setCurrentLAN(decltype(Hooks::currentLAN) hook) { service_->currentLAN = std::move(hook); }

}  // namespace tovrelin::app
