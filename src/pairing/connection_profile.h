#pragma once
// Everything a paired device needs to open an SSH connection to the Mac: which Mac, the address and
// port of its SSH front door, the account, the host key to pin and the device key the Mac trusts.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json.h"
#include "base/uuid.h"

namespace tovrelin::pairing {

enum class DirectMacProfileErrorCase { invalid };

// Shared by the profile and the signed endpoint and punch records. No message of its own: callers
// show the generic description.
class DirectMacProfileError : public CaseError<DirectMacProfileErrorCase> {
public:
    DirectMacProfileError();
    static DirectMacProfileError invalid() { return DirectMacProfileError(); }
    friend bool operator==(const DirectMacProfileError&, const DirectMacProfileError&) { return true; }
};

struct DirectMacProfile {
    std::int64_t version = 1;
    Uuid macID;
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    std::string hostPublicKey;
    std::string devicePublicKey;

    // A version 1 profile, validated; throws DirectMacProfileError.
    static DirectMacProfile make(const Uuid& macID, std::string host, std::uint16_t port, std::string username,
                                 std::string hostPublicKey, std::string devicePublicKey);

    // Throws DirectMacProfileError::invalid at the first rule that fails.
    void validate() const;

    // "direct-mac:" and the Mac id in lower case.
    std::string credentialID() const;

    Json toJson() const;
    // Throws JsonError for a missing or mistyped member and DirectMacProfileError for a profile
    // that fails validate(): no invalid profile comes out of decoding.
    static DirectMacProfile fromJson(const Json& value);

    // The address rule of the SSH front door: an IPv4 unicast address (first octet 1 to 223) or an
    // IPv6 address that is neither unspecified nor multicast; no names, brackets or zones.
    static bool validAddress(std::string_view text);

    bool operator==(const DirectMacProfile&) const = default;
};

}  // namespace tovrelin::pairing
