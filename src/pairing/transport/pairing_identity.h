#pragma once
// The throw-away TLS identity of one pairing: a fresh P-256 key and its self-signed certificate.
// Neither is ever written anywhere.

#include <string>

#include "base/bytes.h"
#include "base/crypto.h"

namespace tovrelin::pairing::transport {

struct PairingIdentity {
    crypto::Key privateKey;         // P-256
    Bytes certificate;              // DER
    std::string certificateSHA256;  // standard padded Base64 of the SHA-256 of `certificate`

    // Throws PairingError::unavailable.
    static PairingIdentity make();
};

}  // namespace tovrelin::pairing::transport
