/*
 * Builds matching records in a chain: an invitation from a clock, a request from that invitation,
 * and a profile and registration from the invitation plus a device key. What must agree between
 * them is copied from the invitation, so a session accepts them as they are.
 */
#pragma once
// Valid pairing records for tests, built from fresh keys; each test changes one thing.

#include "base/base64.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "pairing/mac_registration.h"
#include "pairing/pairing_invitation.h"
#include "pairing/pairing_request.h"
#include "pairing/transport/pairing_ssh.h"

namespace tovrelin::pairing::testing {

// Only the public half is returned; the private key is dropped, so nothing can be signed for this
// line later.
inline std::string newKeyLine() {
    return pairing::transport::PairingSSH::publicKey(crypto::Ed25519PrivateKey::generate().publicKey().raw());
}

inline std::string newToken() { return base64Encode(crypto::randomBytes(32)); }

// The expiry is `lifetime` seconds after the clock's wall time, so 0 gives one that expires at
// once. The digest is of a fixed word and not of a certificate, so this suits tests that open no
// pinned connection.
inline DirectPairingInvitation validInvitation(const Clock& clock, double lifetime = 300) {
    return DirectPairingInvitation::make(Uuid::random(), "Studio Mac", "alice", newKeyLine(), "192.168.1.23", 50123,
                                         base64Encode(crypto::sha256(toBytes("certificate"))), newToken(),
                                         clock.wallSinceReference() + lifetime);
}

// Each call draws a new id and key, so two requests from one invitation stand for two devices.
inline DirectPairingRequest validRequest(const DirectPairingInvitation& invitation,
                                         DirectPairingRequest::Action action = DirectPairingRequest::Action::join) {
    return DirectPairingRequest::make(action, invitation.token, Uuid::random(), "Kim's iPhone", "iPhone", newKeyLine());
}

// An empty host falls back to the invitation's.
inline DirectMacProfile profileFor(const DirectPairingInvitation& invitation, const std::string& devicePublicKey,
                                   const std::string& host = "", std::uint16_t port = 22) {
    return DirectMacProfile::make(invitation.macID, host.empty() ? invitation.host : host, port, invitation.username,
                                  invitation.hostPublicKey, devicePublicKey);
}

// The port 2222 goes into both the profile and the registration; change them together.
inline DirectMacRegistration registrationFor(const DirectPairingInvitation& invitation,
                                             const std::string& devicePublicKey,
                                             DirectDeviceAccess access = DirectDeviceAccess::full) {
    return DirectMacRegistration::make(invitation.name, Uuid::random(),
                                       profileFor(invitation, devicePublicKey, "", 2222), invitation.host, 2222,
                                       access);
}

}  // namespace tovrelin::pairing::testing
