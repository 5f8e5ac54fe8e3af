#pragma once
// The two signed records of a hole punch, exchanged through the user's iCloud database: a paired
// device's request (its public UDP address and a fresh secret, signed with its SSH key) and the
// Mac's offer (its own public UDP address, the punch listener's certificate digest, signed with
// the host key). Each side rebuilds the other's claim from the record's fields before verifying.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/uuid.h"

namespace tovrelin::signed_records {

namespace DirectPunchLimits {
inline constexpr double offerLifetime = 120;
inline constexpr double requestLifetime = 60;
inline constexpr std::size_t secretBytes = 16;
inline constexpr std::string_view alpn = "tovrelin-punch-1";
// The outside-address test of the endpoint records, unchanged.
bool isPublicIPv4(std::string_view text);
}  // namespace DirectPunchLimits

// Dates are seconds since 2001-01-01 UTC, as in the record JSON; the claims carry them as whole
// seconds since 1970.
struct DirectPunchRequest {
    std::int64_t version = 1;
    Uuid requestID;
    Uuid macID;
    Uuid deviceID;
    double issuedAt = 0;
    double expiresAt = 0;
    std::string host;
    std::uint16_t port = 0;
    Bytes secret;
    Bytes signature;

    // Device side: builds and signs a request issued at `now` cut down to a whole second. Without
    // a secret, 16 random bytes are drawn. Throws DirectMacProfileError::invalid.
    static DirectPunchRequest make(const Uuid& macID, const Uuid& deviceID, std::string host, std::uint16_t port,
                                   const crypto::Ed25519PrivateKey& key, double now, const Uuid& requestID,
                                   std::optional<Bytes> secret = std::nullopt);

    // Checks the request against the Mac's id and the device's registered key line. Throws
    // DirectMacProfileError::invalid at the first rule that fails.
    void validate(const Uuid& expectedMacID, std::string_view devicePublicKey, double now) const;

    Bytes claim() const;

    // "Tovrelin.PunchRequest.v1." + Mac id + "." + device id, both in lower case.
    static std::string recordName(const Uuid& macID, const Uuid& deviceID);

    Json toJson() const;
    static DirectPunchRequest fromJson(const Json& value);  // throws JsonError; every key required

    bool operator==(const DirectPunchRequest&) const = default;
};

struct DirectPunchOffer {
    std::int64_t version = 1;
    Uuid macID;
    Uuid deviceID;
    Uuid requestID;
    std::uint64_t revision = 0;
    double issuedAt = 0;
    double expiresAt = 0;
    std::string host;
    std::uint16_t port = 0;
    Bytes certificateSHA256;
    Bytes signature;

    // Builds, signs with the host key and checks an offer issued at `now` cut down to a whole
    // second. Throws DirectMacProfileError::invalid when the offer fails its own check.
    static DirectPunchOffer make(const Uuid& macID, const Uuid& deviceID, const Uuid& requestID, std::uint64_t revision,
                                 std::string host, std::uint16_t port, Bytes certificateSHA256,
                                 const crypto::Ed25519PrivateKey& key, double now);

    // Device side (and the self-check of make). Throws DirectMacProfileError::invalid.
    void validate(const Uuid& expectedMacID, const Uuid& expectedDeviceID, const Uuid& expectedRequestID,
                  std::string_view hostPublicKey, double now) const;

    Bytes claim() const;

    // "Tovrelin.PunchOffer.v1." + Mac id + "." + device id, both in lower case.
    static std::string recordName(const Uuid& macID, const Uuid& deviceID);

    Json toJson() const;
    static DirectPunchOffer fromJson(const Json& value);  // throws JsonError; every key required

    bool operator==(const DirectPunchOffer&) const = default;
};

}  // namespace tovrelin::signed_records
