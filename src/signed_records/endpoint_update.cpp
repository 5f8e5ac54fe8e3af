/*
 * Builds, signs, checks and applies the record that carries a Mac's outside and LAN addresses. A
 * sender calls make(), which fills the fields, signs the bytes from claim() and runs validate() on
 * its own result. A receiver decodes with fromJson(), which leaves the rules unchecked, and then
 * calls validate() or applying(), which validates first. Both sides rebuild the signed bytes
 * through claim(), so a change to its keys, number format or escaping makes existing signatures
 * fail.
 */
#include "signed_records/endpoint_update.h"

#include <array>
#include <cmath>

#include "base/base64.h"
#include "pairing/connection_profile.h"
#include "pairing/protocol.h"
#include "signed_records/record_json.h"
#include "pairing/mac_registration.h"
#include "pairing/transport/pairing_ssh.h"
#include "pairing/transport/pairing_validation.h"

namespace tovrelin::signed_records {

using pairing::transport::PairingSSH::publicKey;
using pairing::transport::PairingSSH::rawDeviceKey;
using pairing::transport::PairingSSH::validDeviceKey;
namespace PairingValidation = pairing::transport::PairingValidation;

namespace {

// One error stands for all broken rules, so a caller can't tell from it which check refused the
// record.
[[noreturn]] void invalid() { throw pairing::DirectMacProfileError::invalid(); }

// In seconds. It widens only the issue date check; expiry is compared with the plain current time.
constexpr double kClockSkew = 30;
constexpr std::uint16_t kMinimumPort = 1024;
constexpr std::array<std::uint16_t, 2> kReservedOutsidePorts{51820, 51821};

// The bits of network below the prefix must be zero, because inRange() compares a masked value
// with network as it stands.
struct Range {
    std::uint32_t network;
    int prefix;
};

constexpr std::uint32_t address(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return a << 24 | b << 16 | c << 8 | d;
}

// Everything that is not an outside unicast address. The first octet 224 and above (multicast,
// reserved, limited broadcast) is handled as one range.
constexpr std::array<Range, 14> kNonPublic{{
    {address(0, 0, 0, 0), 8},
    {address(10, 0, 0, 0), 8},
    {address(100, 64, 0, 0), 10},
    {address(127, 0, 0, 0), 8},
    {address(169, 254, 0, 0), 16},
    {address(172, 16, 0, 0), 12},
    {address(192, 0, 0, 0), 24},
    {address(192, 0, 2, 0), 24},
    {address(192, 88, 99, 0), 24},
    {address(192, 168, 0, 0), 16},
    {address(198, 18, 0, 0), 15},
    {address(198, 51, 100, 0), 24},
    {address(203, 0, 113, 0), 24},
    {address(224, 0, 0, 0), 3},
}};

bool inRange(std::uint32_t value, const Range& range) {
    const std::uint32_t mask = range.prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - range.prefix);
    return (value & mask) == range.network;
}

}  // namespace

// Text that does not parse as an IPv4 address gives false, just like an address in a listed range.
bool DirectEndpointUpdate::isPublicIPv4(std::string_view text) {
    const auto value = PairingValidation::ipv4(text);
    if (!value) return false;
    for (const Range& range : kNonPublic) {
        if (inRange(*value, range)) return false;
    }
    return true;
}

DirectEndpointUpdate DirectEndpointUpdate::make(const Uuid& macID, std::uint64_t revision,
                                                std::optional<std::string> host, std::optional<std::uint16_t> port,
                                                std::optional<std::string> lanHost,
                                                std::optional<std::uint16_t> lanPort,
                                                const crypto::Ed25519PrivateKey& key, double now) {
    DirectEndpointUpdate record;
    record.version = 1;
    record.macID = macID;
    record.revision = revision;
    record.issuedAt = now;
    record.expiresAt = now + lifetime;
    record.host = std::move(host);
    record.port = port;
    record.lanHost = std::move(lanHost);
    record.lanPort = lanPort;
    // Signing comes after all other fields are set, since claim() reads them; a field changed
    // later would no longer match the signature.
    record.signature = key.sign(record.claim());
    // Checks against the public half of the signing key, so bad arguments such as revision 0 or a
    // host without a port throw here and no record is returned.
    record.validate(macID, publicKey(key.publicKey().raw()), now, true);
    return record;
}

