#pragma once
// The self-signed X.509 v3 certificate the pairing server presents, written by hand in DER. Devices
// pin the SHA-256 of these exact bytes, so no chain is ever evaluated; the bytes only need to be a
// certificate the TLS layer accepts for its key.

#include <cstdint>

#include "base/bytes.h"
#include "base/crypto.h"

namespace tovrelin::pairing::transport::PairingEphemeralCertificate {

// The certificate's DER bytes, valid from 300 s before `nowSince1970` to 86400 s after it, signed
// with `key` (a P-256 private key). Throws PairingError::unavailable for any failure.
Bytes make(const crypto::Key& key, double nowSince1970);

// The pieces, exposed so that their encodings can be checked on their own.
// Identifier byte, definite length, content.
Bytes tag(std::uint8_t identifier, ByteView content);
// UTCTime for the years 1950 to 2049, GeneralizedTime otherwise; whole seconds in UTC.
Bytes time(double secondsSince1970);
// The minimal INTEGER content of a serial made from 16 random bytes (made positive and odd).
Bytes serialNumber(ByteView random16);

}  // namespace tovrelin::pairing::transport::PairingEphemeralCertificate
