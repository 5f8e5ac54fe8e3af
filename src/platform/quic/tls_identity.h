#pragma once
// A TLS identity (private key and certificate) for the QUIC listener, imported from a PKCS#12
// bundle with GnuTLS.

#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "base/errors.h"

namespace tovrelin::quic {

enum class TlsIdentityErrorCase { importFailed, certificate };

class TlsIdentityError : public CaseError<TlsIdentityErrorCase> {
public:
    TlsIdentityError(TlsIdentityErrorCase errorCase, int status, const std::string& message)
        : CaseError(errorCase, message), status_(status) {}
    // GnuTLS's status code of the failed import, 0 when the bundle held no key and certificate.
    int status() const noexcept { return status_; }

private:
    int status_;
};

class TlsIdentity {
public:
    // Checks the bundle's integrity with the pass phrase and takes its first key and certificate.
    static TlsIdentity fromPKCS12(ByteView bundle, std::string_view passphrase);

    const Bytes& certificateDER() const;
    // The GnuTLS certificate credentials (gnutls_certificate_credentials_t) holding the identity.
    void* credentials() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tovrelin::quic
