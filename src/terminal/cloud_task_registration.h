#pragma once
// A device's signed request to prepare, enable or disable task notifications from this computer,
// and the answer it gets. The claim bytes are rebuilt here exactly as the device writes them, so
// the device's Ed25519 signature can be checked.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/uuid.h"

namespace tovrelin::terminal {

struct CloudTaskRegistration {
    enum class Action : std::uint8_t { prepare, enable, disable };

    Uuid macID;
    Uuid deviceID;
    Uuid recipientID;
    Bytes recipientKey;           // raw X25519 public key, 32 bytes when valid
    std::string devicePublicKey;  // "ssh-ed25519 <Base64 of the 51-byte key blob>"
    Action action = Action::prepare;
    double createdAt = 0;  // seconds since 2001-01-01 00:00:00 UTC
    Bytes signature;       // Ed25519, 64 bytes when valid

    CloudTaskRegistration() = default;

    // Device side: fills the fields, signs the claim with the device key and validates the result.
    CloudTaskRegistration(const Uuid& macID, const Uuid& deviceID, const Uuid& recipientID, Bytes recipientKey,
                          std::string devicePublicKey, Action action, const crypto::Ed25519PrivateKey& deviceKey,
                          double now);

    // Throws TaskPushError::invalid for a broken rule; crypto::CryptoError for a device key the
    // crypto layer refuses; JsonError when the claim cannot be written.
    void validate(const Uuid& expectedMacID, const Uuid& approvedDeviceID, std::string_view approvedPublicKey,
                  double now, bool requireFresh) const;

    // The exact bytes the device signed.
    Bytes claimBytes() const;

    static std::string_view actionText(Action action);
    static std::optional<Action> actionFromText(std::string_view text);

    Json toJson() const;
    static CloudTaskRegistration fromJson(const Json& json);  // JsonError for a missing or bad member

    friend bool operator==(const CloudTaskRegistration&, const CloudTaskRegistration&) = default;
};

struct CloudTaskAcknowledgement {
    Uuid macID;
    Uuid recipientID;
    Bytes senderKey;  // raw Ed25519 public key of the notification identity, 32 bytes
    std::optional<Uuid> channelID;

    CloudTaskAcknowledgement() = default;
    CloudTaskAcknowledgement(const Uuid& macID, const Uuid& recipientID, Bytes senderKey, std::optional<Uuid> channelID)
        : macID(macID), recipientID(recipientID), senderKey(std::move(senderKey)), channelID(channelID) {}

    Json toJson() const;
    static CloudTaskAcknowledgement fromJson(const Json& json);

    friend bool operator==(const CloudTaskAcknowledgement&, const CloudTaskAcknowledgement&) = default;
};

// Whether X25519 with this public key gives an all-zero agreement whatever the private key: a
// point of order 1, 2, 4 or 8 in any of its encodings. False for a key that is not 32 bytes.
bool isLowOrderX25519Point(ByteView raw);

// The bridge tool's place in an installed application; devices build their commands with it.
inline constexpr std::string_view kPushBridgePath =
    "/Applications/Tovrelin.app/Contents/Resources/Tools/TovrelinTaskBridge";

// Device side: the shell command line that registers over SSH:
// '<bridge path>' register-cloud '<Base64 of the registration JSON>'.
std::string registerCloudCommand(const CloudTaskRegistration& registration);

}  // namespace tovrelin::terminal
