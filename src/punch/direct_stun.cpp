/*
 * Builds STUN Binding requests and reads the public IPv4 address and port out of the replies. The
 * same 12-byte transaction identifier goes into the request and later into the parser, which drops
 * a reply that does not echo it. No state is kept between the two calls, so the caller holds the
 * identifier.
 */
#include "punch/direct_stun.h"

#include <algorithm>
#include <iterator>

namespace tovrelin::punch::DirectSTUN {

namespace {
constexpr std::uint8_t kCookie[4] = {0x21, 0x12, 0xA4, 0x42};

std::string dotted(const std::uint8_t* four) {
    return std::to_string(four[0]) + "." + std::to_string(four[1]) + "." + std::to_string(four[2]) + "." +
           std::to_string(four[3]);
}
}  // namespace

const std::vector<Server>& servers() {
    // Built on the first call and kept, so the returned reference stays valid.
    static const std::vector<Server> list{{"stun.l.google.com", 19302}, {"stun.cloudflare.com", 3478}};
    return list;
}

Bytes bindingRequest(ByteView transactionID) {
    // Sized once and filled: growing the eight header bytes by the identifier makes GCC 12 see a
    // copy past the first buffer (-Warray-bounds) where there is none.
    static constexpr std::uint8_t kHeader[] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    Bytes out(sizeof kHeader + transactionID.size());
    std::copy(std::begin(kHeader), std::end(kHeader), out.begin());
    std::copy(transactionID.begin(), transactionID.end(), out.begin() + sizeof kHeader);
    return out;
}

std::optional<MappedAddress> mappedAddress(ByteView datagram, ByteView transactionID) {
    const std::size_t size = datagram.size();
    // The fixed header is 20 bytes; the checks below index into it unguarded.
    if (size < 20) return std::nullopt;
    if (datagram[0] != 0x01 || datagram[1] != 0x01) return std::nullopt;
    if (!std::equal(kCookie, kCookie + 4, datagram.begin() + 4)) return std::nullopt;
    // The size test comes first: the comparison reads as many datagram bytes as the identifier
    // has.
    if (transactionID.size() != 12 || !std::equal(transactionID.begin(), transactionID.end(), datagram.begin() + 8)) {
        return std::nullopt;
    }
    const std::size_t length = (std::size_t(datagram[2]) << 8) | datagram[3];
    const std::size_t end = 20 + length;
    if (end > size || length < 4) return std::nullopt;

    std::optional<MappedAddress> mapped;
    std::size_t offset = 20;
    while (offset + 4 <= end) {
        const unsigned type = (unsigned(datagram[offset]) << 8) | datagram[offset + 1];
        const std::size_t valueLength = (std::size_t(datagram[offset + 2]) << 8) | datagram[offset + 3];
        const std::size_t value = offset + 4;
        // A value running past the datagram discards everything, even a plain address already
        // found.
        if (value + valueLength > size) return std::nullopt;
        if (valueLength >= 8 && datagram[value + 1] == 1) {
            const std::uint16_t port =
                static_cast<std::uint16_t>((unsigned(datagram[value + 2]) << 8) | datagram[value + 3]);
            std::uint8_t address[4];
            std::copy_n(datagram.begin() + std::ptrdiff_t(value + 4), 4, address);
            if (type == 0x0020) {
                // The XOR form is masked with the cookie: a port received as 0x3344 becomes
                // 0x1256, or 4694.
                for (int i = 0; i < 4; ++i) address[i] ^= kCookie[i];
                return MappedAddress{dotted(address), static_cast<std::uint16_t>(port ^ 0x2112)};
            }
            // Kept only as a fallback while the scan goes on for the XOR form.
            if (type == 0x0001) mapped = MappedAddress{dotted(address), port};
        }
        // Values are padded to four bytes: a length of 5 skips 3 more, a length of 8 none.
        offset = value + valueLength + (4 - valueLength % 4) % 4;
    }
    return mapped;
}

}  // namespace tovrelin::punch::DirectSTUN
