#include "base/base64.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <random>

namespace tovrelin {
namespace {

struct Vector {
    std::string bytes;
    std::string standard;
    std::string url;
};

// RFC 4648 test vectors, plus bytes that land on the two alphabet-specific symbols.
const Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff", "+/8=", "-_8"},
    {"\xfb\xef\xbe", "++++", "----"},
    {"\xff\xff\xff", "////", "____"},
    {std::string("\0\0", 2), "AAA=", "AAA"},
};

TEST(Base64, KnownVectors) {
    for (const auto& vector : kVectors) {
        SCOPED_TRACE(vector.standard);
        Bytes bytes = toBytes(vector.bytes);
        EXPECT_EQ(base64Encode(bytes), vector.standard);
        EXPECT_EQ(base64UrlEncode(bytes), vector.url);
        EXPECT_EQ(base64Decode(vector.standard), bytes);
        EXPECT_EQ(base64UrlDecode(vector.url), bytes);
    }
}

TEST(Base64, RefusesNearMissesOfTheStandardForm) {
    const char* refused[] = {
        "Zg",            // padding missing
        "Zg=",           // length not a multiple of 4
        "Zm8",           // padding missing
        "Zg===",         // too much padding
        "Z===",          // a single symbol cannot make a byte
        "====",          // padding only
        "=Zg=",          // padding at the start
        "Z=g=",          // padding between symbols
        "Zg==Zg==",      // padding in the middle of the text
        "Zm8=Zm9v",      // padding in the middle of the text
        "Zh==",          // spare bits set after one byte
        "Zm9=",          // spare bits set after two bytes
        "Zm8=\n",        // trailing line break
        "Zm9v\n",        // trailing line break on a full group
        " Zm8=",         // leading space
        "Zm 8=",         // inner space
        "Zm9v\r\nYg==",  // line-wrapped text
        "-_8=",          // URL-safe alphabet
        "Zm9v_w==",      // one URL-safe symbol
        "Zm9v.A==",      // not an alphabet symbol
    };
    for (const char* text : refused) {
        EXPECT_EQ(base64Decode(text), std::nullopt) << text;
    }
    EXPECT_EQ(base64Decode(std::string_view("Zm8=\0", 5)), std::nullopt);
    EXPECT_EQ(base64Decode(std::string_view("Zm\0=", 4)), std::nullopt);
}

TEST(Base64, RefusesNearMissesOfTheUrlForm) {
    const char* refused[] = {
        "Zg==",    // padding
        "Zm8=",    // padding
        "Zg=",     // padding
        "Z",       // a single symbol cannot make a byte
        "Zm9vY",   // same, after a full group
        "Zh",      // spare bits set after one byte
        "Zm9",     // spare bits set after two bytes
        "+/8",     // standard alphabet
        "Zm9v/w",  // one standard symbol
        "Zm 8",    // space
        "Zm8\n",   // line break
    };
    for (const char* text : refused) {
        EXPECT_EQ(base64UrlDecode(text), std::nullopt) << text;
    }
}

// Every accepted text must be the one the encoder writes, or two devices could send different
// texts for the same token. Walk every possible final group, where the spare bits live.
TEST(Base64, AcceptsExactlyTheCanonicalFinalGroups) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string urlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    int mismatches = 0;
    auto check = [&](const std::string& text, bool url) {
        auto bytes = url ? base64UrlDecode(text) : base64Decode(text);
        if (!bytes) return;
        std::string again = url ? base64UrlEncode(*bytes) : base64Encode(*bytes);
        if (again != text && ++mismatches < 5) ADD_FAILURE() << "accepted non-canonical " << text;
    };
    for (std::size_t a = 0; a < 64; ++a) {
        for (std::size_t b = 0; b < 64; ++b) {
            check(std::string{alphabet[a], alphabet[b], '=', '='}, false);
            check(std::string{urlAlphabet[a], urlAlphabet[b]}, true);
            for (std::size_t c = 0; c < 64; ++c) {
                check(std::string{alphabet[a], alphabet[b], alphabet[c], '='}, false);
                check(std::string{urlAlphabet[a], urlAlphabet[b], urlAlphabet[c]}, true);
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
    // And every byte string decodes from its encoding, so nothing canonical is refused.
    for (int first = 0; first < 256; ++first) {
        for (int second = 0; second < 256; ++second) {
            Bytes one{std::uint8_t(first)};
            Bytes two{std::uint8_t(first), std::uint8_t(second)};
            ASSERT_EQ(base64Decode(base64Encode(two)), two);
            ASSERT_EQ(base64UrlDecode(base64UrlEncode(two)), two);
            if (second == 0) {
                ASSERT_EQ(base64Decode(base64Encode(one)), one);
                ASSERT_EQ(base64UrlDecode(base64UrlEncode(one)), one);
            }
        }
    }
}

TEST(Base64, RoundTripsRandomBytes) {
    std::mt19937 random(20240601);
    for (int round = 0; round < 500; ++round) {
        Bytes bytes(random() % 200);
        for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
        std::string standard = base64Encode(bytes);
        std::string url = base64UrlEncode(bytes);
        ASSERT_EQ(standard.size() % 4, 0u);
        ASSERT_EQ(url.find('='), std::string::npos);
        ASSERT_EQ(base64Decode(standard), bytes) << standard;
        ASSERT_EQ(base64UrlDecode(url), bytes) << url;
    }
}

// Base64 read as it stands in a JSON string, "\/" for a slash: the same bytes and the same refusals
// as the plain text, with the text read in blocks (slashes on both sides of a block's end).
TEST(Base64, DecodesTheTextOfAJsonString) {
    auto escaped = [](std::string_view text) {
        std::string out;
        for (char c : text) out += c == '/' ? std::string("\\/") : std::string(1, c);
        return out;
    };
    std::mt19937 random(11);
    std::vector<Bytes> samples;
    for (std::size_t size : {0u, 1u, 2u, 3u, 12'287u, 12'288u, 12'289u, 40'000u}) {
        Bytes bytes(size);
        for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
        samples.push_back(bytes);
    }
    samples.push_back(Bytes(12'289, 0xff));  // nothing but slashes
    for (const Bytes& bytes : samples) {
        const std::string text = base64Encode(bytes);
        SCOPED_TRACE(text.substr(0, 40) + "… of " + std::to_string(bytes.size()));
        EXPECT_EQ(base64DecodeJsonText(text), bytes);
        EXPECT_EQ(base64DecodeJsonText(escaped(text)), bytes);
    }
    const char* refused[] = {
        "Zg",            // padding missing
        "Zh==",          // spare bits set
        "Zm9v\\/w=",     // length not a multiple of 4 once unescaped
        "\\Zm9v",        // an escape that is not a slash
        "Zm9v\\",        // a backslash at the end
        "Zm8\\=",        // escaped padding
        "Zm\\\\/v",      // an escaped backslash
        "Zm9v\\/=\\/8",  // padding in the middle once unescaped
        "Zm9v\\n",       // another escape
    };
    for (const char* text : refused) EXPECT_EQ(base64DecodeJsonText(text), std::nullopt) << text;
}

// Long inputs go through whole blocks at a time; every length around the block sizes, and every
// place a foreign symbol can sit in a block, must behave as the short cases above.
TEST(Base64, LongTextsMatchOpenSslAndStayStrict) {
    std::mt19937 random(7);
    for (std::size_t size : {0u,  1u,  2u,  23u, 24u,  25u,  27u,  28u,   29u,   47u,    48u,
                             53u, 95u, 96u, 97u, 191u, 192u, 193u, 1000u, 4099u, 65536u, 1u << 21}) {
        SCOPED_TRACE(size);
        Bytes bytes(size);
        for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
        std::string reference((size + 2) / 3 * 4 + 1, '\0');
        reference.resize(static_cast<std::size_t>(
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(reference.data()), bytes.data(), static_cast<int>(size))));
        const std::string text = base64Encode(bytes);
        ASSERT_EQ(text, reference);
        ASSERT_EQ(base64Decode(text), bytes);
        ASSERT_EQ(base64UrlDecode(base64UrlEncode(bytes)), bytes);
    }
    Bytes bytes(150);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    const std::string text = base64Encode(bytes);  // 200 symbols, no padding
    for (char foreign : {'=', '-', '_', '.', ' ', '\n', '\0', '\x80', '\xff', '@', '[', '`', '{', ':'}) {
        for (std::size_t at = 0; at < text.size(); ++at) {
            if (foreign == '=' && at + 1 == text.size()) continue;  // may be padding that fits
            std::string broken = text;
            broken[at] = foreign;
            ASSERT_EQ(base64Decode(broken), std::nullopt) << int(foreign) << " at " << at;
        }
    }
}

}  // namespace
}  // namespace tovrelin
