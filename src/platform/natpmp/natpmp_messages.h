#pragma once
// The bytes of NAT-PMP (RFC 6886) and PCP (RFC 6887, MAP only) as a client speaks them: requests
// to build, answers to parse. Parsing is strict and never trusts a length: anything that is not
// a well-formed answer to a request we send comes back as nothing.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace tovrelin::natpmp {

inline constexpr std::uint16_t kServerPort = 5351;
// Gateways announce a restart or a new outside address to the all-hosts group on this port.
inline constexpr std::uint16_t kAnnouncePort = 5350;
inline constexpr const char* kAnnounceGroup = "224.0.0.1";

// IP protocol numbers, as PCP carries them.
inline constexpr std::uint8_t kIpProtocolTcp = 6;
inline constexpr std::uint8_t kIpProtocolUdp = 17;

using IPv4Bytes = std::array<std::uint8_t, 4>;  // first byte first, as on the wire

// ---- NAT-PMP ----

inline constexpr std::uint8_t kNatpmpVersion = 0;
inline constexpr std::uint8_t kNatpmpOpExternalAddress = 0;
inline constexpr std::uint8_t kNatpmpOpMapUdp = 1;
inline constexpr std::uint8_t kNatpmpOpMapTcp = 2;

enum class NatpmpResult : std::uint16_t {
    success = 0,
    unsupportedVersion = 1,
    notAuthorized = 2,
    networkFailure = 3,
    outOfResources = 4,
    unsupportedOpcode = 5,
};

Bytes natpmpExternalAddressRequest();
// `tcp` picks the opcode. Lifetime 0 with external port 0 deletes the mapping.
Bytes natpmpMapRequest(bool tcp, std::uint16_t internalPort, std::uint16_t suggestedExternalPort,
                       std::uint32_t lifetime);

struct NatpmpAnswer {
    std::uint8_t opcode = 0;  // of the request answered (without the 128 bit)
    std::uint16_t resultCode = 0;
    std::uint32_t epoch = 0;  // seconds since the gateway's port-mapping table started
    // External address answers only.
    IPv4Bytes externalAddress{};
    // Mapping answers only.
    std::uint16_t internalPort = 0;
    std::uint16_t externalPort = 0;
    std::uint32_t lifetime = 0;
};

// Version 0, the answer bit set, an opcode we ask with, and at least the length of that answer
// (12 bytes for the address, 16 for a mapping; later bytes are ignored). An error answer may stop
// after its 8-byte header, as gateways do for unsupported versions and opcodes.
std::optional<NatpmpAnswer> parseNatpmpAnswer(ByteView packet);

// ---- PCP ----

inline constexpr std::uint8_t kPcpVersion = 2;
inline constexpr std::uint8_t kPcpOpMap = 1;
inline constexpr std::size_t kPcpMaxPacket = 1100;
inline constexpr std::size_t kPcpNonceSize = 12;
using PcpNonce = std::array<std::uint8_t, kPcpNonceSize>;

enum class PcpResult : std::uint8_t {
    success = 0,
    unsupportedVersion = 1,
    notAuthorized = 2,
    malformedRequest = 3,
    unsupportedOpcode = 4,
    unsupportedOption = 5,
    malformedOption = 6,
    networkFailure = 7,
    noResources = 8,
    unsupportedProtocol = 9,
    userExceededQuota = 10,
    cannotProvideExternal = 11,
    addressMismatch = 12,
    excessiveRemotePeers = 13,
};

struct PcpMapRequest {
    IPv4Bytes clientAddress{};  // our own address as the gateway sees it
    PcpNonce nonce{};
    std::uint8_t protocol = kIpProtocolTcp;
    std::uint16_t internalPort = 0;
    std::uint16_t suggestedExternalPort = 0;
    std::uint32_t lifetime = 0;  // 0 deletes the mapping of this nonce
};
Bytes pcpMapRequest(const PcpMapRequest& request);

struct PcpMapAnswer {
    std::uint8_t resultCode = 0;
    std::uint32_t lifetime = 0;
    std::uint32_t epoch = 0;
    PcpNonce nonce{};
    std::uint8_t protocol = 0;
    std::uint16_t internalPort = 0;
    std::uint16_t externalPort = 0;
    // The assigned address when it is an IPv4-mapped one; nothing for a plain IPv6 address.
    std::optional<IPv4Bytes> externalAddress;
};

// Version 2, the answer bit with the MAP opcode, at least the 60 bytes of a MAP answer, a whole
// number of 4-byte words and no more than 1100 bytes; options after the MAP body are skipped.
std::optional<PcpMapAnswer> parsePcpMapAnswer(ByteView packet);

// The epoch of a PCP ANNOUNCE answer (the one a restarted gateway multicasts): version 2, the
// answer bit with opcode 0, success, a whole number of 4-byte words from 24 to 1100 bytes.
std::optional<std::uint32_t> parsePcpAnnounceEpoch(ByteView packet);

// Whether a gateway's epoch, heard `clientElapsed` seconds after the one before, shows that it
// lost its mappings: it went back by more than a second, or moved too differently from our
// own clock (RFC 6887 section 8.5, which also covers RFC 6886 section 3.6).
bool gatewayLostState(std::uint32_t previousEpoch, std::uint32_t epoch, double clientElapsed);

// A gateway that speaks only NAT-PMP answers a PCP request with a NAT-PMP "unsupported version"
// answer (RFC 6887, section 9); this tells such an answer apart, and also a PCP answer of version
// 2 that says the same.
bool isUnsupportedVersionAnswer(ByteView packet);

// ---- Addresses ----

// Dotted decimal, no leading zeros.
std::string ipv4Text(const IPv4Bytes& address);

// A well-formed dotted-decimal IPv4 address outside every private, shared, loopback, link-local,
// documentation, benchmark, relay-anycast, multicast and reserved range. Malformed text (leading
// zeros, empty or extra parts, values above 255) is not public.
bool isPublicIPv4(std::string_view text);

}  // namespace tovrelin::natpmp
