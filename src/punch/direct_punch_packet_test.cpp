/*
 * Pins the punch packet's layout, key derivation and tag against values computed here from the
 * crypto primitives, then checks that decoding returns what was encoded and refuses altered
 * datagrams. The tests share one fixed request id and secret, so an encoding can be repeated
 * exactly.
 */
#include "punch/direct_punch_packet.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "punch/direct_punch_protocol.h"

namespace tovrelin::punch {
namespace {

const Uuid kRequest = *Uuid::parse("7F1C2A4E-9B3D-4C5E-8F60-112233445566");
const Bytes kSecret(16, 0x5A);

TEST(DirectPunchPacketTest, LayoutAndKeyMatchAnIndependentComputation) {
    const Bytes bytes = DirectPunchPacket{DirectPunchPacket::Role::phone, kRequest, 1}.encoded(kSecret);
    ASSERT_EQ(bytes.size(), DirectPunchPacket::size);
    EXPECT_EQ(toString(ByteView(bytes).first(4)), "TVP1");
    EXPECT_EQ(bytes[4], 1);
    EXPECT_TRUE(std::equal(kRequest.bytes.begin(), kRequest.bytes.end(), bytes.begin() + 5));
    EXPECT_EQ(Bytes(bytes.begin() + 21, bytes.begin() + 25), (Bytes{0, 0, 0, 1}));
    // Derived here without DirectPunchPacket::key, so a change to its salt, info text or length
    // shows up.
    const Bytes key = crypto::hkdfSha256(kSecret, kRequest.bytes, toBytes(kPunchPacketKeyInfo), 32);
    EXPECT_EQ(DirectPunchPacket::key(kSecret, kRequest), key);
    const Bytes tag = crypto::hmacSha256(key, ByteView(bytes).first(25));
    EXPECT_EQ(Bytes(bytes.begin() + 25, bytes.end()), Bytes(tag.begin(), tag.begin() + 16));

    // The highest sequence must fill all four bytes, and encoding the same packet twice must give
    // the same bytes, since nothing random goes in.
    const Bytes highest = DirectPunchPacket{DirectPunchPacket::Role::mac, kRequest, 4294967295u}.encoded(kSecret);
    EXPECT_EQ(Bytes(highest.begin() + 21, highest.begin() + 25), (Bytes{255, 255, 255, 255}));
    EXPECT_EQ(highest, (DirectPunchPacket{DirectPunchPacket::Role::mac, kRequest, 4294967295u}.encoded(kSecret)));
}

TEST(DirectPunchPacketTest, RoundTripsBothRoles) {
    for (auto role : {DirectPunchPacket::Role::phone, DirectPunchPacket::Role::mac}) {
        const DirectPunchPacket packet{role, kRequest, 77};
        EXPECT_EQ(DirectPunchPacket::decode(packet.encoded(kSecret), kRequest, kSecret), packet);
    }
}

TEST(DirectPunchPacketTest, RejectsEveryKindOfBadDatagram) {
    const Bytes good = DirectPunchPacket{DirectPunchPacket::Role::phone, kRequest, 9}.encoded(kSecret);
    // Edits a copy, so each case differs from the valid datagram in one respect.
    auto changed = [&](auto edit) {
        Bytes copy = good;
        edit(copy);
        return copy;
    };
    // One flipped bit in the secret or the request id must be enough for a refusal.
    Bytes otherSecret = kSecret;
    otherSecret[0] ^= 1;
    Uuid otherRequest = kRequest;
    otherRequest.bytes[15] ^= 1;
    struct Case {
        const char* name;
        Bytes datagram;
        Uuid request;
        Bytes secret;
    };
    // Size, magic, role and request id fail on their own checks. The swapped role 2 is a valid
    // value and the sequence has no check of its own, so those two must be caught by the tag, like
    // the flipped tag bit at offset 40, the last byte.
    const std::vector<Case> cases{
        {"40 bytes", Bytes(good.begin(), good.end() - 1), kRequest, kSecret},
        {"42 bytes", changed([](Bytes& b) { b.push_back(0); }), kRequest, kSecret},
        {"magic", changed([](Bytes& b) { b[3] = '2'; }), kRequest, kSecret},
        {"role 0", changed([](Bytes& b) { b[4] = 0; }), kRequest, kSecret},
        {"role 3", changed([](Bytes& b) { b[4] = 3; }), kRequest, kSecret},
        {"role swapped", changed([](Bytes& b) { b[4] = 2; }), kRequest, kSecret},
        {"sequence bit", changed([](Bytes& b) { b[24] ^= 0x10; }), kRequest, kSecret},
        {"tag bit", changed([](Bytes& b) { b[40] ^= 0x01; }), kRequest, kSecret},
        {"other secret", good, kRequest, otherSecret},
        {"other request", good, otherRequest, kSecret},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(DirectPunchPacket::decode(c.datagram, c.request, c.secret)) << c.name;
    }
}

// Seven foreign bytes precede the packet: offsets taken from the buffer's start would miss the
// magic.
TEST(DirectPunchPacketTest, OffsetsCountFromTheViewNotTheBuffer) {
    Bytes buffer(7, 0xEE);
    const Bytes packet = DirectPunchPacket{DirectPunchPacket::Role::phone, kRequest, 3}.encoded(kSecret);
    buffer.insert(buffer.end(), packet.begin(), packet.end());
    EXPECT_TRUE(DirectPunchPacket::decode(ByteView(buffer).subspan(7), kRequest, kSecret));
}

}  // namespace
}  // namespace tovrelin::punch
