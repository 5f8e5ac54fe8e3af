/*
 * Builds, signs and checks the two records of a punch exchange: a request signed with the device's
 * key and an offer signed with the Mac's host key that answers one request by its id. In both,
 * make() sets the dates, signs the bytes from claim() and validates its own result before
 * returning it. A reader calls fromJson(), which checks form only, and then validate(), which
 * rebuilds the claim from the fields. Dates are converted for the claim but stay unconverted in
 * the JSON form.
 */
#include "signed_records/punch_records.h"

#include <cmath>

#include "base/base64.h"
#include "pairing/connection_profile.h"
#include "signed_records/endpoint_update.h"
#include "pairing/protocol.h"
#include "signed_records/record_json.h"
#include "pairing/transport/pairing_ssh.h"

namespace tovrelin::signed_records {

namespace {

[[noreturn]] void invalid() { throw pairing::DirectMacProfileError::invalid(); }

constexpr double kClockSkew = 30;
// Applies to offers. A request may name any port except 0.
constexpr std::uint16_t kMinimumOfferPort = 1024;

// The raw Ed25519 key of an OpenSSH key line that passes the device-key test.
crypto::Ed25519PublicKey ed25519KeyFromSSH(std::string_view line) {
    // Tests the whole line before decoding it, and the length before building the key, so that a
    // malformed line ends in the same error as a broken rule.
    if (!pairing::transport::PairingSSH::validDeviceKey(line)) invalid();
    const auto raw = pairing::transport::PairingSSH::rawDeviceKey(line);
    if (!raw || raw->size() != 32) invalid();
    return crypto::Ed25519PublicKey::fromRaw(*raw);
}

// The prefix must bring its own trailing dot; only the dot between the two ids is added here.
std::string recordNameOf(std::string_view prefix, const Uuid& macID, const Uuid& deviceID) {
    return std::string(prefix) + macID.lowerString() + "." + deviceID.lowerString();
}

// Claim dates are seconds since 1970; a whole second comes out as a plain integer.
double claimDate(double date) { return record_json::since1970(date); }

}  // namespace

// Shares the endpoint record's range table, so a change there also changes which punch hosts are
// accepted.
bool DirectPunchLimits::isPublicIPv4(std::string_view text) { return DirectEndpointUpdate::isPublicIPv4(text); }

// Makes a request signed with the device's key. The caller supplies the request id and may supply
// the secret; without one, a random secret is drawn.
DirectPunchRequest DirectPunchRequest::make(const Uuid& macID, const Uuid& deviceID, std::string host,
                                            std::uint16_t port, const crypto::Ed25519PrivateKey& key, double now,
                                            const Uuid& requestID, std::optional<Bytes> secret) {
    DirectPunchRequest request;
    request.version = 1;
    request.requestID = requestID;
    request.macID = macID;
    request.deviceID = deviceID;
    request.issuedAt = record_json::wholeSecondBelow(now);
    // Counts from the stored issue date and not from now, so the span is the allowed lifetime and
    // does not exceed it through the adjustment made to now.
    request.expiresAt = request.issuedAt + DirectPunchLimits::requestLifetime;
    request.host = std::move(host);
    request.port = port;
    if (secret) {
        // The length of a supplied secret is not tested here; the validate() call at the end
        // refuses a wrong one.
        request.secret = std::move(*secret);
    } else {
        try {
            request.secret = crypto::randomBytes(DirectPunchLimits::secretBytes);
        } catch (const crypto::CryptoError&) {
            // A failing random source is reported as an invalid record, so callers have one error
            // type to handle and no request goes out without a secret.
            invalid();
        }
    }
    // Comes after the secret and the dates are set, because the claim covers them.
    request.signature = key.sign(request.claim());
    request.validate(macID, pairing::transport::PairingSSH::publicKey(key.publicKey().raw()), now);
    return request;
}

// Freshness is part of the check on each call; unlike the endpoint record there is no switch to
// leave it out. An old request therefore fails even if its signature is good.
void DirectPunchRequest::validate(const Uuid& expectedMacID, std::string_view devicePublicKey, double now) const {
    if (version != 1) invalid();
    if (macID != expectedMacID) invalid();
    // The request needs an id of its own; reusing the device id is refused.
    if (requestID == deviceID) invalid();
    // Written as a negation so that a NaN date is refused too: a comparison with NaN is false, and
    // the negation turns that into an error. The expiry check against now works the same way.
    if (!(expiresAt > issuedAt)) invalid();
    if (expiresAt - issuedAt > DirectPunchLimits::requestLifetime) invalid();
    if (issuedAt > now + kClockSkew) invalid();
    if (!(expiresAt > now)) invalid();
    if (!DirectPunchLimits::isPublicIPv4(host)) invalid();
    if (port == 0) invalid();
    if (secret.size() != DirectPunchLimits::secretBytes) invalid();
    if (signature.size() != 64) invalid();
    // The key comes from the caller, who must pass the one known for this device; nothing in the
    // record itself says which key to use.
    const crypto::Ed25519PublicKey key = ed25519KeyFromSSH(devicePublicKey);
    if (!key.isValidSignature(signature, claim())) invalid();
}

// These bytes must come out the same on both sides. The secret is part of them, so it can't be
// exchanged without breaking the signature.
Bytes DirectPunchRequest::claim() const {
    Json claim = Json::object();
    claim["context"] = std::string(pairing::kPunchRequestClaimContext);
    claim["version"] = version;
    claim["requestID"] = requestID.string();
    claim["macID"] = macID.string();
    claim["deviceID"] = deviceID.string();
    // The claim uses converted dates while toJson() writes the fields as they are. Copying a date
    // from one form into the other would make the signature fail.
    claim["issuedAt"] = claimDate(issuedAt);
    claim["expiresAt"] = claimDate(expiresAt);
    claim["host"] = host;
    claim["port"] = port;
    claim["secret"] = base64Encode(secret);
    return writeJsonBytes(claim, {.sortedKeys = true, .escapeSlashes = true});
}

// The request id is not part of the name, so a later request from the same device to the same Mac
// has the same name as the earlier one.
std::string DirectPunchRequest::recordName(const Uuid& macID, const Uuid& deviceID) {
    return recordNameOf("Tovrelin.PunchRequest.v1.", macID, deviceID);
}

Json DirectPunchRequest::toJson() const {
    return Json{{"version", version},
                {"requestID", requestID.string()},
                {"macID", macID.string()},
                {"deviceID", deviceID.string()},
                {"issuedAt", issuedAt},
                {"expiresAt", expiresAt},
                {"host", host},
                {"port", port},
                {"secret", base64Encode(secret)},
                {"signature", base64Encode(signature)}};
}

// All fields are required here, host and port included. Port 0 can be decoded and is then refused
// by validate().
DirectPunchRequest DirectPunchRequest::fromJson(const Json& value) {
    const JsonObjectReader reader(value, "punch request");
    DirectPunchRequest request;
    request.version = reader.integer("version");
    request.requestID = reader.uuid("requestID");
    request.macID = reader.uuid("macID");
    request.deviceID = reader.uuid("deviceID");
    request.issuedAt = reader.number("issuedAt");
    request.expiresAt = reader.number("expiresAt");
    request.host = reader.string("host");
    request.port = std::uint16_t(reader.integer("port", 0, 65535));
    request.secret = reader.base64("secret");
    request.signature = reader.base64("signature");
    return request;
}

// Makes an offer signed with the Mac's host key. The request id comes from the request being
// answered, and certificateSHA256 must be the 32 raw bytes of the digest, not hex text.
DirectPunchOffer DirectPunchOffer::make(const Uuid& macID, const Uuid& deviceID, const Uuid& requestID,
                                        std::uint64_t revision, std::string host, std::uint16_t port,
                                        Bytes certificateSHA256, const crypto::Ed25519PrivateKey& key, double now) {
    DirectPunchOffer offer;
    offer.version = 1;
    offer.macID = macID;
    offer.deviceID = deviceID;
    offer.requestID = requestID;
    offer.revision = revision;
    offer.issuedAt = record_json::wholeSecondBelow(now);
    offer.expiresAt = offer.issuedAt + DirectPunchLimits::offerLifetime;
    offer.host = std::move(host);
    offer.port = port;
    offer.certificateSHA256 = std::move(certificateSHA256);
    offer.signature = key.sign(offer.claim());
    // The ids are compared with themselves here and pass; what this call can catch is a zero
    // revision, a bad host or port, or a digest of the wrong length.
    offer.validate(macID, deviceID, requestID, pairing::transport::PairingSSH::publicKey(key.publicKey().raw()), now);
    return offer;
}

// The caller passes the ids it expects, so an offer made for another device or an earlier request
// is refused even when the host key signed it.
void DirectPunchOffer::validate(const Uuid& expectedMacID, const Uuid& expectedDeviceID, const Uuid& expectedRequestID,
                                std::string_view hostPublicKey, double now) const {
    if (version != 1) invalid();
    if (macID != expectedMacID || deviceID != expectedDeviceID || requestID != expectedRequestID) invalid();
    if (revision == 0) invalid();
    if (!(expiresAt > issuedAt) || expiresAt - issuedAt > DirectPunchLimits::offerLifetime) invalid();
    if (issuedAt > now + kClockSkew) invalid();
    if (!(expiresAt > now)) invalid();
    if (!DirectPunchLimits::isPublicIPv4(host)) invalid();
    // With the limit at 1024, port 1023 is refused and 1024 accepted.
    if (port < kMinimumOfferPort) invalid();
    // Lengths are tested before the signature is verified: 32 bytes for a SHA-256 digest, 64 for
    // an Ed25519 signature.
    if (certificateSHA256.size() != 32 || signature.size() != 64) invalid();
    const crypto::Ed25519PublicKey key = ed25519KeyFromSSH(hostPublicKey);
    if (!key.isValidSignature(signature, claim())) invalid();
}

// Has a context constant of its own, and includes the certificate digest, so the signature ties
// the certificate to this address and request.
Bytes DirectPunchOffer::claim() const {
    Json claim = Json::object();
    claim["context"] = std::string(pairing::kPunchOfferClaimContext);
    claim["version"] = version;
    claim["macID"] = macID.string();
    claim["deviceID"] = deviceID.string();
    claim["requestID"] = requestID.string();
    claim["revision"] = revision;
    claim["issuedAt"] = claimDate(issuedAt);
    claim["expiresAt"] = claimDate(expiresAt);
    claim["host"] = host;
    claim["port"] = port;
    claim["certificateSHA256"] = base64Encode(certificateSHA256);
    return writeJsonBytes(claim, {.sortedKeys = true, .escapeSlashes = true});
}

// As with requests, one name serves a pair of Mac and device; the request id inside the offer
// tells which request it answers.
std::string DirectPunchOffer::recordName(const Uuid& macID, const Uuid& deviceID) {
    return recordNameOf("Tovrelin.PunchOffer.v1.", macID, deviceID);
}

Json DirectPunchOffer::toJson() const {
    return Json{{"version", version},
                {"macID", macID.string()},
                {"deviceID", deviceID.string()},
                {"requestID", requestID.string()},
                {"revision", revision},
                {"issuedAt", issuedAt},
                {"expiresAt", expiresAt},
                {"host", host},
                {"port", port},
                {"certificateSHA256", base64Encode(certificateSHA256)},
                {"signature", base64Encode(signature)}};
}

DirectPunchOffer DirectPunchOffer::fromJson(const Json& value) {
    const JsonObjectReader reader(value, "punch offer");
    DirectPunchOffer offer;
    offer.version = reader.integer("version");
    offer.macID = reader.uuid("macID");
    offer.deviceID = reader.uuid("deviceID");
    offer.requestID = reader.uuid("requestID");
    // Read through a separate helper because a revision may use the full unsigned 64-bit range.
    offer.revision = record_json::unsigned64(reader.value("revision"), "punch offer revision");
    offer.issuedAt = reader.number("issuedAt");
    offer.expiresAt = reader.number("expiresAt");
    offer.host = reader.string("host");
    offer.port = std::uint16_t(reader.integer("port", 0, 65535));
    offer.certificateSHA256 = reader.base64("certificateSHA256");
    offer.signature = reader.base64("signature");
    return offer;
}

}  // namespace tovrelin::signed_records
