#pragma once
// What an outside-access period compares the network against: the identity of the network the
// machine used when the watch started (default route's interface and gateway, the watched LAN, the
// interface's addresses and the gateway's signature) and the key of the interface's link state,
// whose change alone already counts as a new network.

#include <optional>
#include <string>

#include "base/json.h"
#include "direct/direct_pairing_lan.h"

namespace tovrelin::host_service {

struct DirectRemoteNetworkPolicy {
    // Keys "interface", "service", "address", "mask", then "Router", "NetworkSignature",
    // "SubnetMasks", "Addresses" and "primaryRouter" when known, and the link's state flags.
    Json identity = Json::object();
    std::string linkKey;

    // The network now, or nothing when `lan` is not the LAN of the default route's interface (or
    // the kernel cannot be asked).
    static std::optional<DirectRemoteNetworkPolicy> read(const direct::DirectPairingLAN& lan);
    // The fingerprint of the identity's network signature, when it has one.
    std::optional<std::string> fingerprint() const;

    bool operator==(const DirectRemoteNetworkPolicy&) const = default;
};

}  // namespace tovrelin::host_service
