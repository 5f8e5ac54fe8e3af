/*
 * Finds the private IPv4 network behind a local interface and decides which addresses belong to
 * it. findInterface() does the lookup by name, and findAddress() tries it on the interfaces in
 * turn until the address matches; both throw unavailable when nothing fits. Masks are held in host
 * byte order so that they combine directly with parsed addresses. contains() and siblings() share
 * the same membership test, the latter over a list such as localIPv4Addresses() returns.
 */
#include "pairing/pairing_lan.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "pairing/transport/pairing_error.h"
#include "pairing/transport/pairing_validation.h"
#include "pairing/transport/unicode_text.h"

namespace tovrelin::pairing {

namespace PairingValidation = pairing::transport::PairingValidation;
using pairing::transport::PairingError;

namespace {

// Frees the whole list at once, so entries and the names and addresses they point to are valid
// only while the owning pointer lives.
struct FreeInterfaces {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};
using InterfaceList = std::unique_ptr<ifaddrs, FreeInterfaces>;

// nullopt means the system call failed. A null list inside the optional means there are no
// interfaces, and the callers' loops then simply do not run.
std::optional<InterfaceList> readInterfaces() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    return InterfaceList(list);
}

// The address as the system's address-to-name translation prints it in numeric mode.
std::optional<std::string> numericText(const sockaddr* address) {
    char buffer[1025] = {};
    // The length passed is that of an IPv4 address, so callers check the family first.
    // NI_NUMERICHOST avoids a name lookup.
    if (getnameinfo(address, sizeof(sockaddr_in), buffer, sizeof buffer, nullptr, 0, NI_NUMERICHOST) != 0) {
        return std::nullopt;
    }
    const std::string_view text(buffer);
    return pairing::transport::repairUtf8(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// An interface may have no address, so the pointers are tested before the family is read.
// numericText() and maskOf() rely on this check.
bool isIPv4WithMask(const ifaddrs& entry) {
    return entry.ifa_addr != nullptr && entry.ifa_netmask != nullptr && entry.ifa_addr->sa_family == AF_INET;
}

std::uint32_t maskOf(const ifaddrs& entry) {
    return ntohl(reinterpret_cast<const sockaddr_in*>(entry.ifa_netmask)->sin_addr.s_addr);
}

// Private IPv4 inside the network, but neither the network nor its broadcast address.
bool member(std::string_view text, std::uint32_t network, std::uint32_t mask) {
    const auto value = PairingValidation::ipv4(text);
    if (!value || !PairingValidation::isPrivateIPv4(*value)) return false;
    return (*value & mask) == network && *value != network && *value != (network | ~mask);
}

}  // namespace

DirectPairingLAN DirectPairingLAN::findInterface(std::string_view interfaceName) {
    const auto list = readInterfaces();
    if (!list) throw PairingError::unavailable();
    // An interface can appear several times, once per address. The first entry that passes every
    // check wins.
    for (const ifaddrs* entry = list->get(); entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr || interfaceName != entry->ifa_name || !isIPv4WithMask(*entry)) continue;
        const auto text = numericText(entry->ifa_addr);
        if (!text) continue;
        const auto value = PairingValidation::ipv4(*text);
        if (!value || !PairingValidation::isPrivateIPv4(*value)) continue;
        const std::uint32_t mask = maskOf(*entry);
        // A zero mask would put every address in the same network.
        if (mask == 0) continue;
        const unsigned index = if_nametoindex(entry->ifa_name);
        // Zero means the name has no index, for instance because the interface went away after the
        // list was read.
        if (index == 0) continue;
        return DirectPairingLAN{*text, index, *value & mask, mask};
    }
    throw PairingError::unavailable();
}

DirectPairingLAN DirectPairingLAN::findAddress(std::string_view address) {
    const auto list = readInterfaces();
    if (!list) throw PairingError::unavailable();
    for (const ifaddrs* entry = list->get(); entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr) continue;
        // findInterface() throws for an interface without a usable address. That must not end the
        // search, so the loop moves on to the next entry.
        try {
            DirectPairingLAN lan = findInterface(entry->ifa_name);
            // Compared as text, so `address` must be written the way numericText() prints it.
            if (lan.address == address) return lan;
        } catch (const PairingError&) {
        }
    }
    throw PairingError::unavailable();
}

bool DirectPairingLAN::contains(std::string_view text) const { return member(text, network, mask); }

// A failed read gives an empty list here, not an exception. Public addresses are kept as well;
// siblings() filters them out.
std::vector<DirectPairingLAN::AddressEntry> DirectPairingLAN::localIPv4Addresses() {
    std::vector<AddressEntry> result;
    const auto list = readInterfaces();
    if (!list) return result;
    for (const ifaddrs* entry = list->get(); entry != nullptr; entry = entry->ifa_next) {
        if (!isIPv4WithMask(*entry)) continue;
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
        const auto text = numericText(entry->ifa_addr);
        if (!text) continue;
        result.emplace_back(*text, maskOf(*entry));
    }
    return result;
}

std::vector<std::string> DirectPairingLAN::siblings(const DirectPairingLAN& lan,
                                                    const std::vector<AddressEntry>& among) {
    std::vector<std::string> result;
    for (const auto& [address, mask] : among) {
        // Leaves out the interface's own address and any with a different mask, even if it falls
        // inside the network.
        if (address == lan.address || mask != lan.mask) continue;
        if (!member(address, lan.network, lan.mask)) continue;
        if (std::find(result.begin(), result.end(), address) == result.end()) result.push_back(address);
    }
    std::sort(result.begin(), result.end());
    return result;
}

}  // namespace tovrelin::pairing
