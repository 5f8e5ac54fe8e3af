/*
 * Builds OpenSSH lines from raw Ed25519 keys, derives SHA-256 fingerprints from key lines, and
 * checks that given text has exactly those forms. The checks decode the text and encode it again,
 * so a key or digest has one accepted spelling and plain string comparison is enough. The two
 * structs rest on these checks: an enrollment validates its host first and its own device key
 * second, and the first broken rule throws.
 */
#include "pairing/transport/pairing_ssh.h"

#include <algorithm>
#include <array>
#include <set>

#include "base/base64.h"
#include "base/crypto.h"
#include "pairing/transport/pairing_error.h"

namespace tovrelin::pairing::transport {

namespace {

constexpr std::string_view kKeyType = "ssh-ed25519";
constexpr std::string_view kFingerprintPrefix = "SHA256:";
constexpr std::size_t kMaximumBlob = 2048;

// The fixed first 19 bytes of every Ed25519 key blob: the length-prefixed key type and the length
// of the key that follows.
constexpr std::array<std::uint8_t, 19> kEd25519Header{0x00, 0x00, 0x00, 0x0B, 's', 's',  'h',  '-',  'e', 'd',
                                                      '2',  '5',  '5',  '1',  '9', 0x00, 0x00, 0x00, 0x20};

// A 32-byte digest encodes to 44 Base64 characters, the last of them '='. Dropping it leaves 43,
// and the 7-character prefix brings the result to the 50 that validFingerprint() demands.
std::string fingerprintOfBlob(ByteView blob) {
    std::string digest = base64Encode(crypto::sha256(blob));
    digest.erase(std::remove(digest.begin(), digest.end(), '='), digest.end());
    return std::string(kFingerprintPrefix) + digest;
}

}  // namespace

namespace PairingSSH {

std::string publicKey(ByteView rawPublicKey) {
    if (rawPublicKey.size() != 32) throw PairingError::invalid();
    Bytes blob(kEd25519Header.begin(), kEd25519Header.end());
    append(blob, rawPublicKey);
    // 19 header bytes and 32 key bytes make 51, which Base64 turns into 68 characters without
    // padding; the type and the blank add 12, for 80 in all.
    return std::string(kKeyType) + " " + base64Encode(blob);
}

std::optional<std::string> fingerprint(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t index = 0;
    // Stops after two fields, so a comment is never scanned. The first field only has to exist:
    // its text is not compared with the type inside the blob.
    while (index < line.size() && fields.size() < 2) {
        while (index < line.size() && (line[index] == ' ' || line[index] == '\t')) ++index;
        const std::size_t start = index;
        while (index < line.size() && line[index] != ' ' && line[index] != '\t') ++index;
        // On "ssh-ed25519 " the second pass finds only the blank and leaves index equal to start;
        // without this test it would add an empty second field.
        if (index > start) fields.push_back(line.substr(start, index - start));
    }
    if (fields.size() < 2) return std::nullopt;
    const auto blob = base64Decode(fields[1]);
    if (!blob || blob->empty() || blob->size() > kMaximumBlob) return std::nullopt;
    return fingerprintOfBlob(*blob);
}

bool validFingerprint(std::string_view text) {
    if (text.size() != 50 || !text.starts_with(kFingerprintPrefix)) return false;
    const std::string padded = std::string(text.substr(kFingerprintPrefix.size())) + "=";
    const auto digest = base64Decode(padded);
    if (!digest || digest->size() != 32) return false;
    // 43 characters carry 258 bits for a 256-bit digest, so the last one has two spare bits.
    // Encoding again rejects text in which they are not zero.
    std::string again = base64Encode(*digest);
    again.erase(std::remove(again.begin(), again.end(), '='), again.end());
    return std::string(kFingerprintPrefix) + again == text;
}

std::optional<Bytes> rawDeviceKey(std::string_view line) {
    const std::size_t space = line.find(' ');
    // Exactly one blank may occur, which rules out a comment, a doubled blank and a blank at
    // either end.
    if (space == std::string_view::npos || line.find(' ', space + 1) != std::string_view::npos) return std::nullopt;
    if (line.substr(0, space) != kKeyType) return std::nullopt;
    const std::string_view encoded = line.substr(space + 1);
    const auto blob = base64Decode(encoded);
    if (!blob || blob->size() != kEd25519Header.size() + 32) return std::nullopt;
    if (!std::equal(kEd25519Header.begin(), kEd25519Header.end(), blob->begin())) return std::nullopt;
    // The decoded bytes are right by now; this rejects any other spelling of them.
    if (base64Encode(*blob) != encoded) return std::nullopt;
    return Bytes(blob->begin() + kEd25519Header.size(), blob->end());
}

bool validDeviceKey(std::string_view text) { return rawDeviceKey(text).has_value(); }

}  // namespace PairingSSH

void PairingSSHHost::validate() const {
    if (username.empty() || username == "root" || username.size() > 64 || username.front() == '-') {
        throw PairingError::invalid();
    }
    for (char c : username) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                             c == '.' || c == '_';
        if (!allowed) throw PairingError::invalid();
    }
    if (fingerprints.empty() || fingerprints.size() > 8) throw PairingError::invalid();
    const std::set<std::string> distinct(fingerprints.begin(), fingerprints.end());
    // Comparing strings finds every repeated digest only because validFingerprint(), below, admits
    // one spelling for each.
    if (distinct.size() != fingerprints.size()) throw PairingError::invalid();
    for (const std::string& entry : fingerprints) {
        if (!PairingSSH::validFingerprint(entry)) throw PairingError::invalid();
    }
}

Json PairingSSHHost::toJson() const { return Json{{"username", username}, {"fingerprints", fingerprints}}; }

PairingSSHHost PairingSSHHost::fromJson(const Json& value) {
    JsonObjectReader reader(value);
    return PairingSSHHost{reader.string("username"), reader.stringArray("fingerprints")};
}

void PairingSSHEnrollment::validate() const {
    host.validate();
    if (!PairingSSH::validDeviceKey(publicKey)) throw PairingError::invalid();
}

Json PairingSSHEnrollment::toJson() const { return Json{{"host", host.toJson()}, {"publicKey", publicKey}}; }

PairingSSHEnrollment PairingSSHEnrollment::fromJson(const Json& value) {
    JsonObjectReader reader(value);
    return PairingSSHEnrollment{PairingSSHHost::fromJson(reader.object("host").json()), reader.string("publicKey")};
}

}  // namespace tovrelin::pairing::transport
