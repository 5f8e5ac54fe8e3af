#include "app/stand_in_services.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>

#include "base/base64.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "direct/direct_host_store.h"
#include "direct/mac_registration.h"
#include "direct/pairing_session.h"
#include "language/text_lookup.h"
#include "pairing_transport/pairing_error.h"
#include "pairing_transport/pairing_identity.h"
#include "pairing_transport/pairing_server.h"

namespace tovrelin::app {

using pairing_transport::PairingError;

namespace {

std::string machineName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || !*name) return "Linux";
    std::string text = name;
    if (text.size() > 48) text.resize(48);
    return text;
}

std::string userName() {
    if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_name) return entry->pw_name;
    return "user";
}

}  // namespace

struct StandInHostService::Impl {
    MainLoop& loop;
    std::string directory;
    Published<int> revision{0};
    std::unique_ptr<direct::DirectHostStore> store;
    HostSnapshot state;
    std::optional<direct::DirectPairingLAN> lan;
    std::optional<pairing_transport::PairingIdentity> identity;
    std::unique_ptr<pairing_transport::PairingServer> server;
    std::optional<direct::DirectPairingSession> session;
    std::optional<Uuid> approvedDevice;
    PeriodicTask maintenance;
    DelayedCall rejoin;
    std::chrono::milliseconds rejoinDelay{1000};
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    Logger log{"dev.tovrelin.direct", "pairing"};

    Impl(MainLoop& l, std::string d) : loop(l), directory(std::move(d)) {}

    void changed() { revision = revision.get() + 1; }

    void syncFromSession() {
        const double uptime = Clock::system().uptime();
        if (session && session->active(uptime) && !session->approved()) {
            state.pending = session->pending();
        } else {
            state.pending.reset();
        }
        state.approved = session && session->approved();
    }
};

StandInHostService::StandInHostService(MainLoop& loop, std::string directory)
    : impl_(std::make_unique<Impl>(loop, std::move(directory))) {}

StandInHostService::~StandInHostService() {
    impl_->maintenance.cancel();
    impl_->rejoin.cancel();
    if (impl_->server) impl_->server->stop();
}

HostSnapshot StandInHostService::snapshot() const { return impl_->state; }

Subscription StandInHostService::observe(std::function<void()> changed) {
    return impl_->revision.subscribe([changed = std::move(changed)](int) { changed(); });
}

void StandInHostService::prepare() {
    if (impl_->store) return;
    impl_->store = std::make_unique<direct::DirectHostStore>(impl_->directory);
    impl_->state.state = impl_->store->state();
    impl_->changed();
}

void StandInHostService::start(const direct::DirectPairingLAN& lan) {
    if (impl_->state.sharing) return;
    try {
        prepare();
    } catch (const std::exception& e) {
        impl_->state.message = e.what();
        impl_->changed();
        throw;
    }
    impl_->lan = lan;
    impl_->state.sharing = true;
    impl_->state.message.reset();
    std::weak_ptr<bool> alive = impl_->alive;
    impl_->maintenance = PeriodicTask(impl_->loop.context(), std::chrono::seconds(1), [this, alive] {
        if (!alive.lock()) return;
        auto& session = impl_->session;
        if (!session) return;
        const double now = Clock::system().wallSinceReference();
        if (session->terminal() || !session->active(Clock::system().uptime()) || session->invitation().expiresAt <= now) {
            cancelPairing();
        }
    });
    impl_->changed();
}

void StandInHostService::stop() {
    impl_->rejoin.cancel();
    impl_->state.rejoining = false;
    cancelPairing();
    impl_->maintenance.cancel();
    impl_->lan.reset();
    impl_->state.sharing = false;
    impl_->state.mapping = {};
    impl_->changed();
}

void StandInHostService::restore(bool) {
    if (impl_->state.sharing || impl_->state.rejoining) return;
    stop();
    if (!hooks_.currentLAN) {
        impl_->state.networkChangeBlocked = true;
        impl_->changed();
        return;
    }
    impl_->state.rejoining = true;
    impl_->state.networkChangeBlocked = false;
    impl_->rejoinDelay = std::chrono::seconds(1);
    impl_->changed();
    std::weak_ptr<bool> alive = impl_->alive;
    std::function<void()> attempt;
    auto schedule = std::make_shared<std::function<void()>>();
    *schedule = [this, alive, schedule] {
        impl_->rejoin = DelayedCall(impl_->loop.context(), impl_->rejoinDelay, [this, alive, schedule] {
            if (!alive.lock()) return;
            try {
                start(hooks_.currentLAN());
                impl_->state.rejoining = false;
                impl_->changed();
            } catch (const std::exception&) {
                impl_->state.sharing = false;
                impl_->rejoinDelay = std::min(impl_->rejoinDelay * 2, std::chrono::milliseconds(10000));
                (*schedule)();
            }
        });
    };
    (*schedule)();
}

