/*
 * Checks the message builders and parsers against packets written as hex, so a change in layout
 * shows up as a changed digit. Builders are compared byte for byte, and parsers are fed the
 * captured answers below. Refused packets are mostly a valid one with a single fault, which ties
 * each refusal to one check in the parser. The epoch rule gets a table of clock readings on both
 * sides of its limits.
 */
#include "platform/natpmp/natpmp_messages.h"

#include <gtest/gtest.h>

namespace tovrelin::natpmp {
namespace {

// Answers as miniupnpd sent them to a request for TCP 5001 (PCP) and 5000 (NAT-PMP).
const char* kPcpGrant =
    "028100000000000400000005000000000000000000000000f2de87345fa89f8ed7656eae0600000013899c4100000000000000000000ffff64"
    "805b01";
const char* kNatpmpAddress = "008000000000000564805b01";
// Opcode byte 0x82 is the answer bit plus 2, a TCP mapping; result 0 and epoch 5 follow, then
// ports 0x1388 (5000) and 0x9c40 (40000) and a lifetime of 4.
const char* kNatpmpMapping = "008200000000000513889c4000000004";

TEST(NatpmpMessages, RequestsHaveTheWireLayout) {
    EXPECT_EQ(hexEncode(natpmpExternalAddressRequest()), "0000");
    EXPECT_EQ(hexEncode(natpmpMapRequest(true, 5000, 40000, 60)), "0002000013889c400000003c");
    // The deletion form: external port and lifetime are both zero, and the opcode byte changes to
    // 1 for UDP.
    EXPECT_EQ(hexEncode(natpmpMapRequest(false, 5000, 0, 0)), "000100001388000000000000");

    PcpMapRequest request;
    request.clientAddress = {192, 168, 77, 1};
    // Twelve different bytes, so a nonce that is shifted, cut or reordered cannot compare equal.
    for (std::size_t i = 0; i < request.nonce.size(); ++i) request.nonce[i] = std::uint8_t(i + 1);
    request.protocol = kIpProtocolUdp;
    request.internalPort = 51000;
    request.suggestedExternalPort = 50000;
    request.lifetime = 60;
    EXPECT_EQ(hexEncode(pcpMapRequest(request)),
              "020100000000003c"                    // version, opcode, reserved, lifetime
              "00000000000000000000ffffc0a84d01"    // client address, IPv4-mapped
              "0102030405060708090a0b0c"            // nonce
              "11000000c738c350"                    // protocol, reserved, internal and external port
              "00000000000000000000ffff00000000");  // no preferred external address
}

TEST(NatpmpMessages, ParsesRealAnswers) {
    const auto pcp = parsePcpMapAnswer(hexDecode(kPcpGrant));
    // ASSERT rather than EXPECT: it leaves the test here, before an empty optional is dereferenced
    // below.
    ASSERT_TRUE(pcp);
    EXPECT_EQ(pcp->resultCode, 0);
    EXPECT_EQ(pcp->lifetime, 4u);
    EXPECT_EQ(pcp->epoch, 5u);
    EXPECT_EQ(hexEncode(pcp->nonce), "f2de87345fa89f8ed7656eae");
    EXPECT_EQ(pcp->protocol, kIpProtocolTcp);
    EXPECT_EQ(pcp->internalPort, 5001);
    EXPECT_EQ(pcp->externalPort, 40001);
    ASSERT_TRUE(pcp->externalAddress);
    EXPECT_EQ(ipv4Text(*pcp->externalAddress), "100.128.91.1");

    const auto address = parseNatpmpAnswer(hexDecode(kNatpmpAddress));
    ASSERT_TRUE(address);
    EXPECT_EQ(address->opcode, kNatpmpOpExternalAddress);
    EXPECT_EQ(ipv4Text(address->externalAddress), "100.128.91.1");

    const auto mapping = parseNatpmpAnswer(hexDecode(kNatpmpMapping));
    ASSERT_TRUE(mapping);
    EXPECT_EQ(mapping->opcode, kNatpmpOpMapTcp);
    EXPECT_EQ(mapping->internalPort, 5000);
    EXPECT_EQ(mapping->externalPort, 40000);
    EXPECT_EQ(mapping->lifetime, 4u);
}

TEST(NatpmpMessages, PcpAnswersOutsideTheFormatAreDropped) {
    const Bytes good = hexDecode(kPcpGrant);
    struct Case {
        const char* what;
        Bytes packet;
    };
    // Works on a copy, so each case differs from the valid packet in one byte and `good` stays
    // intact for the next.
    auto changed = [&](std::size_t at, std::uint8_t value) {
        Bytes copy = good;
        copy[at] = value;
        return copy;
    };
    Bytes cut = good;
    // 56 is a whole number of words, so only the minimum length can refuse this packet.
    cut.resize(56);
    Bytes ragged = good;
    // 61 bytes is long enough and below the maximum, which leaves the word check alone to refuse
    // it.
    ragged.push_back(0);
    Bytes huge = good;
    // 1104 is the first multiple of 4 above 1100, so only the upper limit applies.
    huge.resize(1104);
    const Case cases[] = {
        {"shorter than a MAP answer", cut},
        {"not whole words", ragged},
        {"longer than PCP allows", huge},
        {"version 1", changed(0, 1)},
        {"a request, not an answer", changed(1, kPcpOpMap)},
        {"another opcode (PEER)", changed(1, 0x82)},
        {"empty", Bytes{}},
    };
    for (const auto& c : cases) EXPECT_FALSE(parsePcpMapAnswer(c.packet)) << c.what;

    Bytes withOption = good;
    // One more word makes 64 bytes, which still passes all the size checks.
    withOption.insert(withOption.end(), {0x01, 0x00, 0x00, 0x00});
    EXPECT_TRUE(parsePcpMapAnswer(withOption)) << "options after the body are skipped";

    Bytes ipv6 = good;
    // Byte 54 is the first 0xff of the mapped prefix, 10 bytes into the address at 44. The answer
    // must still parse, only without an address.
    ipv6[54] = 0x00;  // no longer ::ffff:a.b.c.d
    const auto answer = parsePcpMapAnswer(ipv6);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->externalAddress);
}

TEST(NatpmpMessages, NatpmpAnswersOutsideTheFormatAreDropped) {
    struct Case {
        const char* what;
        const char* hex;
        bool accepted;
    };
    // The two cut answers are one byte short, 11 of 12 and 15 of 16. The two of header length
    // differ only in the result, 3 against 0, which decides whether stopping after the epoch is
    // accepted.
    const Case cases[] = {
        {"address answer cut short", "008000000000000564805b", false},
        {"mapping answer cut short", "008200000000000513889c40000000", false},
        {"error answer of header length", "0082000300000005", true},
        {"success answer of header length", "0082000000000005", false},
        {"version 1", "018000000000000564805b01", false},
        {"no answer bit", "000000000000000564805b01", false},
        {"unknown opcode", "008300000000000513889c4000000004", false},
        {"trailing bytes are ignored", "008000000000000564805b0100000000", true},
    };
    for (const auto& c : cases) EXPECT_EQ(parseNatpmpAnswer(hexDecode(c.hex)).has_value(), c.accepted) << c.what;
}

TEST(NatpmpMessages, UnsupportedVersionAnswersAreRecognised) {
    // Result 1 as a 16-bit number at offset 2; the PCP packet below carries it in the single byte
    // at offset 3.
    EXPECT_TRUE(isUnsupportedVersionAnswer(hexDecode("0081000100000005")));  // NAT-PMP gateway to PCP
    EXPECT_TRUE(isUnsupportedVersionAnswer(
        hexDecode("028100010000000000000005000000000000000000000000")));  // PCP gateway of another version
    EXPECT_FALSE(isUnsupportedVersionAnswer(hexDecode(kPcpGrant)));
    EXPECT_FALSE(isUnsupportedVersionAnswer(hexDecode("0001000100000005")));  // no answer bit
    // Two bytes are too few to hold a result, so the size check has to answer before offset 3 is
    // read.
    EXPECT_FALSE(isUnsupportedVersionAnswer(hexDecode("0081")));
}

TEST(NatpmpMessages, PcpAnnouncementsGiveTheirEpoch) {
    // Twelve bytes spelled out plus 24 zero digits give the 24-byte minimum, with the epoch in the
    // third word.
    const std::string announce =
        "02800000"
        "00000000"
        "00000007" +
        std::string(24, '0');
    EXPECT_EQ(parsePcpAnnounceEpoch(hexDecode(announce)), 7u);
    struct Case {
        const char* what;
        std::string hex;
    };
    // Forty digits are 20 bytes, still whole words, so the minimum length is what refuses them.
    // substr(8) drops the first four bytes, letting a case swap in another version, opcode and
    // result while the epoch stays.
    for (const Case& c : {Case{"too short", announce.substr(0, 40)}, Case{"not whole words", announce + "00"},
                          Case{"an error", "02800001" + announce.substr(8)}, Case{"a MAP answer", kPcpGrant},
                          Case{"a request", "02000000" + announce.substr(8)}}) {
        EXPECT_FALSE(parsePcpAnnounceEpoch(hexDecode(c.hex))) << c.what;
    }
}

TEST(NatpmpMessages, AnEpochThatWentBackOrRanAwayMeansTheGatewayLostState) {
    struct Case {
        std::uint32_t previous;
        std::uint32_t epoch;
        double clientElapsed;
        bool lost;
    };
    for (const Case& c : {
             Case{1000, 1000, 0, false}, Case{1000, 1999, 1000, false},  // both clocks moved alike
             Case{1000, 999, 0, false},                                  // a second back is rounding
             Case{1000, 998, 0, true},                                   // further back: restarted
             Case{100000, 7, 30, true},                                  // a restart
             Case{1000, 1030, 1800, true},   // the gateway's clock stood still: it restarted meanwhile
             Case{1000, 3000, 10, true},     // ran far ahead of ours
             Case{1000, 1950, 1000, false},  // a little slower is within the slack
             Case{1000, 1900, 1000, true},   // a tenth slower is not
         }) {
        // The message prints the three inputs, since the rows have no names to tell them apart.
        EXPECT_EQ(gatewayLostState(c.previous, c.epoch, c.clientElapsed), c.lost)
            << c.previous << " -> " << c.epoch << " after " << c.clientElapsed << " s";
    }
}

}  // namespace
}  // namespace tovrelin::natpmp
