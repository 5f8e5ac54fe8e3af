#pragma once
// The pairing driver: the invitation with its pairing server and session, the requests devices
// send to it and the user's approval, which enters the device into the store and the transports.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/published.h"
#include "base/uuid.h"
#include "host_service/direct_host_concerns.h"
#include "host_service/direct_host_shared.h"
#include "pairing/device_access.h"
#include "pairing/pairing_invitation.h"
#include "pairing/pairing_request.h"

namespace tovrelin::pairing {
class DirectPairingSession;
}
namespace tovrelin::pairing::transport {
class PairingServer;
}

namespace tovrelin::host_service {

// The main loop's; the pairing server's requests are handed over to it. It reads the router
// mapping's endpoint of the outside period, and has the device lists replaced once a device is
// approved.
class DirectHostPairing {
public:
    DirectHostPairing(HostContext context, const OutsidePeriod& outside, DevicePolicies& policies);
    ~DirectHostPairing();
    DirectHostPairing(const DirectHostPairing&) = delete;
    DirectHostPairing& operator=(const DirectHostPairing&) = delete;

    Published<std::optional<pairing::DirectPairingInvitation>>& invitation() { return invitation_; }
    Published<std::optional<pairing::DirectPairingRequest>>& pending() { return pending_; }
    Published<bool>& approved() { return approved_; }
    Published<std::optional<Uuid>>& lastPairedDeviceID() { return lastPairedDeviceID_; }
    const std::optional<Uuid>& approvedDeviceID() const { return approvedDeviceID_; }

    void beginPairing();
    void approve(const Uuid& requestID, pairing::DirectDeviceAccess access);
    // As PairingControl says.
    void cancelPairing();
    std::string endpointIdentity() const;
    // The watchdog's part: a session that ended or ran out of time is cancelled.
    void maintain();

private:
    pairing::DirectPairingReply handle(const pairing::DirectPairingRequest& request);
    std::string displayName() const;

    HostContext context_;
    const OutsidePeriod& outside_;
    DevicePolicies& policies_;
    Published<std::optional<pairing::DirectPairingInvitation>> invitation_;
    Published<std::optional<pairing::DirectPairingRequest>> pending_;
    Published<bool> approved_{false};
    Published<std::optional<Uuid>> lastPairedDeviceID_;
    std::optional<Uuid> approvedDeviceID_;
    std::unique_ptr<pairing::transport::PairingServer> pairingServer_;
    std::unique_ptr<pairing::DirectPairingSession> session_;
    // Counts pairings ended, so that an approval finishing late knows whether its session is gone.
    std::uint64_t pairingRound_ = 0;
    std::optional<std::string> invitedEndpoint_;
};

}  // namespace tovrelin::host_service