void DirectEndpointUpdate::validate(const Uuid& expectedMacID, std::string_view hostPublicKey, double now,
                                    bool requireFresh) const {
    if (version != 1) invalid();
    if (macID != expectedMacID) invalid();
    if (revision == 0) invalid();
    // Refuses NaN and infinity before the date arithmetic below.
    if (!std::isfinite(issuedAt) || !std::isfinite(expiresAt)) invalid();
    if (!(expiresAt > issuedAt)) invalid();
    if (expiresAt - issuedAt > lifetime) invalid();
    // With now at 1000, an issue date up to 1030 passes and the expiry must be above 1000. Without
    // requireFresh an expired record can still pass, but its span stays limited to lifetime.
    if (requireFresh && (issuedAt > now + kClockSkew || !(expiresAt > now))) invalid();
    // Each address is a whole pair or absent. The blocks below test only the host and then read
    // the port, so they depend on this check.
    if (host.has_value() != port.has_value() || lanHost.has_value() != lanPort.has_value()) invalid();
    if (signature.size() != 64) invalid();
    if (!validDeviceKey(hostPublicKey)) invalid();
    if (host) {
        if (!isPublicIPv4(*host) || *port < kMinimumPort) invalid();
        for (std::uint16_t reserved : kReservedOutsidePorts) {
            if (*port == reserved) invalid();
        }
    }
    // The reserved outside ports are not refused here: 51820 is accepted as a LAN port.
    if (lanHost) {
        if (!PairingValidation::privateIPv4(*lanHost) || *lanPort < kMinimumPort) invalid();
    }
    const auto raw = rawDeviceKey(hostPublicKey);
    if (!raw) invalid();
    if (!crypto::Ed25519PublicKey::fromRaw(*raw).isValidSignature(signature, claim())) invalid();
}

// An absent address leaves its keys out instead of writing null. The order of the assignments is
// irrelevant because the writer sorts the keys.
Bytes DirectEndpointUpdate::claim() const {
    Json claim = Json::object();
    claim["context"] = std::string(pairing::kEndpointClaimContext);
    claim["version"] = version;
    claim["macID"] = macID.string();
    claim["revision"] = revision;
    claim["issuedAt"] = issuedAt;
    claim["expiresAt"] = expiresAt;
    if (host) claim["host"] = *host;
    if (port) claim["port"] = *port;
    if (lanHost) claim["lanHost"] = *lanHost;
    if (lanPort) claim["lanPort"] = *lanPort;
    return writeJsonBytes(claim, {.sortedKeys = true, .escapeSlashes = true});
}

// Returns a new registration and leaves the given one as it was. Freshness is required, and the
// host key comes from the registration, not from the record.
pairing::DirectMacRegistration DirectEndpointUpdate::applying(const pairing::DirectMacRegistration& registration,
                                                              double now) const {
    registration.validate();
    validate(registration.profile.macID, registration.profile.hostPublicKey, now, true);
    const std::string newLocalHost = lanHost.value_or(registration.localHost);
    const std::uint16_t newLocalPort = lanPort.value_or(registration.localPort);
    const pairing::DirectMacProfile& old = registration.profile;
    pairing::DirectMacProfile profile =
        pairing::DirectMacProfile::make(old.macID, host.value_or(newLocalHost), port.value_or(newLocalPort),
                                        old.username, old.hostPublicKey, old.devicePublicKey);
    return pairing::DirectMacRegistration::make(registration.name, registration.deviceID, std::move(profile),
                                                newLocalHost, newLocalPort, registration.access);
}

std::string DirectEndpointUpdate::recordName(const Uuid& macID) {
    return std::string(category) + "." + macID.lowerString();
}

std::string DirectEndpointUpdate::lanRecordName(const Uuid& macID) {
    return std::string(lanCategory) + "." + macID.lowerString();
}

Json DirectEndpointUpdate::toJson() const {
    Json json = Json::object();
    json["version"] = version;
    json["macID"] = macID.string();
    json["revision"] = revision;
    json["issuedAt"] = issuedAt;
    json["expiresAt"] = expiresAt;
    if (host) json["host"] = *host;
    if (port) json["port"] = *port;
    if (lanHost) json["lanHost"] = *lanHost;
    if (lanPort) json["lanPort"] = *lanPort;
    json["signature"] = base64Encode(signature);
    return json;
}

// The range given for the ports keeps the casts to 16 bits from cutting a value; 65536 is an
// error, while 0 decodes and is left for validate() to refuse.
DirectEndpointUpdate DirectEndpointUpdate::fromJson(const Json& value) {
    const JsonObjectReader reader(value, "endpoint record");
    DirectEndpointUpdate record;
    record.version = reader.integer("version");
    record.macID = reader.uuid("macID");
    record.revision = record_json::unsigned64(reader.value("revision"), "endpoint record revision");
    record.issuedAt = reader.number("issuedAt");
    record.expiresAt = reader.number("expiresAt");
    record.host = reader.optionalString("host");
    if (auto port = reader.optionalInteger("port", 0, 65535)) record.port = std::uint16_t(*port);
    record.lanHost = reader.optionalString("lanHost");
    if (auto port = reader.optionalInteger("lanPort", 0, 65535)) record.lanPort = std::uint16_t(*port);
    record.signature = reader.base64("signature");
    return record;
}

}  // namespace tovrelin::signed_records
