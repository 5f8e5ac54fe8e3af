#include "pairing/transport/pairing_validation.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/crypto.h"
#include "pairing/transport/pairing_error.h"

namespace tovrelin::pairing::transport {
namespace {

namespace V = PairingValidation;

TEST(PairingValidationTest, Ipv4ParsesOnlyStrictDottedQuads) {
    EXPECT_EQ(V::ipv4("0.0.0.0"), 0u);
    EXPECT_EQ(V::ipv4("255.255.255.255"), 0xFFFFFFFFu);
    EXPECT_EQ(V::ipv4("192.168.1.10"), 0xC0A8010Au);
    EXPECT_EQ(V::ipv4("10.0.0.0"), 0x0A000000u);
    for (const char* text : {"1.2.3", "1.2.3.4.5", ".1.2.3", "1.2.3.", "1..2.3", " 1.2.3.4", "1.2.3.4 ", "01.2.3.4",
                             "1.2.3.256", "+1.2.3.4", "1.-2.3.4", "1.2.3.\xD9\xA4", "1.2.3.4\xCC\x81", "", "...",
                             "1.2.3.0x1", "1.2.3.1000", "00.1.2.3"}) {
        EXPECT_FALSE(V::ipv4(text).has_value()) << text;
    }
}

TEST(PairingValidationTest, PrivateRangesIncludeTheirEdges) {
    for (const char* text :
         {"10.0.0.0", "10.255.255.255", "172.16.0.0", "172.31.255.255", "192.168.0.255", "192.168.255.255"}) {
        EXPECT_TRUE(V::privateIPv4(text)) << text;
    }
    for (const char* text : {"172.32.0.1", "172.15.255.255", "192.169.0.1", "100.64.0.1", "8.8.8.8", "127.0.0.1",
                             "169.254.1.1", "010.0.0.1", "10.0.0", ""}) {
        EXPECT_FALSE(V::privateIPv4(text)) << text;
    }
}

TEST(PairingValidationTest, KeyAcceptsOnlyCanonicalBase64OfThirtyTwoBytes) {
    const std::string canonical = base64Encode(Bytes(32, 0xAB));
    ASSERT_EQ(canonical.size(), 44u);
    EXPECT_TRUE(V::key(canonical));

    std::string spareBits = canonical;
    spareBits[42] = char(spareBits[42] + 1);  // the last data character also holds two spare bits
    const std::string urlSafe = base64Encode(Bytes(32, 0xFF));
    std::string urlAlphabet = urlSafe;
    for (char& c : urlAlphabet) {
        if (c == '/') c = '_';
        if (c == '+') c = '-';
    }
    for (const std::string& text :
         {canonical.substr(0, 43), spareBits, base64Encode(Bytes(31, 1)), base64Encode(Bytes(33, 1)), urlAlphabet,
          canonical + "\n", canonical + " ", canonical.substr(0, 20) + "\n" + canonical.substr(20), std::string()}) {
        EXPECT_FALSE(V::key(text)) << text;
    }
    EXPECT_TRUE(V::key(urlSafe));
}

TEST(PairingValidationTest, NameCountsUserPerceivedCharacters) {
    const std::string e = "e\xCC\x81";  // e with a combining acute: one character, two scalars
    std::string combined48;
    for (int i = 0; i < 48; ++i) combined48 += e;
    struct Case {
        std::string name;
        bool valid;
    };
    const Case cases[] = {
        {std::string(48, 'a'), true},
        {std::string(49, 'a'), false},
        {combined48, true},
        {combined48 + "a", false},
        {"Kim's iPhone", true},
        {"\xEC\x95\x84\xEC\x9D\xB4\xED\x8F\xB0", true},  // Korean
        {"", false},
        {" phone", false},
        {"phone ", false},
        {"phone\n", false},
        {"\nphone", false},
        {"ph\tone", false},
        {"phone\xE2\x80\xA8", false},                             // line separator at the end
        {"\xC2\xA0phone", false},                                 // no-break space at the start
        {"ph\xE2\x80\x8Done", false},                             // zero-width joiner (format character)
        {"ph\x7Fone", false},                                     // delete (control character)
        {"ph\xC2\x85one", false},                                 // next line inside (control character)
        {"ph\xFFone", false},                                     // not UTF-8
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9", false},  // composed emoji use a joiner
    };
    for (const Case& c : cases) EXPECT_EQ(V::name(c.name), c.valid) << c.name;
}

TEST(PairingValidationTest, NameIsCappedInBytesWhateverTheCharacterCount) {
    // 48 characters of four bytes each stay within the cap; 48 characters of six bytes do not.
    std::string fourByte;
    std::string sixByte;
    for (int i = 0; i < 48; ++i) {
        fourByte += "\xF0\x9F\x98\x80";         // one emoji
        sixByte += "\xF0\x9F\x98\x80\xCC\x81";  // emoji with a combining mark: still one character
    }
    EXPECT_TRUE(V::name(fourByte));
    EXPECT_GT(sixByte.size(), V::kMaximumNameBytes);
    EXPECT_FALSE(V::name(sixByte));
}

TEST(PairingValidationTest, PublicKeyNeedsAUsableX25519Key) {
    const auto key = crypto::X25519PrivateKey::generate().publicKey().raw();
    EXPECT_TRUE(V::publicKey(base64Encode(key)));
    EXPECT_FALSE(V::publicKey(base64Encode(Bytes(32, 0))));  // a low-order point: no shared secret
    EXPECT_FALSE(V::publicKey(base64Encode(key).substr(0, 43)));
    EXPECT_FALSE(V::publicKey(base64Encode(Bytes(31, 9))));
}

TEST(PairingErrorTest, RawValuesMessagesAndJson) {
    EXPECT_EQ(PairingError::invalid().rawValue(), "invalid");
    EXPECT_STREQ(PairingError::invalid().what(),
                 "The pairing details could not be verified. Scan a new QR from your home Mac.");
    EXPECT_STREQ(PairingError::expired().what(), "This invitation expired. Show a new QR on your home Mac.");
    EXPECT_STREQ(PairingError::unavailable().what(),
                 "Cannot reach your home Mac. Join the same home Wi-Fi, allow local network access, and try again.");
    EXPECT_STREQ(PairingError::rejected().what(), "The Mac declined pairing. Show a new QR to try again.");
    EXPECT_STREQ(PairingError::occupied().what(), "Another device is using this invitation. Show a new QR.");

    EXPECT_EQ(PairingError::fromRawValue("occupied"), PairingErrorCase::occupied);
    EXPECT_FALSE(PairingError::fromRawValue("Occupied").has_value());
    EXPECT_EQ(writeJson(pairingErrorToJson(PairingErrorCase::occupied)), "\"occupied\"");
    EXPECT_EQ(pairingErrorFromJson(Json("expired")), PairingErrorCase::expired);
    EXPECT_THROW(pairingErrorFromJson(Json("Expired")), JsonError);
    EXPECT_THROW(pairingErrorFromJson(Json(1)), JsonError);
    EXPECT_EQ(PairingError::expired(), PairingError::expired());
    EXPECT_FALSE(PairingError::expired() == PairingError::invalid());
}

}  // namespace
}  // namespace tovrelin::pairing::transport
