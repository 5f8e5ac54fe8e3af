/*
 * Checks the STUN code's two byte-level steps without a socket: the request it sends and the
 * mapped address it reads from an answer. attribute() encodes one attribute, response() puts a
 * body of them behind a 20-byte header, and the tests hand the datagram to mappedAddress along
 * with the transaction it must carry. Bad answers come from overwriting header bytes or from
 * declaring a length that disagrees with the body, and the expected outcome is then nullopt.
 */
#include "punch/direct_stun.h"

#include <gtest/gtest.h>

namespace tovrelin::punch {
namespace {

const Bytes kTransaction{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

Bytes attribute(std::uint16_t type, Bytes value) {
    // The length field holds the unpadded size, while zeros fill the attribute to a multiple of 4:
    // the six bytes of "server" give length 6 in a 12-byte attribute.
    Bytes out{std::uint8_t(type >> 8), std::uint8_t(type), std::uint8_t(value.size() >> 8), std::uint8_t(value.size())};
    out.insert(out.end(), value.begin(), value.end());
    while (out.size() % 4) out.push_back(0);
    return out;
}

// `declared` replaces the true body length in the header, so that header and datagram can
// disagree. The true length counts padding but not the header.
Bytes response(const std::vector<Bytes>& attributes, std::optional<std::size_t> declared = std::nullopt,
               const Bytes& transaction = kTransaction) {
    Bytes body;
    for (const auto& a : attributes) body.insert(body.end(), a.begin(), a.end());
    const std::size_t length = declared.value_or(body.size());
    Bytes out{0x01, 0x01, std::uint8_t(length >> 8), std::uint8_t(length), 0x21, 0x12, 0xA4, 0x42};
    out.insert(out.end(), transaction.begin(), transaction.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The port is XORed with the cookie's first two bytes and the address with all four: 0xE83A ^
// 0x2112 = 0xC928 = 51496, and 0x20 ^ 0x21 = 1 starts the address.
const Bytes kXorValue{0, 1, 0xE8, 0x3A, 0x20, 0x10, 0xA7, 0x46};  // 1.2.3.4:51496
const Bytes kPlainValue{0, 1, 0x1F, 0x90, 203, 0, 113, 9};        // 203.0.113.9:8080

TEST(DirectSTUNTest, BindingRequestIsTheFixedHeaderAndTransaction) {
    const Bytes request = DirectSTUN::bindingRequest(kTransaction);
    Bytes expected{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    expected.insert(expected.end(), kTransaction.begin(), kTransaction.end());
    EXPECT_EQ(request, expected);
    EXPECT_EQ(DirectSTUN::servers().size(), 2u);
    EXPECT_EQ(DirectSTUN::servers()[0].port, 19302);
    EXPECT_EQ(DirectSTUN::servers()[1].port, 3478);
}

TEST(DirectSTUNTest, MappedAddressCases) {
    using M = DirectSTUN::MappedAddress;
    Bytes ipv6Xor{0, 2, 0xE8, 0x3A};
    ipv6Xor.resize(20, 7);
    Bytes longPlain = kPlainValue;
    longPlain.resize(12, 0);
    Bytes otherTransaction = kTransaction;
    otherTransaction[11] = 99;
    Bytes withTrailing = response({attribute(0x0020, kXorValue)});
    withTrailing.insert(withTrailing.end(), {0xFF, 0xFF, 0xFF});
    Bytes errorResponse = response({attribute(0x0020, kXorValue)});
    errorResponse[1] = 0x11;
    Bytes badCookie = response({attribute(0x0020, kXorValue)});
    badCookie[7] = 0;

    struct Case {
        const char* name;
        Bytes datagram;
        std::optional<M> expected;
    };
    // One 8-byte value makes a 12-byte body, so a declared 0 leaves the attribute outside the
    // message and a declared 40 reaches past the 32-byte datagram.
    const std::vector<Case> cases{
        {"xor", response({attribute(0x0020, kXorValue)}), M{"1.2.3.4", 51496}},
        {"plain reads bytes as they stand", response({attribute(0x0001, kXorValue)}), M{"32.16.167.70", 0xE83A}},
        {"xor after plain wins", response({attribute(0x0001, kPlainValue), attribute(0x0020, kXorValue)}),
         M{"1.2.3.4", 51496}},
        {"second plain wins", response({attribute(0x0001, kXorValue), attribute(0x0001, kPlainValue)}),
         M{"203.0.113.9", 8080}},
        {"long plain value read", response({attribute(0x0001, longPlain)}), M{"203.0.113.9", 8080}},
        {"short value skipped", response({attribute(0x0001, Bytes{0, 1, 0, 80})}), std::nullopt},
        {"ipv6 skipped", response({attribute(0x0020, ipv6Xor)}), std::nullopt},
        {"unknown type skipped", response({attribute(0x8022, toBytes("server")), attribute(0x0020, kXorValue)}),
         M{"1.2.3.4", 51496}},
        {"length zero", response({attribute(0x0020, kXorValue)}, 0), std::nullopt},
        {"length past datagram", response({attribute(0x0020, kXorValue)}, 40), std::nullopt},
        {"other transaction", response({attribute(0x0020, kXorValue)}, std::nullopt, otherTransaction), std::nullopt},
        {"error response", errorResponse, std::nullopt},
        {"bad cookie", badCookie, std::nullopt},
        {"trailing bytes ignored", withTrailing, M{"1.2.3.4", 51496}},
        {"short datagram", Bytes(19, 1), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DirectSTUN::mappedAddress(c.datagram, kTransaction), c.expected) << c.name;
    }
}

TEST(DirectSTUNTest, AttributeValueRunningPastTheDatagramDiscardsEarlierResults) {
    // The declared message length covers only the header of the second attribute, whose value
    // would run beyond the datagram.
    Bytes datagram = response({attribute(0x0001, kPlainValue)});
    const Bytes truncated{0x00, 0x20, 0x00, 0x08};
    datagram.insert(datagram.end(), truncated.begin(), truncated.end());
    // The length must cover the four added bytes: 36 - 20 = 16. Left at 12, they would count as
    // trailing bytes, which are ignored, and the first address would be returned.
    const std::size_t length = datagram.size() - 20;
    datagram[2] = std::uint8_t(length >> 8);
    datagram[3] = std::uint8_t(length);
    EXPECT_EQ(DirectSTUN::mappedAddress(datagram, kTransaction), std::nullopt);
}

}  // namespace
}  // namespace tovrelin::punch
