#pragma once
// What the Mac hands an approved device at the end of a pairing: the device's identity on this Mac,
// the connection profile, the Mac's LAN address and SSH port, and the rights granted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/uuid.h"
#include "pairing/connection_profile.h"
#include "pairing/device_access.h"

namespace tovrelin::pairing {

struct DirectPairingInvitation;

struct DirectMacRegistration {
    std::string name;
    Uuid deviceID;
    DirectMacProfile profile;
    std::string localHost;
    std::uint16_t localPort = 0;
    std::optional<DirectDeviceAccess> access;

    // Stores the fields and validates them.
    static DirectMacRegistration make(std::string name, const Uuid& deviceID, DirectMacProfile profile,
                                      std::string localHost, std::uint16_t localPort,
                                      std::optional<DirectDeviceAccess> access);

    // A registration is identified by the Mac it belongs to.
    const Uuid& id() const { return profile.macID; }
    // The profile points somewhere other than the LAN address.
    bool remoteAvailable() const { return profile.host != localHost; }

    // Throws the profile's DirectMacProfileError, or PairingError::invalid.
    void validate() const;
    // validate() plus the binding to the invitation the device scanned and to its own key.
    void validate(const DirectPairingInvitation& invitation, std::string_view devicePublicKey) const;

    // The profile for a connection on the LAN (`local`) or from wherever the profile points.
    DirectMacProfile connectionProfile(bool local) const;

    Json toJson() const;
    // Does not validate the registration; its profile is validated by its own decoding.
    static DirectMacRegistration fromJson(const Json& value);

    bool operator==(const DirectMacRegistration&) const = default;
};

}  // namespace tovrelin::pairing
