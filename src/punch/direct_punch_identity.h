#pragma once
// The TLS identity of the punch listener: a self-signed RSA certificate made once by the system's
// openssl, kept in the Direct folder as a PKCS#12 bundle beside a file with its random pass
// phrase, and loaded on every start. Its certificate's SHA-256 goes into every punch offer, so
// phones can pin it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/errors.h"
#include "platform/quic/tls_identity.h"

namespace tovrelin::punch {

enum class DirectPunchIdentityFailureCase { importFailed, generation, certificate };

class DirectPunchIdentityFailure : public CaseError<DirectPunchIdentityFailureCase> {
public:
    DirectPunchIdentityFailure(DirectPunchIdentityFailureCase errorCase, std::int32_t status,
                               const std::string& message)
        : CaseError(errorCase, message), status_(status) {}
    static DirectPunchIdentityFailure generation(const std::string& why) {
        return {DirectPunchIdentityFailureCase::generation, 0, "DirectPunchIdentity.Failure.generation: " + why};
    }
    // The import's status for importFailed; 0 otherwise.
    std::int32_t status() const noexcept { return status_; }

private:
    std::int32_t status_;
};

struct DirectPunchIdentityOptions {
    std::string openssl = "/usr/bin/openssl";
    std::chrono::milliseconds runLimit{20000};
    // The secure random source; throws when it fails.
    std::function<Bytes(std::size_t)> randomBytes;
};

class DirectPunchIdentity {
public:
    static constexpr std::string_view bundleName = "punch-quic.p12";
    static constexpr std::string_view passName = "punch-quic.pass";
    static constexpr std::string_view workPrefix = "punch-quic-work-";

    // Loads the stored pair, making it first when either file is missing. A stored pair that no
    // longer loads (or fails the private-file checks) is logged, moved aside and made anew.
    // Removes the work folders of makings that never finished (a crash while openssl ran may leave
    // an unencrypted key in one). Call only while nothing makes an identity in `directory`.
    static void removeStaleWork(const std::string& directory);
    static DirectPunchIdentity loadOrCreate(const std::string& directory,
                                            const DirectPunchIdentityOptions& options = {});
    static DirectPunchIdentity load(ByteView data, std::string_view passphrase);

    const quic::TlsIdentity& identity() const { return identity_; }
    const Bytes& certificateSHA256() const { return certificateSHA256_; }

private:
    DirectPunchIdentity(quic::TlsIdentity identity, Bytes hash)
        : identity_(std::move(identity)), certificateSHA256_(std::move(hash)) {}
    quic::TlsIdentity identity_;
    Bytes certificateSHA256_;
};

}  // namespace tovrelin::punch
