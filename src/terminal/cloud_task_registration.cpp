/*
 * Signs, encodes and checks a device's registration claim, and encodes the answer to it. On the
 * device the constructor fills the fields, signs claimBytes() and validates the result;
 * registerCloudCommand then wraps the JSON form in a shell command. The receiving side decodes
 * with fromJson, which checks only the shape, so validate must run before the values are relied
 * on. validate makes the cheap comparisons first, then verifies the signature through a
 * process-wide table of results, then tests the recipient key.
 */
#include "terminal/cloud_task_registration.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/base64.h"
#include "base/clock.h"
#include "terminal/cloud_task_protocol.h"
#include "terminal/task_push_protocol.h"
#include "terminal/terminal_session.h"

namespace tovrelin::terminal {

namespace {

// Seconds of clock difference tolerated; a claim dated exactly 30 s ahead still passes.
constexpr double kAllowedSkew = 30;
constexpr double kFreshness = 300;
constexpr std::size_t kKeyBlobBytes = 51;
// Length 11, "ssh-ed25519", length 32: the fixed head of an OpenSSH Ed25519 key blob.
constexpr std::array<std::uint8_t, 19> kKeyBlobPrefix = {0,   0,   0,   11,  's', 's', 'h', '-', 'e', 'd',
                                                         '2', '5', '5', '1', '9', 0,   0,   0,   32};

// The views point into text, which must outlive them. Empty pieces are dropped, so "a  b " gives
// "a" and "b".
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

// Ed25519 verification is a pure function of the key, the claim and the signature, and the
// deliverer checks the same few registrations thousands of times in a pass after a burst. Its
// result is remembered, keyed by every byte that feeds the claim, the signature and the paired
// key; the decision itself (ids, dates, the paired key line) is made anew at every check.
class VerifiedSignatures {
public:
    static VerifiedSignatures& shared() {
        static VerifiedSignatures instance;
        return instance;
    }

