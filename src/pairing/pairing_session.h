#pragma once
// One running pairing on the Mac: holds the first valid join, waits for the user's approval, hands
// the device its registration and ends when the device acknowledges it. Confined to the host
// service's loop; it has no lock.

#include <optional>
#include <stop_token>

#include "base/clock.h"
#include "pairing/mac_registration.h"
#include "pairing/pairing_invitation.h"
#include "pairing/pairing_request.h"

namespace tovrelin::pairing {

class DirectPairingSession {
public:
    static constexpr double kMaximumLifetime = 300;

    // Validates the invitation against the clock's wall time (its PairingError passes) and sets the
    // deadline to `uptime` plus the smaller of 300 s and the time left until the invitation expires.
    DirectPairingSession(DirectPairingInvitation invitation, double uptime, const Clock& clock = Clock::system());

    const DirectPairingInvitation& invitation() const { return invitation_; }
    double deadline() const { return deadline_; }
    const std::optional<DirectPairingRequest>& request() const { return request_; }
    const std::optional<DirectMacRegistration>& registration() const { return registration_; }
    bool terminal() const { return terminal_; }

    bool active(double uptime) const { return !terminal_ && uptime < deadline_; }

    // The reply to one request; never throws. Only a first join and the final acknowledge change
    // the session.
    DirectPairingReply handle(const DirectPairingRequest& request, double uptime);

    // The held request while active at the clock's uptime and not yet approved.
    std::optional<DirectPairingRequest> pending() const;
    bool approved() const { return registration_.has_value(); }

    // The held request with this id, while active and not yet approved; else PairingError::expired.
    DirectPairingRequest pending(const Uuid& requestID, double uptime) const;

    // Checks the registration against the invitation and the held device's key, then stores it.
    void approve(const Uuid& requestID, DirectMacRegistration registration, double uptime);

    void cancel();

private:
    DirectPairingInvitation invitation_;
    double deadline_ = 0;
    std::optional<DirectPairingRequest> request_;
    std::optional<DirectMacRegistration> registration_;
    bool terminal_ = false;
    const Clock* clock_;
};

// The device side of one exchange.
namespace DirectPairingTLS {

// Validates the invitation (wall time of `clock`) and the request, checks that the request carries
// the invitation's token, then runs one pinned exchange with the invitation's pairing server and
// decodes the reply. Throws PairingError, CancellationError, or JsonError for an undecodable reply.
DirectPairingReply exchange(const DirectPairingRequest& request, const DirectPairingInvitation& invitation,
                            std::stop_token stop = {}, const Clock& clock = Clock::system());

}  // namespace DirectPairingTLS

}  // namespace tovrelin::pairing
