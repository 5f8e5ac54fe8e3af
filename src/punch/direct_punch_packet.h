#pragma once
// The small authenticated UDP datagram both ends of a hole punch fire at each other: magic,
// role, request id, sequence and a truncated HMAC keyed from the request's secret. A valid one
// proves it comes from the other end of this very request, so its source is the address to use.

#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/uuid.h"

namespace tovrelin::punch {

struct DirectPunchPacket {
    enum class Role : std::uint8_t { phone = 1, mac = 2 };
    static constexpr std::size_t size = 41;

    Role role = Role::mac;
    Uuid requestID;
    std::uint32_t sequence = 0;

    static Bytes key(ByteView secret, const Uuid& requestID);
    Bytes encoded(ByteView secret) const;
    // Nothing when the bytes are not a valid packet of this request. Cheap checks come before
    // the HMAC, and the tag comparison always runs over all 16 bytes.
    static std::optional<DirectPunchPacket> decode(ByteView datagram, const Uuid& requestID, ByteView secret);

    bool operator==(const DirectPunchPacket&) const = default;
};

}  // namespace tovrelin::punch