void StandInHostService::setRemoteAccess(bool on, bool) {
    if (!impl_->state.sharing || !impl_->store) throw PairingError::unavailable();
    if (on) throw Error("Access from outside the home is not available in this build.");
}

void StandInHostService::beginPairing() {
    if (!impl_->state.sharing || !impl_->store || !impl_->lan) throw PairingError::unavailable();
    cancelPairing();
    impl_->state.lastPairedDeviceID.reset();
    impl_->identity = pairing_transport::PairingIdentity::make();
    const direct::DirectPairingLAN lan = *impl_->lan;
    std::weak_ptr<bool> alive = impl_->alive;
    MainLoop& loop = impl_->loop;
    impl_->server = std::make_unique<pairing_transport::PairingServer>(
        *impl_->identity, lan.address, [lan](const std::string& host) { return lan.contains(host); },
        [this, alive, &loop](Bytes body, pairing_transport::PairingServer::Reply reply) {
            loop.post([this, alive, body = std::move(body), reply = std::move(reply)] {
                if (!alive.lock() || !impl_->session) return reply(std::nullopt);
                try {
                    const auto request = direct::DirectPairingRequest::fromJson(parseJson(body));
                    const auto answer = impl_->session->handle(request, Clock::system().uptime());
                    if (impl_->session->terminal() && impl_->approvedDevice) {
                        impl_->state.lastPairedDeviceID = impl_->approvedDevice;
                    }
                    impl_->syncFromSession();
                    impl_->changed();
                    reply(writeJsonBytes(answer.toJson()));
                } catch (const std::exception&) {
                    reply(std::nullopt);
                }
            });
        });
    const auto& registry = impl_->store->state();
    auto invitation = direct::DirectPairingInvitation::make(
        registry.macID, machineName(), userName(), registry.hostPublicKey, lan.address, impl_->server->port(),
        impl_->identity->certificateSHA256, base64Encode(crypto::randomBytes(32)),
        Clock::system().wallSinceReference() + direct::DirectPairingSession::kMaximumLifetime);
    try {
        impl_->session.emplace(invitation, Clock::system().uptime());
    } catch (...) {
        cancelPairing();
        throw;
    }
    impl_->state.invitation = invitation;
    impl_->state.message.reset();
    impl_->changed();
}

void StandInHostService::approve(const Uuid& requestID, direct::DirectDeviceAccess access) {
    try {
        if (!impl_->state.sharing || !impl_->session || !impl_->store || !impl_->lan) throw PairingError::expired();
        const double uptime = Clock::system().uptime();
        const auto request = impl_->session->pending(requestID, uptime);
        const auto device = impl_->store->approve(request, access);
        const auto& registry = impl_->store->state();
        const auto& invitation = impl_->session->invitation();
        const auto profile = direct::DirectMacProfile::make(registry.macID, impl_->lan->address, registry.localPort,
                                                            invitation.username, registry.hostPublicKey, request.publicKey);
        const auto registration = direct::DirectMacRegistration::make(invitation.name, device.id, profile,
                                                                      impl_->lan->address, registry.localPort, access);
        impl_->session->approve(requestID, registration, uptime);
        impl_->approvedDevice = device.id;
        impl_->state.state = registry;
        impl_->syncFromSession();
        impl_->changed();
    } catch (const std::exception& e) {
        stop();
        impl_->state.message = e.what();
        impl_->changed();
        throw;
    }
}

void StandInHostService::cancelPairing() {
    if (impl_->server) {
        impl_->server->stop();
        impl_->server.reset();
    }
    if (impl_->session) impl_->session->cancel();
    impl_->session.reset();
    impl_->identity.reset();
    impl_->approvedDevice.reset();
    const bool had = impl_->state.invitation || impl_->state.pending || impl_->state.approved;
    impl_->state.invitation.reset();
    impl_->state.pending.reset();
    impl_->state.approved = false;
    if (had) impl_->changed();
}

Subscription StandInScreenService::observe(std::function<void()> changed) {
    return state_.subscribe([changed = std::move(changed)](const ScreenSnapshot&) { changed(); });
}

void StandInScreenService::enable() {
    state_ = ScreenSnapshot{false, false, language::L("원격 화면 서비스를 시작하지 못했습니다.", language::AppLanguage::current())};
}

void StandInScreenService::stop() { state_ = ScreenSnapshot{false, false, std::nullopt}; }

}  // namespace tovrelin::app
