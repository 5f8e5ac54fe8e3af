/*
 * Builds and checks the punch datagram. encoded() writes magic, role, request id and sequence,
 * then appends a tag computed over exactly those bytes; decode() verifies the same layout and
 * recomputes the tag. Both derive the HMAC key through key(), so a tag fits one secret and one
 * request.
 */
#include "punch/direct_punch_packet.h"

#include <algorithm>
#include <cstring>

#include "base/crypto.h"
#include "punch/direct_punch_protocol.h"

namespace tovrelin::punch {

namespace {
constexpr std::uint8_t kMagic[4] = {'T', 'V', 'P', '1'};
// 4 magic + 1 role + 16 request id + 4 sequence; the tag fills the remaining 16 of 41 bytes.
constexpr std::size_t kAuthenticated = 25;
constexpr std::size_t kTagSize = 16;

ByteView view(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }
}  // namespace

Bytes DirectPunchPacket::key(ByteView secret, const Uuid& requestID) {
    return crypto::hkdfSha256(secret, ByteView(requestID.bytes), view(kPunchPacketKeyInfo), 32);
}

Bytes DirectPunchPacket::encoded(ByteView secret) const {
    Bytes out(kMagic, kMagic + 4);
    out.push_back(static_cast<std::uint8_t>(role));
    out.insert(out.end(), requestID.bytes.begin(), requestID.bytes.end());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(sequence >> shift));
    const Bytes tag = crypto::hmacSha256(key(secret, requestID), out);
    out.insert(out.end(), tag.begin(), tag.begin() + kTagSize);
    return out;
}

std::optional<DirectPunchPacket> DirectPunchPacket::decode(ByteView datagram, const Uuid& requestID, ByteView secret) {
    // The exact size comes first: the fixed offsets below rely on it.
    if (datagram.size() != size) return std::nullopt;
    if (!std::equal(kMagic, kMagic + 4, datagram.begin())) return std::nullopt;
    const std::uint8_t role = datagram[4];
    if (role != 1 && role != 2) return std::nullopt;
    if (!std::equal(requestID.bytes.begin(), requestID.bytes.end(), datagram.begin() + 5)) return std::nullopt;
    const Bytes tag = crypto::hmacSha256(key(secret, requestID), datagram.first(kAuthenticated));
    std::uint8_t difference = 0;
    // Differing bits pile up here, so the loop reveals no position.
    for (std::size_t i = 0; i < kTagSize; ++i) difference |= tag[i] ^ datagram[kAuthenticated + i];
    if (difference != 0) return std::nullopt;
    std::uint32_t sequence = 0;
    // Highest byte first, matching encoded(): 0, 0, 1, 2 gives 258.
    for (std::size_t i = 21; i < 25; ++i) sequence = (sequence << 8) | datagram[i];
    return DirectPunchPacket{static_cast<Role>(role), requestID, sequence};
}

}  // namespace tovrelin::punch
