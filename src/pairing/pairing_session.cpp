/*
 * Holds one pairing on the Mac side and decides the answer to each device request. The first valid
 * join claims the session; the user's approval then attaches a registration, which is handed out
 * until the device acknowledges it, and that ends the session. Cancelling or running out of time
 * ends it as well. The device-side exchange at the end makes its own checks before it sends a
 * request.
 */
#include "pairing/pairing_session.h"

#include <algorithm>

#include "base/crypto.h"
#include "pairing/transport/pairing_error.h"
#include "pairing/transport/pairing_tls.h"

namespace tovrelin::pairing {

using namespace pairing::transport;

namespace {

// The token is the pairing's secret: compare it without leaking how much of it matched.
bool sameToken(const std::string& a, const std::string& b) { return crypto::constantTimeEqual(toBytes(a), toBytes(b)); }

}  // namespace

// The clock is kept by pointer and must outlive the session. One reading serves both validation
// and the remaining time: with 120 seconds left, the deadline is uptime + 120, unless
// kMaximumLifetime is smaller.
DirectPairingSession::DirectPairingSession(DirectPairingInvitation invitation, double uptime, const Clock& clock)
    : invitation_(std::move(invitation)), clock_(&clock) {
    const double now = clock.wallSinceReference();
    invitation_.validate(now);
    deadline_ = uptime + std::min(kMaximumLifetime, invitation_.expiresAt - now);
}

DirectPairingReply DirectPairingSession::handle(const DirectPairingRequest& request, double uptime) {
    using State = DirectPairingReply::State;
    using Action = DirectPairingRequest::Action;

    if (!active(uptime)) return DirectPairingReply::failed(PairingErrorCase::expired);
    // The wall clock is checked beside the uptime deadline. Setting it forward can end the pairing
    // early, while setting it back cannot stretch it past the deadline.
    if (!(invitation_.expiresAt > clock_->wallSinceReference()))
        return DirectPairingReply::failed(PairingErrorCase::expired);
    try {
        request.validate();
    } catch (const std::exception&) {
        return DirectPairingReply::failed(PairingErrorCase::invalid);
    }
    if (!sameToken(request.token, invitation_.token)) return DirectPairingReply::failed(PairingErrorCase::invalid);
    if (request.publicKey == invitation_.hostPublicKey) return DirectPairingReply::failed(PairingErrorCase::invalid);

    if (request_) {
        // The action is not compared, so the holder may poll or repeat its join, for instance
        // after a lost reply.
        if (request.requestID != request_->requestID || request.name != request_->name ||
            request.kind != request_->kind || request.publicKey != request_->publicKey) {
            return DirectPairingReply::failed(PairingErrorCase::occupied);
        }
    } else {
        // A poll or acknowledgement cannot claim a free session. This comes after the token check,
        // so a stranger without the token cannot occupy it.
        if (request.action != Action::join) return DirectPairingReply::failed(PairingErrorCase::invalid);
        request_ = request;
    }

    if (request.action == Action::acknowledge) {
        // Acknowledging before approval is refused but leaves the request held, so the pairing can
        // go on.
        if (!registration_) return DirectPairingReply::failed(PairingErrorCase::invalid);
        terminal_ = true;
        registration_.reset();
        return DirectPairingReply{State::finished, std::nullopt, std::nullopt};
    }
    // The registration stays in place, so a device that missed this reply gets it again on its
    // next poll.
    if (registration_) return DirectPairingReply{State::approved, registration_, std::nullopt};
    return DirectPairingReply{State::waiting, std::nullopt, std::nullopt};
}

std::optional<DirectPairingRequest> DirectPairingSession::pending() const {
    if (!active(clock_->uptime()) || registration_) return std::nullopt;
    return request_;
}

DirectPairingRequest DirectPairingSession::pending(const Uuid& requestID, double uptime) const {
    if (!active(uptime) || registration_ || !request_ || request_->requestID != requestID) {
        throw PairingError::expired();
    }
    return *request_;
}

void DirectPairingSession::approve(const Uuid& requestID, DirectMacRegistration registration, double uptime) {
    // Throws expired for a wrong id, an ended session or one already approved. Both this and the
    // validation come before the assignment, so a failed approval changes nothing.
    const DirectPairingRequest held = pending(requestID, uptime);
    registration.validate(invitation_, held.publicKey);
    registration_ = std::move(registration);
}

void DirectPairingSession::cancel() {
    terminal_ = true;
    request_.reset();
    registration_.reset();
}

namespace DirectPairingTLS {

DirectPairingReply exchange(const DirectPairingRequest& request, const DirectPairingInvitation& invitation,
                            std::stop_token stop, const Clock& clock) {
    // The invitation, the request and the token match are checked before any connection is made,
    // so a mistake on the device's side costs no network traffic.
    invitation.validate(clock.wallSinceReference());
    request.validate();
    if (!sameToken(request.token, invitation.token)) throw PairingError::invalid();
    const Bytes body = writeJsonBytes(request.toJson());
    const Bytes answer =
        PairingTLS::exchangeData(body, invitation.host, invitation.port, invitation.certificateSHA256, std::move(stop));
    return DirectPairingReply::fromJson(parseJson(answer));
}

}  // namespace DirectPairingTLS

}  // namespace tovrelin::pairing
