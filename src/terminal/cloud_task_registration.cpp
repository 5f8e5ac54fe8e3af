#include "terminal/cloud_task_registration.h"

#include <array>
#include <cmath>
#include <vector>

#include "base/base64.h"
#include "base/clock.h"
#include "terminal/cloud_task_protocol.h"
#include "terminal/task_push_protocol.h"
#include "terminal/terminal_session.h"

namespace tovrelin::terminal {

namespace {

constexpr double kAllowedSkew = 30;
constexpr double kFreshness = 300;
constexpr std::size_t kKeyBlobBytes = 51;
// Length 11, "ssh-ed25519", length 32: the fixed head of an OpenSSH Ed25519 key blob.
constexpr std::array<std::uint8_t, 19> kKeyBlobPrefix = {0, 0, 0, 11, 's', 's', 'h', '-', 'e', 'd',
                                                         '2', '5', '5', '1', '9', 0, 0, 0, 32};

std::vector<std::string_view> splitAtSpaces(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

[[noreturn]] void refuse(const std::string& why) { throw TaskPushError::invalid("registration refused: " + why); }

}  // namespace

std::string_view CloudTaskRegistration::actionText(Action action) {
    switch (action) {
        case Action::prepare: return "prepare";
        case Action::enable: return "enable";
        case Action::disable: return "disable";
    }
    return "prepare";
}

std::optional<CloudTaskRegistration::Action> CloudTaskRegistration::actionFromText(std::string_view text) {
    if (text == "prepare") return Action::prepare;
    if (text == "enable") return Action::enable;
    if (text == "disable") return Action::disable;
    return std::nullopt;
}

CloudTaskRegistration::CloudTaskRegistration(const Uuid& macID, const Uuid& deviceID, const Uuid& recipientID,
                                             Bytes recipientKey, std::string devicePublicKey, Action action,
                                             const crypto::Ed25519PrivateKey& deviceKey, double now)
    : macID(macID),
      deviceID(deviceID),
      recipientID(recipientID),
      recipientKey(std::move(recipientKey)),
      devicePublicKey(std::move(devicePublicKey)),
      action(action),
      createdAt(now) {
    signature = deviceKey.sign(claimBytes());
    validate(macID, deviceID, this->devicePublicKey, now, true);
}

Bytes CloudTaskRegistration::claimBytes() const {
    Json claim = Json::object();
    claim["context"] = std::string(CloudTaskProtocol::registrationContext);
    claim["macID"] = macID.string();
    claim["deviceID"] = deviceID.string();
    claim["recipientID"] = recipientID.string();
    claim["recipientKey"] = base64Encode(recipientKey);
    claim["devicePublicKey"] = devicePublicKey;
    claim["action"] = std::string(actionText(action));
    claim["createdAt"] = createdAt;
    return writeJsonBytes(claim, JsonWriteOptions{.sortedKeys = true, .escapeSlashes = true});
}

void CloudTaskRegistration::validate(const Uuid& expectedMacID, const Uuid& approvedDeviceID,
                                     std::string_view approvedPublicKey, double now, bool requireFresh) const {
    std::vector<std::string_view> pieces = splitAtSpaces(approvedPublicKey);
    if (macID != expectedMacID) refuse("another computer");
    if (deviceID != approvedDeviceID) refuse("another device");
    if (devicePublicKey != approvedPublicKey) refuse("device key line differs from the paired one");
    if (pieces.size() != 2 || pieces[0] != "ssh-ed25519") refuse("not an Ed25519 key line");
    std::optional<Bytes> blob = base64Decode(pieces[1]);
    if (!blob || blob->size() != kKeyBlobBytes || !std::equal(kKeyBlobPrefix.begin(), kKeyBlobPrefix.end(), blob->begin())) {
        refuse("not an Ed25519 key blob");
    }
    if (recipientKey.size() != 32) refuse("recipient key is not 32 bytes");
    if (signature.size() != 64) refuse("signature is not 64 bytes");
    if (!std::isfinite(date1970FromReference(createdAt))) refuse("date is not finite");
    if (createdAt > now + kAllowedSkew) refuse("dated in the future");
    if (requireFresh && createdAt < now - kFreshness) refuse("too old");

    crypto::Ed25519PublicKey deviceKey =
        crypto::Ed25519PublicKey::fromRaw(ByteView(*blob).subspan(kKeyBlobBytes - 32));
    Bytes claim = claimBytes();
    if (!deviceKey.isValidSignature(signature, claim)) refuse("signature does not verify");

    crypto::X25519PublicKey recipient = crypto::X25519PublicKey::fromRaw(recipientKey);
    // A low-order point makes every key agreement all zeros: nothing sealed to it would be secret,
    // and sealing to it fails, so it must never become a recipient.
    try {
        (void)crypto::X25519PrivateKey::generate().sharedSecret(recipient);
    } catch (const crypto::CryptoError&) {
        refuse("recipient key is a low-order point");
    }
}

Json CloudTaskRegistration::toJson() const {
    Json json = Json::object();
    json["macID"] = macID.string();
    json["deviceID"] = deviceID.string();
    json["recipientID"] = recipientID.string();
    json["recipientKey"] = base64Encode(recipientKey);
    json["devicePublicKey"] = devicePublicKey;
    json["action"] = std::string(actionText(action));
    json["createdAt"] = createdAt;
    json["signature"] = base64Encode(signature);
    return json;
}

CloudTaskRegistration CloudTaskRegistration::fromJson(const Json& json) {
    JsonObjectReader reader(json, "registration");
    CloudTaskRegistration registration;
    registration.macID = reader.uuid("macID");
    registration.deviceID = reader.uuid("deviceID");
    registration.recipientID = reader.uuid("recipientID");
    registration.recipientKey = reader.base64("recipientKey");
    registration.devicePublicKey = reader.string("devicePublicKey");
    std::string actionName = reader.string("action");
    auto action = actionFromText(actionName);
    if (!action) throw JsonError("registration.action is not a known action: " + actionName);
    registration.action = *action;
    registration.createdAt = reader.number("createdAt");
    registration.signature = reader.base64("signature");
    return registration;
}

Json CloudTaskAcknowledgement::toJson() const {
    Json json = Json::object();
    json["macID"] = macID.string();
    json["recipientID"] = recipientID.string();
    json["senderKey"] = base64Encode(senderKey);
    if (channelID) json["channelID"] = channelID->string();
    return json;
}

CloudTaskAcknowledgement CloudTaskAcknowledgement::fromJson(const Json& json) {
    JsonObjectReader reader(json, "acknowledgement");
    return CloudTaskAcknowledgement(reader.uuid("macID"), reader.uuid("recipientID"), reader.base64("senderKey"),
                                    reader.optionalUuid("channelID"));
}

std::string registerCloudCommand(const CloudTaskRegistration& registration) {
    std::string encoded = base64Encode(toBytes(writeJson(registration.toJson())));
    std::string command = TerminalCommands::quote(kPushBridgePath);
    command.append(" register-cloud ").append(TerminalCommands::quote(encoded));
    return command;
}

}  // namespace tovrelin::terminal
