#pragma once
// The Mac's private IPv4 network that direct access is bound to: its address there, the interface,
// the network number and the mask. Every lookup reads the system's interface list afresh; nothing
// is cached.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrelin::pairing {

struct DirectPairingLAN {
    std::string address;               // the Mac's address, numeric dotted text
    std::uint32_t interfaceIndex = 0;  // never 0
    std::uint32_t network = 0;         // address AND mask; first dotted part most significant
    std::uint32_t mask = 0;            // never 0

    // (address text, mask) as the interface list gives them.
    using AddressEntry = std::pair<std::string, std::uint32_t>;

    // The first private IPv4 address of the named interface, up or down. Throws
    // PairingError::unavailable when there is none or the list cannot be read.
    static DirectPairingLAN findInterface(std::string_view interfaceName);
    // The LAN whose address (as found by interface) is exactly `address`. Throws
    // PairingError::unavailable.
    static DirectPairingLAN findAddress(std::string_view address);

    // A private IPv4 text inside this network other than its network and broadcast address. Makes
    // no system call: it runs for every incoming connection.
    bool contains(std::string_view text) const;

    std::uint32_t broadcast() const { return network | ~mask; }

    // Every IPv4 address of an interface that is up and not loopback, in the system's order.
    static std::vector<AddressEntry> localIPv4Addresses();
    // The other addresses of `among` on the same network with the same mask, once each, sorted as text.
    static std::vector<std::string> siblings(const DirectPairingLAN& lan, const std::vector<AddressEntry>& among);

    bool operator==(const DirectPairingLAN&) const = default;
};

}  // namespace tovrelin::pairing
