/*
 * Turns a password-protected PKCS#12 bundle into GnuTLS credentials plus the DER bytes of its
 * leading certificate. The import runs in order: parse the container, check its MAC, extract key
 * and chain, export the certificate, fill the credentials. Failures leave as TlsIdentityError, and
 * the result sits in a State that copies of a TlsIdentity share.
 */
#include "platform/quic/tls_identity.h"

#include <gnutls/gnutls.h>
#include <gnutls/pkcs12.h>
#include <gnutls/x509.h>

#include <string>

namespace tovrelin::quic {

struct TlsIdentity::State {
    gnutls_certificate_credentials_t credentials = nullptr;
    Bytes der;
    ~State() {
        if (credentials) gnutls_certificate_free_credentials(credentials);
    }
};

namespace {
// The status is both stored and spelled out, so a failed import reads "PKCS#12 import: " followed
// by GnuTLS's text.
[[noreturn]] void fail(TlsIdentityErrorCase errorCase, int status, const char* what) {
    throw TlsIdentityError(errorCase, status, std::string("PKCS#12 ") + what + ": " + gnutls_strerror(status));
}
}  // namespace

TlsIdentity TlsIdentity::fromPKCS12(ByteView bundle, std::string_view passphrase) {
    // GnuTLS wants a null-terminated string, which a string_view does not promise.
    const std::string pass(passphrase);
    gnutls_pkcs12_t p12 = nullptr;
    int status = gnutls_pkcs12_init(&p12);
    if (status < 0) fail(TlsIdentityErrorCase::importFailed, status, "init");
    std::unique_ptr<gnutls_pkcs12_int, decltype(&gnutls_pkcs12_deinit)> p12Guard(p12, &gnutls_pkcs12_deinit);
    gnutls_datum_t data{const_cast<unsigned char*>(bundle.data()), static_cast<unsigned>(bundle.size())};
    if ((status = gnutls_pkcs12_import(p12, &data, GNUTLS_X509_FMT_DER, 0)) < 0) {
        fail(TlsIdentityErrorCase::importFailed, status, "import");
    }
    if ((status = gnutls_pkcs12_verify_mac(p12, pass.c_str())) < 0) {
        fail(TlsIdentityErrorCase::importFailed, status, "integrity");
    }
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t* chain = nullptr;
    unsigned int chainSize = 0;
    status = gnutls_pkcs12_simple_parse(p12, pass.c_str(), &key, &chain, &chainSize, nullptr, nullptr, nullptr, 0);
    // Frees the handles, the chain array's elements and then the array; the null checks let it run
    // after a parse that yielded nothing.
    auto release = [&] {
        if (key) gnutls_x509_privkey_deinit(key);
        for (unsigned int i = 0; i < chainSize; ++i) gnutls_x509_crt_deinit(chain[i]);
        if (chain) gnutls_free(chain);
    };
    // A parse can succeed without a key or a certificate; that case is reported with status 0
    // because GnuTLS has no error to give.
    if (status < 0 || key == nullptr || chainSize == 0) {
        release();
        if (status < 0) fail(TlsIdentityErrorCase::importFailed, status, "parse");
        throw TlsIdentityError(TlsIdentityErrorCase::importFailed, 0, "PKCS#12 bundle holds no identity");
    }
    auto state = std::make_shared<State>();
    gnutls_datum_t der{nullptr, 0};
    status = gnutls_x509_crt_export2(chain[0], GNUTLS_X509_FMT_DER, &der);
    if (status < 0) {
        release();
        fail(TlsIdentityErrorCase::certificate, status, "certificate");
    }
    state->der.assign(der.data, der.data + der.size);
    gnutls_free(der.data);
    status = gnutls_certificate_allocate_credentials(&state->credentials);
    // Success is tested as non-negative, and the credentials keep their own copies, so the key and
    // chain can be released next whatever the outcome.
    if (status >= 0) status = gnutls_certificate_set_x509_key(state->credentials, chain, chainSize, key);
    release();
    if (status < 0) fail(TlsIdentityErrorCase::certificate, status, "credentials");
    TlsIdentity identity;
    identity.state_ = std::move(state);
    return identity;
}

// The reference stays valid while some TlsIdentity still shares this state.
const Bytes& TlsIdentity::certificateDER() const { return state_->der; }
void* TlsIdentity::credentials() const { return state_->credentials; }

}  // namespace tovrelin::quic
