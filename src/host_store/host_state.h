#pragma once
// The host registry: the Mac's identity for direct access (a random Mac id, the host key line, the
// LAN front door's port, the last outside port a router gave) and every paired device with its
// rights. The application, the notification side and the bridge tool all read it, so its rules
// hold for every copy that is written.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/uuid.h"
#include "pairing/device_access.h"

namespace tovrelin::host_store {

struct DirectRegisteredDevice {
    Uuid id;
    std::string name;
    std::string kind;       // "iPhone" or "iPad"
    std::string publicKey;  // the device's OpenSSH key line
    double createdAt = 0;   // seconds since 2001-01-01 UTC
    pairing::DirectDeviceAccess access = pairing::DirectDeviceAccess::full;
    bool remoteShell = false;  // terminal and file transfer from outside too; only with full access

    Json toJson() const;
    // A device without "access" has full access, without "remoteShell" no outside shell. Throws JsonError.
    static DirectRegisteredDevice fromJson(const Json& value);

    bool operator==(const DirectRegisteredDevice&) const = default;
};

struct DirectHostState {
    static constexpr std::int64_t kCurrentVersion = 2;
    static constexpr std::size_t kMaximumDevices = 32;

    std::int64_t version = kCurrentVersion;
    Uuid macID;
    std::string hostPublicKey;
    std::uint16_t localPort = 0;
    std::optional<std::uint16_t> externalPort;
    std::vector<DirectRegisteredDevice> devices;

    // The registry rules, in order: PairingError::invalid for the record's own fields and the
    // devices' names, kinds, dates and keys equal to the host key; DirectSSHError::invalidDevices
    // for a device key that is not a valid line, more than 32 devices, or a repeated id or key.
    void validate() const;

    // The first device with that id, or nothing.
    const DirectRegisteredDevice* device(const Uuid& id) const;

    Json toJson() const;
    // Checks presence and types only (unknown keys are ignored); call validate() after it.
    static DirectHostState fromJson(const Json& value);  // throws JsonError

    bool operator==(const DirectHostState&) const = default;
};

}  // namespace tovrelin::host_store