    // Answers from the table, or runs check and stores its result, true or false. An exception
    // from check passes through and leaves nothing stored, so the next call tries again.
    bool verify(const std::string& key, const std::function<bool()>& check) {
        {
            std::lock_guard lock(mutex_);
            if (auto found = results_.find(key); found != results_.end()) return found->second;
        }
        // Runs without the lock, so a slow verification does not hold up other threads. Two
        // threads may work on the same key at once; both get the same result, and the second
        // emplace changes nothing.
        const bool valid = check();
        std::lock_guard lock(mutex_);
        // Far more than the devices one computer pairs; a full table starts over rather than grow.
        if (results_.size() >= kCapacity) results_.clear();
        results_.emplace(key, valid);
        return valid;
    }

private:
    static constexpr std::size_t kCapacity = 4096;
    std::mutex mutex_;
    std::unordered_map<std::string, bool> results_;
};

// The length in front keeps field borders apart: "ab" then "c" and "a" then "bc" would otherwise
// give the same key. Native byte order will do, since the key stays in this process.
void appendField(std::string& key, std::string_view bytes) {
    const auto size = static_cast<std::uint32_t>(bytes.size());
    key.append(reinterpret_cast<const char*>(&size), sizeof size);
    key.append(bytes);
}
void appendField(std::string& key, ByteView bytes) {
    appendField(key, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// u-coordinates (little endian) whose points have order 1, 2, 4 or 8, on the curve or its twist:
// 0, 1, the two points of order 8, and p - 1. Every other u gives a non-zero agreement.
constexpr std::array<std::array<std::uint8_t, 32>, 5> kLowOrderPoints = {{
    {0},
    {1},
    {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3, 0xfa, 0xf1, 0x9f, 0xc4, 0x6a,
     0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32, 0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00},
    {0x5f, 0x9c, 0x95, 0xbc, 0xa3, 0x50, 0x8c, 0x24, 0xb1, 0xd0, 0xb1, 0x55, 0x9c, 0x83, 0xef, 0x5b,
     0x04, 0x44, 0x5c, 0xc4, 0x58, 0x1c, 0x8e, 0x86, 0xd8, 0x22, 0x4e, 0xdd, 0xd0, 0x9f, 0x11, 0x57},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
}};

}  // namespace

bool isLowOrderX25519Point(ByteView raw) {
    if (raw.size() != 32) return false;
    // X25519 ignores the top bit and reduces modulo p = 2^255 - 19 before using u.
    std::array<std::uint8_t, 32> u{};
    std::memcpy(u.data(), raw.data(), 32);
    u[31] &= 0x7f;
    // In little endian p is ed, thirty bytes ff, then 7f. With the top bit cleared, the values
    // from p up to 2^255 - 1 have that same form with a first byte of ed to ff.
    const bool atLeastP = u[0] >= 0xed && u[31] == 0x7f &&
                          std::all_of(u.begin() + 1, u.begin() + 31, [](std::uint8_t byte) { return byte == 0xff; });
    if (atLeastP) {
        // Subtracting p leaves 0 to 18 in the lowest byte: a first byte of ee gives 1, which the
        // table holds.
        const std::uint8_t low = static_cast<std::uint8_t>(u[0] - 0xed);
        u.fill(0);
        u[0] = low;
    }
    return std::find(kLowOrderPoints.begin(), kLowOrderPoints.end(), u) != kLowOrderPoints.end();
}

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
    // The claim is built from the members, so they must all be set by now; the signature itself is
    // no part of it.
    signature = deviceKey.sign(claimBytes());
    // The parameter was moved from, hence this->. The ids and the key line are compared with
    // themselves here; what this call can catch is a malformed key, a bad date or a private key
    // that does not match the public line.
    validate(macID, deviceID, this->devicePublicKey, now, true);
}

// Signer and checker must produce identical bytes, or the signature fails. Ids are written from
// their parsed form, so the letter case they arrived in has no effect.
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
    // Sorted keys make the order of the assignments above irrelevant. Slashes are escaped because
    // the signed form has them so, and Base64 text may hold them.
    return writeJsonBytes(claim, JsonWriteOptions{.sortedKeys = true, .escapeSlashes = true});
}

// The expected ids and key line come from the caller; the registration's own count for nothing
// until they equal those.
void CloudTaskRegistration::validate(const Uuid& expectedMacID, const Uuid& approvedDeviceID,
                                     std::string_view approvedPublicKey, double now, bool requireFresh) const {
    std::vector<std::string_view> pieces = splitAtSpaces(approvedPublicKey);
    if (macID != expectedMacID) refuse("another computer");
    if (deviceID != approvedDeviceID) refuse("another device");
    // Compared as whole text, so a trailing comment or space on one side is enough to refuse.
    if (devicePublicKey != approvedPublicKey) refuse("device key line differs from the paired one");
    if (pieces.size() != 2 || pieces[0] != "ssh-ed25519") refuse("not an Ed25519 key line");
    std::optional<Bytes> blob = base64Decode(pieces[1]);
    // The size test comes first, so that the comparison has its 19 bytes to read.
    if (!blob || blob->size() != kKeyBlobBytes ||
        !std::equal(kKeyBlobPrefix.begin(), kKeyBlobPrefix.end(), blob->begin())) {
        refuse("not an Ed25519 key blob");
    }
    if (recipientKey.size() != 32) refuse("recipient key is not 32 bytes");
    if (signature.size() != 64) refuse("signature is not 64 bytes");
    // Must precede the two comparisons below: with NaN both are false and the date would pass.
    if (!std::isfinite(date1970FromReference(createdAt))) refuse("date is not finite");
    if (createdAt > now + kAllowedSkew) refuse("dated in the future");
    // Without requireFresh the age limit falls away, but the limit on future dates above still
    // holds. At now = 1000 a claim dated 700 passes and one dated 699 is too old.
    if (requireFresh && createdAt < now - kFreshness) refuse("too old");

    // Skips the 51 - 32 = 19 bytes of fixed head. This is a view into blob, which has to stay
    // alive through the verification below.
    const ByteView rawDeviceKey = ByteView(*blob).subspan(kKeyBlobBytes - 32);
    // Each field of the claim has to enter this key; one left out could change and still get the
    // result remembered for the earlier claim. The context is absent because it is constant.
    std::string checked;
    appendField(checked, rawDeviceKey);
    appendField(checked, signature);
    for (const Uuid* id : {&macID, &deviceID, &recipientID}) appendField(checked, id->string());
    appendField(checked, recipientKey);
    appendField(checked, devicePublicKey);
    appendField(checked, actionText(action));
    appendField(checked, std::string_view(reinterpret_cast<const char*>(&createdAt), sizeof createdAt));
    const bool verified = VerifiedSignatures::shared().verify(checked, [&] {
        crypto::Ed25519PublicKey deviceKey = crypto::Ed25519PublicKey::fromRaw(rawDeviceKey);
        return deviceKey.isValidSignature(signature, claimBytes());
    });
    if (!verified) refuse("signature does not verify");

    // A low-order point makes every key agreement all zeros: nothing sealed to it would be secret,
    // and sealing to it fails, so it must never become a recipient.
    if (isLowOrderX25519Point(recipientKey)) refuse("recipient key is a low-order point");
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

// Does not check key or signature lengths, the date's range or the signature; validate does.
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

// Base64 keeps the JSON's own quotes out of the shell line, so the quoted argument holds nothing
// that needs escaping.
std::string registerCloudCommand(const CloudTaskRegistration& registration) {
    std::string encoded = base64Encode(toBytes(writeJson(registration.toJson())));
    std::string command = TerminalCommands::quote(kPushBridgePath);
    command.append(" register-cloud ").append(TerminalCommands::quote(encoded));
    return command;
}

}  // namespace tovrelin::terminal
