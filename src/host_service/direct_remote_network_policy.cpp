/*
 * Takes a snapshot of the network behind the machine's IPv4 default route, and gives none unless
 * that route's interface carries the LAN the caller names. Each read asks the kernel afresh, so
 * two snapshots can be compared with == to tell whether the network changed. The fingerprint is
 * derived from the signature stored in the snapshot, without a new read.
 */
#include "host_service/direct_remote_network_policy.h"

#include "direct/direct_network_monitor.h"
#include "pairing_transport/pairing_error.h"
#include "platform/net/rtnetlink.h"

namespace tovrelin::host_service {

std::optional<DirectRemoteNetworkPolicy> DirectRemoteNetworkPolicy::read(const direct::DirectPairingLAN& lan) {
    try {
        const auto route = net::defaultIPv4Route();
        if (!route) return std::nullopt;
        const auto link = net::link(route->interfaceIndex);
        if (!link || link->name.empty()) return std::nullopt;
        direct::DirectPairingLAN found;
        try {
            found = direct::DirectPairingLAN::findInterface(link->name);
        } catch (const pairing_transport::PairingError&) {
            return std::nullopt;
        }
        if (found != lan) return std::nullopt;

        DirectRemoteNetworkPolicy policy;
        Json& identity = policy.identity;
        identity["interface"] = link->name;
        // The kernel's own name for the link stands where other systems name a network service.
        identity["service"] = std::to_string(route->interfaceIndex);
        identity["address"] = found.address;
        identity["mask"] = found.mask;
        if (route->gateway) {
            identity["Router"] = net::ipv4Text(*route->gateway);
            // The signature is left out while the gateway's hardware address is unknown, so
            // snapshots taken before and after it is resolved compare unequal.
            if (const auto hardware = net::neighbourHardwareAddress(route->interfaceIndex, *route->gateway)) {
                identity["NetworkSignature"] = direct::SystemDirectRemoteNetworkMonitor::networkSignature(
                    link->name, *route->gateway, net::hardwareAddressText(*hardware));
            }
        }
        Json masks = Json::array();
        Json addresses = Json::array();
        // Addresses and masks are pushed in step, so equal indexes belong together; array order
        // counts when snapshots are compared.
        for (const auto& entry : net::ipv4Addresses(route->interfaceIndex)) {
            addresses.push_back(net::ipv4Text(entry.address));
            // Shifting a 32-bit value by 32 is undefined, hence the separate case for prefix 0.
            // Prefix 24 shifts by 8 and gives 255.255.255.0.
            const std::uint32_t mask = entry.prefixLength == 0 ? 0 : ~std::uint32_t(0) << (32 - entry.prefixLength);
            masks.push_back(net::ipv4Text(mask));
        }
        identity["SubnetMasks"] = masks;
        identity["Addresses"] = addresses;
        if (route->gateway) identity["primaryRouter"] = net::ipv4Text(*route->gateway);
        identity["linkState"] = net::linkStateFlags(link->flags);
        identity["operState"] = link->operState;
        policy.linkKey = "State:/Network/Interface/" + link->name + "/Link";
        return policy;
    } catch (const std::exception&) {
        // A failed query looks the same to the caller as a LAN that does not match.
        return std::nullopt;
    }
}

std::optional<std::string> DirectRemoteNetworkPolicy::fingerprint() const {
    const auto found = identity.find("NetworkSignature");
    if (found == identity.end() || !found->is_string() || found->get<std::string>().empty()) return std::nullopt;
    return direct::SystemDirectRemoteNetworkMonitor::fingerprint(found->get<std::string>());
}

}  // namespace tovrelin::host_service
