#pragma once
// OpenSSH public-key lines and SHA-256 fingerprints, in exactly the forms OpenSSH prints them, and
// the SSH identity a device is told to expect.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/json.h"

namespace tovrelin::pairing::transport {

namespace PairingSSH {

// "ssh-ed25519 " + Base64 of the 51-byte key blob; throws PairingError::invalid unless 32 bytes.
std::string publicKey(ByteView rawPublicKey);
// "SHA256:" + unpadded Base64 of the SHA-256 of the blob of any key line; nothing when unreadable.
std::optional<std::string> fingerprint(std::string_view line);
// The canonical 50-character fingerprint form.
bool validFingerprint(std::string_view text);
// Exactly the 80-character line publicKey() makes: no comment, no extra blank, no line end.
bool validDeviceKey(std::string_view text);

// The raw 32 key bytes of a line that passes validDeviceKey(); nothing otherwise.
std::optional<Bytes> rawDeviceKey(std::string_view line);

}  // namespace PairingSSH

struct PairingSSHHost {
    std::string username;
    std::vector<std::string> fingerprints;

    // Throws PairingError::invalid.
    void validate() const;

    Json toJson() const;
    static PairingSSHHost fromJson(const Json& value);  // throws JsonError; does not validate

    bool operator==(const PairingSSHHost&) const = default;
};

struct PairingSSHEnrollment {
    PairingSSHHost host;
    std::string publicKey;

    // Throws PairingError::invalid.
    void validate() const;

    Json toJson() const;
    static PairingSSHEnrollment fromJson(const Json& value);  // throws JsonError; does not validate

    bool operator==(const PairingSSHEnrollment&) const = default;
};

}  // namespace tovrelin::pairing::transport
