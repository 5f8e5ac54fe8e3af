#pragma once
// What the host needs to know about the network it is on, read from the kernel over rtnetlink:
// the IPv4 default route, links, IPv4 addresses and neighbours, and a socket that reports every
// change of them. Each read opens its own socket and sees the current state; nothing is cached.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/errors.h"
#include "base/fs.h"

namespace tovrelin::net {

class NetError : public Error {
public:
    NetError(const std::string& message, int errorNumber = 0) : Error(message), errorNumber_(errorNumber) {}
    int errorNumber() const noexcept { return errorNumber_; }

private:
    int errorNumber_;
};

// IPv4 addresses are numbers with the first dotted part in the most significant byte.
std::string ipv4Text(std::uint32_t address);
// "aa:bb:cc:dd:ee:ff" in lower case.
std::string hardwareAddressText(ByteView address);

struct IPv4Route {
    std::uint32_t interfaceIndex = 0;
    std::optional<std::uint32_t> gateway;
    std::uint32_t metric = 0;
    bool operator==(const IPv4Route&) const = default;
};

struct LinkInfo {
    std::uint32_t index = 0;
    std::string name;
    unsigned flags = 0;          // IFF_* of the link
    std::uint8_t operState = 0;  // IF_OPER_*
    bool operator==(const LinkInfo&) const = default;
};

// Of a link's flags, the ones that say whether it carries traffic (up, running, lower layer up).
unsigned linkStateFlags(unsigned flags);

struct IPv4AddressInfo {
    std::uint32_t interfaceIndex = 0;
    std::uint32_t address = 0;
    std::uint8_t prefixLength = 0;
    bool operator==(const IPv4AddressInfo&) const = default;
};

// The IPv4 default route of the main table with the lowest metric (the first of equals), or
// nothing. Throws NetError when the kernel cannot be asked.
std::optional<IPv4Route> defaultIPv4Route();
// The link with that index, or nothing when there is none. Throws NetError.
std::optional<LinkInfo> link(std::uint32_t index);
// Every IPv4 address of the interface, in the kernel's order. Throws NetError.
std::vector<IPv4AddressInfo> ipv4Addresses(std::uint32_t interfaceIndex);
// The hardware address of an IPv4 neighbour on the interface while the kernel holds a usable one
// (reachable, stale, delayed, probing, permanent); nothing otherwise. Throws NetError.
std::optional<Bytes> neighbourHardwareAddress(std::uint32_t interfaceIndex, std::uint32_t address);
struct NetworkChange {
    enum class Kind { link, address, route, neighbour, overflow };
    Kind kind = Kind::overflow;
    bool removed = false;
    std::uint32_t interfaceIndex = 0;      // 0 when the message names none
    std::optional<LinkInfo> link;          // link changes: the link as reported
    std::optional<std::uint32_t> address;  // neighbour changes: the neighbour's IPv4 address
    std::optional<Bytes> hardwareAddress;  // neighbour changes: its usable hardware address
};

// A non-blocking socket subscribed to link, IPv4 address, IPv4 route and neighbour changes.
class NetworkChangeSocket {
public:
    static NetworkChangeSocket open();  // throws NetError
    NetworkChangeSocket(NetworkChangeSocket&&) noexcept = default;
    NetworkChangeSocket& operator=(NetworkChangeSocket&&) noexcept = default;

    int fd() const { return fd_.get(); }
    // Every change queued so far; empty when none is waiting. A lost notification (the kernel's
    // queue overflowed) comes back as one change of kind overflow: assume anything changed.
    std::vector<NetworkChange> read();

private:
    explicit NetworkChangeSocket(fs::UniqueFd fd) : fd_(std::move(fd)) {}
    fs::UniqueFd fd_;
};

}  // namespace tovrelin::net
