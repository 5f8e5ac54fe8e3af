// The pairing driver: invitations, the requests devices send and the user's approval.

#include "host_service/direct_host_pairing.h"

#include <unistd.h>

#include <algorithm>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/main_loop.h"
#include "host_store/host_store.h"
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

namespace {

std::string systemComputerName() {
    char name[256] = {};
    // One byte less than the buffer is offered, so the last zero stays and even a cut name is
    // terminated. A failure gives an empty name, which displayName() replaces.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

// The first `count` code points of a UTF-8 text (host names are plain ASCII in practice).
std::string prefixCodePoints(std::string_view text, std::size_t count) {
    // Steps from lead byte to lead byte, so a character is not cut in half. With count 2, "né1"
    // (bytes 6E C3 A9 31) moves the index from 0 to 1 to 3 and gives "né".
    std::size_t index = 0;
    std::size_t taken = 0;
    while (index < text.size() && taken < count) {
        const auto lead = static_cast<unsigned char>(text[index]);
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // A sequence cut short at the end of the text would step past it; the index stops at the
        // size instead.
        index = std::min(text.size(), index + length);
        ++taken;
    }
    return std::string(text.substr(0, index));
}

}  // namespace

DirectHostPairing::DirectHostPairing(HostContext context, const OutsidePeriod& outside, DevicePolicies& policies)
    : context_(context), outside_(outside), policies_(policies) {}

DirectHostPairing::~DirectHostPairing() {
    // The session needs no cancelling here, but the server takes requests from outside and is
    // stopped before the members go.
    if (pairingServer_) pairingServer_->stop();
}

void DirectHostPairing::maintain() {
    if (session_) {
        // Two clocks limit a pairing: the session's deadline in uptime and the invitation's expiry
        // in wall time. Setting the wall clock back therefore does not lengthen it, and setting it
        // forward can end it early.
        if (session_->terminal() || context_.clock.uptime() >= session_->deadline()) {
            cancelPairing();
        } else if (session_->invitation().expiresAt <= context_.clock.wallSinceReference()) {
            cancelPairing();
        }
    }
}

std::string DirectHostPairing::displayName() const {
    std::string name = context_.options.computerName ? context_.options.computerName() : systemComputerName();
    // Cut first and trimmed afterwards, because a cut at 48 code points can leave a blank at the
    // end. A name of blanks only becomes "Mac".
    name = prefixCodePoints(name, 48);
    std::string trimmed(pairing::transport::trimWhitespaceAndNewlines(name));
    return trimmed.empty() ? "Mac" : trimmed;
}

std::string DirectHostPairing::endpointIdentity() const {
    // Address and port are chosen separately, each from the mapping if it has one and else from
    // the LAN. The text serves only to notice a change, so a mixed pair does no harm here;
    // approve() builds the endpoint a device gets by itself.
    const AutomaticSetupSnapshot& mapping = outside_.mapping();
    std::string address;
    if (mapping.externalAddress) {
        address = *mapping.externalAddress;
    } else if (const auto& lan = context_.host.lan()) {
        address = lan->address;
    }
    std::uint16_t port = 0;
    if (mapping.externalPort) {
        port = *mapping.externalPort;
    } else if (const auto& door = context_.host.lanDoor()) {
        port = door->port();
    }
    return address + ":" + std::to_string(port);
}

void DirectHostPairing::beginPairing() {
    HostSharing& sharing = context_.host;
    // Tested before the running pairing is cancelled, so a refused call leaves that one alone.
    if (!sharing.sharing() || !sharing.store() || !sharing.lan()) throw PairingError::unavailable();
    const pairing::DirectPairingLAN lan = *sharing.lan();
    cancelPairing();
    // Cleared here and not in cancelPairing(), so the last paired device stays shown after its
    // pairing ends, until a new one begins.
    context_.changes.publish(lastPairedDeviceID_, std::optional<Uuid>());
    const auto identity = pairing::transport::PairingIdentity::make();

    const std::uint32_t network = lan.network;
    const std::uint32_t mask = lan.mask;
    auto accepts = [network, mask](const std::string& host) {
        const auto address = pairing::transport::PairingValidation::ipv4(host);
        if (!address || !pairing::transport::PairingValidation::isPrivateIPv4(*address)) return false;
        if ((*address & mask) != network) return false;
        return *address != network && *address != (network | ~mask);
    };
    std::weak_ptr<void> weak = sharing.life();
    MainLoop* loop = &context_.loop;
    auto handler = [weak, loop, self = this](Bytes body, pairing::transport::PairingServer::Reply reply) {
        // Requests are handled on the loop, where the session lives. Each way through answers
        // `reply` once, with nothing if the host is gone, the body cannot be read or the answer
        // cannot be written.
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
    // Made before the invitation, which has to name the server's port and its certificate's hash.
    pairingServer_ = std::make_unique<pairing::transport::PairingServer>(identity, lan.address, accepts, handler);

    const auto& registry = sharing.store()->state();
    auto invitation = pairing::DirectPairingInvitation::make(
        registry.macID, displayName(), sharing.loginName(), registry.hostPublicKey, lan.address, pairingServer_->port(),
        identity.certificateSHA256, base64Encode(crypto::randomBytes(32)),
        context_.clock.wallSinceReference() + DirectHostTerms::kInvitationLifetime);
    try {
        session_ = std::make_unique<pairing::DirectPairingSession>(invitation, context_.clock.uptime(), context_.clock);
    } catch (...) {
        // The server is already running at this point; cancelPairing() stops it, so none is left
        // without a session.
        cancelPairing();
        throw;
    }
    // handle() and approve() compare this with the current identity and treat the pairing as
    // expired once the two differ.
    invitedEndpoint_ = endpointIdentity();
    context_.changes.publish(invitation_, std::optional<pairing::DirectPairingInvitation>(std::move(invitation)));
    sharing.showMessage(std::nullopt);
}

DirectPairingReply DirectHostPairing::handle(const DirectPairingRequest& request) {
    if (!context_.host.sharing() || !session_ || !invitedEndpoint_ || *invitedEndpoint_ != endpointIdentity()) {
        return DirectPairingReply::failed(PairingErrorCase::expired);
    }
    DirectPairingReply reply = session_->handle(request, context_.clock.uptime());
    // The device is shown as paired only when it has acknowledged and the session has finished,
    // not at the user's approval. approvedDeviceID_ was set by approve().
    if (request.action == DirectPairingRequest::Action::acknowledge &&
        reply.state == DirectPairingReply::State::finished) {
        context_.changes.publish(lastPairedDeviceID_, approvedDeviceID_);
    }
    // Published after each request, since any of them may have changed what waits for the user.
    context_.changes.publish(pending_, session_->pending());
    context_.changes.publish(approved_, session_->approved());
    return reply;
}

void DirectHostPairing::approve(const Uuid& requestID, DirectDeviceAccess access) {
    HostSharing& sharing = context_.host;
    try {
        if (!sharing.sharing() || !session_ || !sharing.store() || !sharing.lan() || !sharing.lanDoor() ||
            !invitedEndpoint_ || *invitedEndpoint_ != endpointIdentity()) {
            throw PairingError::expired();
        }
        const auto& store = sharing.store();
        const pairing::DirectPairingLAN lan = *sharing.lan();
        const std::uint16_t lanPort = sharing.lanDoor()->port();
        // The request comes from the session by its id, so the key stored is the one the device
        // sent.
        const DirectPairingRequest request = session_->pending(requestID, context_.clock.uptime());
        // The store comes first, then the transports' lists, then the session: the device ID made
        // here goes into the registration, and the lists are replaced with the new device already
        // stored.
        const host_store::DirectRegisteredDevice device = store->approve(request, access);
        sharing.storeChanged();

        // A router address with a LAN port (or the reverse) reaches nothing: take the mapping's
        // pair only when it has both halves.
        const AutomaticSetupSnapshot& mapping = outside_.mapping();
        std::string host = lan.address;
        std::uint16_t port = lanPort;
        if (mapping.externalAddress && mapping.externalPort) {
            host = *mapping.externalAddress;
            port = *mapping.externalPort;
        }
        const auto& registry = store->state();
        auto profile = pairing::DirectMacProfile::make(registry.macID, host, port, sharing.loginName(),
                                                       registry.hostPublicKey, request.publicKey);
        auto registration = pairing::DirectMacRegistration::make(
            session_->invitation().name, device.id, std::move(profile), lan.address, lanPort, device.access);
        // The device hears that it was approved only once its key is in the transports' files.
        policies_.replaceDevicePolicies([this, round = pairingRound_, requestID, registration = std::move(registration),
                                         deviceID = device.id]() mutable {
            // Testing session_ alone would not do: if the user starts anew while the files are
            // written, there is a session again, but cancelPairing() has raised the round, say
            // from 3 to 4, and the old approval must not reach it.
            if (!session_ || pairingRound_ != round) return;  // the pairing was cancelled meanwhile
            session_->approve(requestID, std::move(registration), context_.clock.uptime());
            context_.changes.publish(pending_, std::optional<DirectPairingRequest>());
            context_.changes.publish(approved_, true);
            // Kept for handle(), which publishes it when the device acknowledges.
            approvedDeviceID_ = deviceID;
        });
    } catch (const std::exception& error) {
        // Any failure up to here, an expired pairing included, stops sharing before it is shown
        // and passed on. By then the store may already hold a device that the transports' lists do
        // not.
        sharing.stop();
        sharing.fail(error);
        throw;
    }
}

void DirectHostPairing::cancelPairing() {
    // Raised even when no session is open, so approvals still waiting for their file writes become
    // out of date in any case.
    ++pairingRound_;
    if (session_) {
        // Cancelled before it is released, and the server stopped after it. Both may be absent, so
        // this can be called at any time, as beginPairing() does before each new invitation.
        session_->cancel();
        session_.reset();
    }
    if (pairingServer_) {
        pairingServer_->stop();
        pairingServer_.reset();
    }
    context_.changes.publish(invitation_, std::optional<pairing::DirectPairingInvitation>());
    context_.changes.publish(pending_, std::optional<DirectPairingRequest>());
    context_.changes.publish(approved_, false);
    // Without an invited endpoint, handle() answers `expired` and approve() refuses until the next
    // beginPairing().
    invitedEndpoint_.reset();
    approvedDeviceID_.reset();
}

}  // namespace tovrelin::host_service
