/*
 * Turns the host registry into JSON and back, and checks its rules. Reading and checking are
 * separate steps: fromJson refuses missing or mistyped values, while validate judges what they
 * mean, so a state that was just read may still break the rules until validate has passed. Writing
 * does not check the state either. The registry leaves each entry of its device list to the
 * device's own pair of JSON functions.
 */
#include "host_store/host_state.h"

#include <cmath>

#include "ssh_access/ssh_configuration.h"
#include "ssh_access/ssh_errors.h"
#include "pairing/transport/pairing_error.h"
#include "pairing/transport/pairing_ssh.h"
#include "pairing/transport/pairing_validation.h"

namespace tovrelin::host_store {

using pairing::transport::PairingError;
namespace PairingSSH = pairing::transport::PairingSSH;
namespace PairingValidation = pairing::transport::PairingValidation;

namespace {

constexpr std::uint16_t kMinimumPort = 1024;

}  // namespace

Json DirectRegisteredDevice::toJson() const {
    return Json{{"id", id.string()},         {"name", name},           {"kind", kind},
                {"publicKey", publicKey},    {"createdAt", createdAt}, {"access", std::string(access.text())},
                {"remoteShell", remoteShell}};
}

DirectRegisteredDevice DirectRegisteredDevice::fromJson(const Json& value) {
    const JsonObjectReader reader(value, "device");
    DirectRegisteredDevice device;
    device.id = reader.uuid("id");
    device.name = reader.string("name");
    device.kind = reader.string("kind");
    device.publicKey = reader.string("publicKey");
    device.createdAt = reader.number("createdAt");
    if (const auto text = reader.optionalString("access")) {
        const auto access = pairing::DirectDeviceAccess::fromText(*text);
        // A text that names no right fails the read; skipping it would leave the default in place,
        // which is full access.
        if (!access) throw JsonError("device access \"" + *text + "\" is not one of the rights");
        device.access = *access;
    }
    device.remoteShell = reader.optionalBoolean("remoteShell").value_or(false);
    return device;
}

void DirectHostState::validate() const {
    if ((version != 1 && version != 2) || !PairingSSH::validDeviceKey(hostPublicKey) || localPort < kMinimumPort ||
        (externalPort && *externalPort < kMinimumPort)) {
        throw PairingError::invalid();
    }
    // This loop finishes for the whole list before the form of a device key is looked at, so a bad
    // name on the last device is reported ahead of a malformed key on the first. The finite check
    // refuses NaN as well as infinity.
    for (const DirectRegisteredDevice& device : devices) {
        if (!PairingValidation::name(device.name) || (device.kind != "iPhone" && device.kind != "iPad") ||
            device.publicKey == hostPublicKey || !std::isfinite(device.createdAt)) {
            throw PairingError::invalid();
        }
    }
    std::vector<ssh_access::DirectSSHDevice> keys;
    for (const DirectRegisteredDevice& device : devices) {
        // Checked here and not in the loop above because a malformed device key is reported with a
        // different error than a malformed host key.
        if (!PairingSSH::validDeviceKey(device.publicKey)) throw ssh_access::DirectSSHError::invalidDevices();
        keys.emplace_back(device.id, device.publicKey, std::nullopt,
                          std::map<ssh_access::DirectSSHRoute, std::string>{}, true, std::nullopt);
    }
    // Only its refusals matter: more than 32 devices, a repeated id or a repeated key.
    (void)ssh_access::DirectSSHDevice::authorizedKeys(keys);
}

// The pointer leads into the devices vector, so adding or removing devices can leave it dangling.
const DirectRegisteredDevice* DirectHostState::device(const Uuid& id) const {
    for (const DirectRegisteredDevice& device : devices) {
        if (device.id == id) return &device;
    }
    return nullptr;
}

Json DirectHostState::toJson() const {
    Json json = Json::object();
    json["version"] = version;
    json["macID"] = macID.string();
    json["hostPublicKey"] = hostPublicKey;
    json["localPort"] = localPort;
    // An unset port is left out, not written as null, and reading then gives an empty optional
    // again.
    if (externalPort) json["externalPort"] = *externalPort;
    Json list = Json::array();
    for (const DirectRegisteredDevice& device : devices) list.push_back(device.toJson());
    json["devices"] = std::move(list);
    return json;
}

DirectHostState DirectHostState::fromJson(const Json& value) {
    const JsonObjectReader reader(value, "registry");
    DirectHostState state;
    state.version = reader.integer("version");
    state.macID = reader.uuid("macID");
    state.hostPublicKey = reader.string("hostPublicKey");
    // The range must be checked before the narrowing: 70000 would wrap to 4464, a port validate
    // accepts. Ports from 0 to 1023 pass here and are refused by validate.
    state.localPort = std::uint16_t(reader.integer("localPort", 0, 65535));
    if (const auto port = reader.optionalInteger("externalPort", 0, 65535)) state.externalPort = std::uint16_t(*port);
    const Json& list = reader.array("devices");
    for (const Json& device : list) state.devices.push_back(DirectRegisteredDevice::fromJson(device));
    return state;
}

}  // namespace tovrelin::host_store
