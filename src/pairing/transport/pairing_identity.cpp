/*
 * Builds a pairing's key and certificate, then parses the certificate back with OpenSSL before
 * handing it out. Failures in key generation or in that check surface as
 * PairingError::unavailable.
 */
#include "pairing/transport/pairing_identity.h"

#include <openssl/x509.h>

#include <memory>

#include "base/base64.h"
#include "base/clock.h"
#include "pairing/transport/pairing_ephemeral_certificate.h"
#include "pairing/transport/pairing_error.h"

namespace tovrelin::pairing::transport {

PairingIdentity PairingIdentity::make() {
    crypto::Key key;
    try {
        key = crypto::P256PrivateKey::generate().key();
    } catch (const std::exception&) {
        throw PairingError::unavailable();
    }
    if (!key) throw PairingError::unavailable();

    PairingIdentity identity;
    identity.certificate = PairingEphemeralCertificate::make(key, Clock::system().wallSince1970());

    // The TLS layer must accept the bytes as a certificate for this very key.
    const unsigned char* cursor = identity.certificate.data();
    std::unique_ptr<X509, decltype(&X509_free)> parsed(d2i_X509(nullptr, &cursor, long(identity.certificate.size())),
                                                       &X509_free);
    // d2i_X509 moves cursor past what it parsed, so a cursor short of the end means trailing
    // bytes. The null test must come first, because the key check needs a parsed certificate.
    if (!parsed || cursor != identity.certificate.data() + identity.certificate.size() ||
        X509_check_private_key(parsed.get(), key.get()) != 1) {
        throw PairingError::unavailable();
    }
    // Moved only now, since the signing and the check above still needed the key.
    identity.privateKey = std::move(key);
    identity.certificateSHA256 = base64Encode(crypto::sha256(identity.certificate));
    return identity;
}

}  // namespace tovrelin::pairing::transport
