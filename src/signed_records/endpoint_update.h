#pragma once
// The signed record that tells the user's paired devices where the Mac can be reached: its outside
// address and port (router mapping) and, in the second form, its LAN address and port. The Mac
// signs it with its host key; a device accepts it only when the signature verifies with the host
// key it pinned at pairing, and rebuilds the signed claim itself from the record's fields.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/uuid.h"

namespace tovrelin::pairing {
struct DirectMacRegistration;
}  // namespace tovrelin::pairing

namespace tovrelin::signed_records {

struct DirectEndpointUpdate {
    std::int64_t version = 1;
    Uuid macID;
    std::uint64_t revision = 0;
    double issuedAt = 0;   // seconds since 2001-01-01 UTC
    double expiresAt = 0;  // seconds since 2001-01-01 UTC
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> lanHost;
    std::optional<std::uint16_t> lanPort;
    Bytes signature;

    static constexpr double lifetime = 600;
    // The "recipientID" of the two iCloud records.
    static constexpr std::string_view category = "Tovrelin.Endpoint.v1";
    static constexpr std::string_view lanCategory = "Tovrelin.Endpoint.v2";

    // Builds, signs with `key` and checks a version 1 record issued at `now` (seconds since 2001);
    // throws DirectMacProfileError::invalid for a record that breaks a rule.
    static DirectEndpointUpdate make(const Uuid& macID, std::uint64_t revision, std::optional<std::string> host,
                                     std::optional<std::uint16_t> port, std::optional<std::string> lanHost,
                                     std::optional<std::uint16_t> lanPort, const crypto::Ed25519PrivateKey& key,
                                     double now);

    // Both halves of the outside address are there.
    bool available() const { return host.has_value() && port.has_value(); }

    // Throws DirectMacProfileError::invalid at the first rule that fails, the signature last.
    void validate(const Uuid& expectedMacID, std::string_view hostPublicKey, double now, bool requireFresh) const;

    // The exact bytes that are signed: the record without its signature plus the context text,
    // compact, keys sorted, dates in seconds since 2001, every "/" escaped.
    Bytes claim() const;

    // Device side: the registration pointed at this record's addresses. `now` in seconds since
    // 2001. Throws the errors of the registration's and the profile's checks.
    pairing::DirectMacRegistration applying(const pairing::DirectMacRegistration& registration, double now) const;

    // An outside (public unicast) IPv4 address in strict dotted-quad text.
    static bool isPublicIPv4(std::string_view text);

    // "Tovrelin.Endpoint.v1." / "Tovrelin.Endpoint.v2." and the Mac id in lower case.
    static std::string recordName(const Uuid& macID);
    static std::string lanRecordName(const Uuid& macID);

    // The iCloud payload. Decoding checks presence and types only; call validate() after it.
    Json toJson() const;
    static DirectEndpointUpdate fromJson(const Json& value);  // throws JsonError

    bool operator==(const DirectEndpointUpdate&) const = default;
};

}  // namespace tovrelin::signed_records
