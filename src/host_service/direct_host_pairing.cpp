// The pairing driver: invitations, the requests devices send and the user's approval.

#include "host_service/direct_host_pairing.h"

#include <unistd.h>

#include <algorithm>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/main_loop.h"
#include "host_service/direct_host_service_impl.h"
#include "pairing/connection_profile.h"
#include "pairing/mac_registration.h"
#include "pairing/pairing_session.h"
#include "pairing/transport/pairing_error.h"
#include "pairing/transport/pairing_identity.h"
#include "pairing/transport/pairing_server.h"
#include "pairing/transport/pairing_validation.h"
#include "pairing/transport/unicode_text.h"

namespace tovrelin::host_service {

using pairing::DirectDeviceAccess;
using pairing::DirectPairingReply;
using pairing::DirectPairingRequest;
using pairing::transport::PairingError;
using pairing::transport::PairingErrorCase;
using Alive = DirectHostService::Impl::Alive;

namespace {

std::string systemComputerName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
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

}  // namespace

DirectHostPairing::DirectHostPairing(DirectHostService::Impl& host) : host_(host) {}

DirectHostPairing::~DirectHostPairing() {
    if (pairingServer_) pairingServer_->stop();
}

void DirectHostPairing::maintain() {
    if (session_) {
        if (session_->terminal() || host_.clock_.uptime() >= session_->deadline()) {
            cancelPairing();
        } else if (session_->invitation().expiresAt <= host_.clock_.wallSinceReference()) {
            cancelPairing();
        }
    }
}

std::string DirectHostPairing::displayName() const {
    std::string name = host_.options_.computerName ? host_.options_.computerName() : systemComputerName();
    name = prefixCodePoints(name, 48);
    std::string trimmed(pairing::transport::trimWhitespaceAndNewlines(name));
    return trimmed.empty() ? "Mac" : trimmed;
}

std::string DirectHostPairing::endpointIdentity() const {
    const AutomaticSetupSnapshot& mapping = host_.outside_.mappingStatus().get();
    std::string address;
    if (mapping.externalAddress) {
        address = *mapping.externalAddress;
    } else if (host_.localAddress_.get()) {
        address = *host_.localAddress_.get();
    }
    std::uint16_t port = 0;
    if (mapping.externalPort) {
        port = *mapping.externalPort;
    } else if (host_.bridge_) {
        port = host_.bridge_->port();
    }
    return address + ":" + std::to_string(port);
}

void DirectHostPairing::beginPairing() {
    if (!host_.sharing_.get() || !host_.store_ || !host_.lan_) throw PairingError::unavailable();
    cancelPairing();
    host_.publish(lastPairedDeviceID_, std::optional<Uuid>());
    const auto identity = pairing::transport::PairingIdentity::make();

    const std::uint32_t network = host_.lan_->network;
    const std::uint32_t mask = host_.lan_->mask;
    auto accepts = [network, mask](const std::string& host) {
        const auto address = pairing::transport::PairingValidation::ipv4(host);
        if (!address || !pairing::transport::PairingValidation::isPrivateIPv4(*address)) return false;
        if ((*address & mask) != network) return false;
        return *address != network && *address != (network | ~mask);
    };
    std::weak_ptr<Alive> weak = host_.alive_;
    MainLoop* loop = &host_.loop_;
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
    pairingServer_ =
        std::make_unique<pairing::transport::PairingServer>(identity, host_.lan_->address, accepts, handler);

    const auto& registry = host_.store_->state();
    auto invitation = pairing::DirectPairingInvitation::make(
        registry.macID, displayName(), host_.loginName(), registry.hostPublicKey, host_.lan_->address,
        pairingServer_->port(), identity.certificateSHA256, base64Encode(crypto::randomBytes(32)),
        host_.clock_.wallSinceReference() + DirectHostService::kInvitationLifetime);
    try {
        session_ = std::make_unique<pairing::DirectPairingSession>(invitation, host_.clock_.uptime(), host_.clock_);
    } catch (...) {
        cancelPairing();
        throw;
    }
    invitedEndpoint_ = endpointIdentity();
    host_.publish(invitation_, std::optional<pairing::DirectPairingInvitation>(std::move(invitation)));
    host_.publish(host_.message_, std::optional<std::string>());
}

DirectPairingReply DirectHostPairing::handle(const DirectPairingRequest& request) {
    if (!host_.sharing_.get() || !session_ || !invitedEndpoint_ || *invitedEndpoint_ != endpointIdentity()) {
        return DirectPairingReply::failed(PairingErrorCase::expired);
    }
    DirectPairingReply reply = session_->handle(request, host_.clock_.uptime());
    if (request.action == DirectPairingRequest::Action::acknowledge &&
        reply.state == DirectPairingReply::State::finished) {
        host_.publish(lastPairedDeviceID_, approvedDeviceID_);
    }
    host_.publish(pending_, session_->pending());
    host_.publish(approved_, session_->approved());
    return reply;
}

void DirectHostPairing::approve(const Uuid& requestID, DirectDeviceAccess access) {
    try {
        if (!host_.sharing_.get() || !session_ || !host_.store_ || !host_.lan_ || !host_.bridge_ ||
            !invitedEndpoint_ || *invitedEndpoint_ != endpointIdentity()) {
            throw PairingError::expired();
        }
        const DirectPairingRequest request = session_->pending(requestID, host_.clock_.uptime());
        const host_store::DirectRegisteredDevice device = host_.store_->approve(request, access);
        host_.publish(host_.state_, std::optional<host_store::DirectHostState>(host_.store_->state()));

        // A router address with a LAN port (or the reverse) reaches nothing: take the mapping's
        // pair only when it has both halves.
        const AutomaticSetupSnapshot& mapping = host_.outside_.mappingStatus().get();
        std::string host = host_.lan_->address;
        std::uint16_t port = host_.bridge_->port();
        if (mapping.externalAddress && mapping.externalPort) {
            host = *mapping.externalAddress;
            port = *mapping.externalPort;
        }
        const auto& registry = host_.store_->state();
        auto profile = pairing::DirectMacProfile::make(registry.macID, host, port, host_.loginName(),
                                                      registry.hostPublicKey, request.publicKey);
        auto registration =
            pairing::DirectMacRegistration::make(session_->invitation().name, device.id, std::move(profile),
                                                 host_.lan_->address, host_.bridge_->port(), device.access);
        // The device hears that it was approved only once its key is in the transports' files.
        host_.logins_.replaceDevicePolicies([this, round = pairingRound_, requestID,
                                             registration = std::move(registration),
                                             deviceID = device.id]() mutable {
            if (!session_ || pairingRound_ != round) return;  // the pairing was cancelled meanwhile
            session_->approve(requestID, std::move(registration), host_.clock_.uptime());
            host_.publish(pending_, std::optional<DirectPairingRequest>());
            host_.publish(approved_, true);
            approvedDeviceID_ = deviceID;
        });
    } catch (const std::exception& error) {
        host_.stop();
        host_.fail(error);
        throw;
    }
}

void DirectHostPairing::cancelPairing() {
    ++pairingRound_;
    if (session_) {
        session_->cancel();
        session_.reset();
    }
    if (pairingServer_) {
        pairingServer_->stop();
        pairingServer_.reset();
    }
    host_.publish(invitation_, std::optional<pairing::DirectPairingInvitation>());
    host_.publish(pending_, std::optional<DirectPairingRequest>());
    host_.publish(approved_, false);
    invitedEndpoint_.reset();
    approvedDeviceID_.reset();
}

}  // namespace tovrelin::host_service
