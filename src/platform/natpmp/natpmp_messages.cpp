/*
 * Turns mapping requests into the datagrams a client sends to its gateway, and received datagrams
 * back into structs, with numbers in network byte order. The builders append to one Bytes through
 * put16, put32 and putMappedIPv4, so the order of the calls is the wire layout. The parsers check
 * size, version and answer bit first and read by fixed offset afterwards, because get16, get32 and
 * mappedIPv4 do no bounds check of their own. No state is kept between calls: gatewayLostState,
 * for one, compares two epochs that its caller has to remember.
 */
#include "platform/natpmp/natpmp_messages.h"

#include <algorithm>
#include <string>
#include <vector>

namespace tovrelin::natpmp {
namespace {

void put16(Bytes& out, std::uint16_t value) {
    out.push_back(std::uint8_t(value >> 8));
    out.push_back(std::uint8_t(value));
}

void put32(Bytes& out, std::uint32_t value) {
    // The counter has to be signed: the loop ends when it drops from 0 to -8, which an unsigned
    // one would wrap past.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(value >> shift));
}

std::uint16_t get16(ByteView in, std::size_t at) { return std::uint16_t((in[at] << 8) | in[at + 1]); }

std::uint32_t get32(ByteView in, std::size_t at) {
    // Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would be
    // shifted into the sign bit.
    return (std::uint32_t(in[at]) << 24) | (std::uint32_t(in[at + 1]) << 16) | (std::uint32_t(in[at + 2]) << 8) |
           std::uint32_t(in[at + 3]);
}

// ::ffff:a.b.c.d, the form PCP carries IPv4 addresses in.
void putMappedIPv4(Bytes& out, const IPv4Bytes& address) {
    out.insert(out.end(), 10, 0);
    out.push_back(0xff);
    out.push_back(0xff);
    out.insert(out.end(), address.begin(), address.end());
}

// Reads 16 bytes from `at`, which the caller must have checked. For the MAP answer that is 44 to
// 59, the last bytes of the 60-byte minimum.
std::optional<IPv4Bytes> mappedIPv4(ByteView in, std::size_t at) {
    for (std::size_t i = 0; i < 10; ++i) {
        if (in[at + i] != 0) return std::nullopt;
    }
    if (in[at + 10] != 0xff || in[at + 11] != 0xff) return std::nullopt;
    return IPv4Bytes{in[at + 12], in[at + 13], in[at + 14], in[at + 15]};
}

// Version, opcode, 16-bit result and 32-bit epoch make 8 bytes; an address adds 4, two ports and a
// lifetime add 8. The PCP answer is a 24-byte header, 12 of nonce, 4 of protocol and padding, 4 of
// ports and 16 of address.
constexpr std::size_t kNatpmpErrorLength = 8;
constexpr std::size_t kNatpmpAddressLength = 12;
constexpr std::size_t kNatpmpMapLength = 16;
constexpr std::size_t kPcpMapAnswerLength = 60;

}  // namespace

Bytes natpmpExternalAddressRequest() { return Bytes{kNatpmpVersion, kNatpmpOpExternalAddress}; }

Bytes natpmpMapRequest(bool tcp, std::uint16_t internalPort, std::uint16_t suggestedExternalPort,
                       std::uint32_t lifetime) {
    Bytes out{kNatpmpVersion, tcp ? kNatpmpOpMapTcp : kNatpmpOpMapUdp, 0, 0};
    put16(out, internalPort);
    put16(out, suggestedExternalPort);
    put32(out, lifetime);
    return out;
}

std::optional<NatpmpAnswer> parseNatpmpAnswer(ByteView packet) {
    if (packet.size() < kNatpmpErrorLength || packet.size() > kPcpMaxPacket) return std::nullopt;
    if (packet[0] != kNatpmpVersion || (packet[1] & 0x80) == 0) return std::nullopt;
    NatpmpAnswer answer;
    answer.opcode = packet[1] & 0x7f;
    // The opcode is unsigned and the known ones are 0, 1 and 2, so this one comparison is enough.
    if (answer.opcode > kNatpmpOpMapTcp) return std::nullopt;
    answer.resultCode = get16(packet, 2);
    answer.epoch = get32(packet, 4);
    const std::size_t full = answer.opcode == kNatpmpOpExternalAddress ? kNatpmpAddressLength : kNatpmpMapLength;
    if (packet.size() < full) {
        // Only an error answer may stop after the epoch; a short success carries no usable body.
        if (answer.resultCode == 0) return std::nullopt;
        // The fields after the epoch keep their zero defaults here.
        return answer;
    }
    // An error answer of full length gets here too and has its body copied, so callers must look
    // at resultCode before using these fields.
    if (answer.opcode == kNatpmpOpExternalAddress) {
        answer.externalAddress = IPv4Bytes{packet[8], packet[9], packet[10], packet[11]};
    } else {
        answer.internalPort = get16(packet, 8);
        answer.externalPort = get16(packet, 10);
        answer.lifetime = get32(packet, 12);
    }
    return answer;
}

Bytes pcpMapRequest(const PcpMapRequest& request) {
    // Offsets that follow from the appends: lifetime 4, client address 8, nonce 24, protocol 36,
    // ports 40 and 42, external address 44. The answer parser reads the MAP fields at the same
    // places from 24 on.
    Bytes out{kPcpVersion, kPcpOpMap, 0, 0};
    put32(out, request.lifetime);
    putMappedIPv4(out, request.clientAddress);
    out.insert(out.end(), request.nonce.begin(), request.nonce.end());
    out.push_back(request.protocol);
    out.insert(out.end(), 3, 0);
    put16(out, request.internalPort);
    put16(out, request.suggestedExternalPort);
    // No preferred external address: the IPv4-mapped zero address.
    putMappedIPv4(out, IPv4Bytes{0, 0, 0, 0});
    return out;
}

std::optional<PcpMapAnswer> parsePcpMapAnswer(ByteView packet) {
    if (packet.size() < kPcpMapAnswerLength || packet.size() > kPcpMaxPacket || packet.size() % 4 != 0) {
        return std::nullopt;
    }
    if (packet[0] != kPcpVersion || packet[1] != (0x80 | kPcpOpMap)) return std::nullopt;
    PcpMapAnswer answer;
    answer.resultCode = packet[3];
    answer.lifetime = get32(packet, 4);
    answer.epoch = get32(packet, 8);
    // Nonce, protocol and internal port are handed back as received; matching them to a request is
    // left to the caller.
    std::copy_n(packet.begin() + 24, kPcpNonceSize, answer.nonce.begin());
    answer.protocol = packet[36];
    answer.internalPort = get16(packet, 40);
    answer.externalPort = get16(packet, 42);
    // An address that is not IPv4-mapped leaves this field empty but does not reject the answer.
    answer.externalAddress = mappedIPv4(packet, 44);
    return answer;
}

std::optional<std::uint32_t> parsePcpAnnounceEpoch(ByteView packet) {
    if (packet.size() < 24 || packet.size() > kPcpMaxPacket || packet.size() % 4 != 0) return std::nullopt;
    if (packet[0] != kPcpVersion || packet[1] != 0x80 || packet[3] != std::uint8_t(PcpResult::success)) {
        return std::nullopt;
    }
    return get32(packet, 8);
}

bool gatewayLostState(std::uint32_t previousEpoch, std::uint32_t epoch, double clientElapsed) {
    // Widened to 64 bits so that adding 1 to the highest epoch cannot wrap to 0 and look like a
    // restart.
    if (std::uint64_t(epoch) + 1 < previousEpoch) return true;
    // Doubles, because the epoch may still be one second lower here and the difference is then -1,
    // not a huge unsigned number.
    const double server = double(epoch) - double(previousEpoch);
    const double client = std::max(0.0, clientElapsed);
    // Either clock may trail the other by a sixteenth plus 2 seconds. With 1000 s on ours the
    // limit is 937.5: a gateway that moved 950 gives 952 and passes, one that moved 900 gives 902
    // and has lost state.
    return client + 2 < server - server / 16 || server + 2 < client - client / 16;
}

bool isUnsupportedVersionAnswer(ByteView packet) {
    if (packet.size() < 4 || packet.size() > kPcpMaxPacket || (packet[1] & 0x80) == 0) return false;
    // NAT-PMP has a 16-bit result at offset 2, PCP an 8-bit one at offset 3, so the version byte
    // decides how to read it.
    if (packet[0] == kNatpmpVersion) return get16(packet, 2) == std::uint16_t(NatpmpResult::unsupportedVersion);
    if (packet[0] == 1 || packet[0] == kPcpVersion) {
        return packet[3] == std::uint8_t(PcpResult::unsupportedVersion);
    }
    return false;
}

std::string ipv4Text(const IPv4Bytes& address) {
    return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2]) + "." +
           std::to_string(address[3]);
}

bool isPublicIPv4(std::string_view text) {
    std::vector<int> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view piece =
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // An empty piece covers empty text as well as a leading, doubled or trailing dot. The
        // limit of three digits keeps value at 999 or less, so it cannot overflow.
        if (piece.empty() || piece.size() > 3) return false;
        if (piece.size() > 1 && piece[0] == '0') return false;
        int value = 0;
        for (const char c : piece) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return false;
        parts.push_back(value);
        if (parts.size() > 4) return false;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 4) return false;
    const int a = parts[0], b = parts[1], c = parts[2];
    if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
    if (a == 100 && b >= 64 && b <= 127) return false;
    if (a == 169 && b == 254) return false;
    if (a == 172 && b >= 16 && b <= 31) return false;
    if (a == 192 && b == 168) return false;
    if (a == 192 && b == 0 && (c == 0 || c == 2)) return false;
    if (a == 192 && b == 88 && c == 99) return false;
    if (a == 198 && (b == 18 || b == 19)) return false;
    if (a == 198 && b == 51 && c == 100) return false;
    if (a == 203 && b == 0 && c == 113) return false;
    return true;
}

}  // namespace tovrelin::natpmp
