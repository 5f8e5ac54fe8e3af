/*
 * Builds, checks and serialises the profile used to reach the Mac over SSH. Both make and fromJson
 * end in validate, so neither returns a profile that breaks a rule. The fields are public,
 * however, and a later change goes unchecked until validate runs again.
 */
#include "pairing/connection_profile.h"

#include <arpa/inet.h>

#include <algorithm>

#include "pairing/transport/pairing_error.h"
#include "pairing/transport/pairing_ssh.h"
#include "pairing/transport/pairing_validation.h"

namespace tovrelin::pairing {

using namespace pairing::transport;

DirectMacProfileError::DirectMacProfileError()
    : CaseError<DirectMacProfileErrorCase>(DirectMacProfileErrorCase::invalid,
                                           "The operation couldn\u2019t be completed. "
                                           "(Tovrelin.DirectMacProfileError error 0.)") {}

DirectMacProfile DirectMacProfile::make(const Uuid& macID, std::string host, std::uint16_t port, std::string username,
                                        std::string hostPublicKey, std::string devicePublicKey) {
    DirectMacProfile profile{
        1, macID, std::move(host), port, std::move(username), std::move(hostPublicKey), std::move(devicePublicKey)};
    profile.validate();
    return profile;
}

bool DirectMacProfile::validAddress(std::string_view text) {
    if (text.empty() || text.size() > 45) return false;
    for (char c : text) {
        // Besides names, brackets and zones, this refuses an embedded NUL, at which inet_pton
        // would stop reading below.
        const bool allowed =
            (c >= '0' && c <= '9') || c == '.' || c == ':' || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!allowed) return false;
    }
    if (text.find(':') == std::string_view::npos) {
        const auto address = PairingValidation::ipv4(text);
        if (!address) return false;
        const std::uint32_t first = *address >> 24;
        return first >= 1 && first <= 223;
    }
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string copy(text);
    unsigned char bytes[16];
    if (inet_pton(AF_INET6, copy.c_str(), bytes) != 1) return false;
    if (std::all_of(std::begin(bytes), std::end(bytes), [](unsigned char b) { return b == 0; })) return false;
    return bytes[0] != 0xFF;
}

void DirectMacProfile::validate() const {
    if (version != 1 || port == 0 || !validAddress(host) || !PairingSSH::validDeviceKey(hostPublicKey) ||
        !PairingSSH::validDeviceKey(devicePublicKey) || hostPublicKey == devicePublicKey) {
        throw DirectMacProfileError::invalid();
    }
    // The user name rule lives in PairingSSHHost, which also wants a fingerprint, so one is
    // derived from the host key. Its PairingError is translated to keep a single error type for
    // broken rules.
    const auto fingerprint = PairingSSH::fingerprint(hostPublicKey);
    if (!fingerprint) throw DirectMacProfileError::invalid();
    try {
        PairingSSHHost{username, {*fingerprint}}.validate();
    } catch (const PairingError&) {
        throw DirectMacProfileError::invalid();
    }
}

std::string DirectMacProfile::credentialID() const { return "direct-mac:" + macID.lowerString(); }

Json DirectMacProfile::toJson() const {
    return Json{{"version", version},
                {"macID", macID.string()},
                {"host", host},
                {"port", port},
                {"username", username},
                {"hostPublicKey", hostPublicKey},
                {"devicePublicKey", devicePublicKey}};
}

DirectMacProfile DirectMacProfile::fromJson(const Json& value) {
    JsonObjectReader reader(value);
    // The range makes the cast lossless: 65536 already fails in the reader with JsonError, while 0
    // gets through and is refused by validate.
    DirectMacProfile profile{
        reader.integer("version"),       reader.uuid("macID"),
        reader.string("host"),           static_cast<std::uint16_t>(reader.integer("port", 0, 65535)),
        reader.string("username"),       reader.string("hostPublicKey"),
        reader.string("devicePublicKey")};
    profile.validate();
    return profile;
}

}  // namespace tovrelin::pairing
