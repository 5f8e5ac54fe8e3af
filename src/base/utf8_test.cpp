#include "base/utf8.h"

#include <unicode/utf8.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tovrelin {
namespace {

std::u32string values(const std::vector<Utf8Scalar>& scalars) {
    std::u32string out;
    for (const auto& scalar : scalars) out.push_back(scalar.value);
    return out;
}

std::u32string replacements(std::size_t count) { return std::u32string(count, U'\uFFFD'); }

TEST(Utf8, DecodesWhatIsWellFormedAndTakesIllFormedBytesOneAtATime) {
    const struct {
        const char* label;
        std::string text;
        std::optional<std::u32string> wellFormed;  // and what skipping leaves, when it is none
        std::u32string skipped;
        std::u32string replaced;
    } cases[] = {
        {"empty", "", U"", U"", U""},
        {"ASCII with a NUL and DEL", std::string("a\0\x7F", 3), std::u32string(U"a\0\x7F", 3),
         std::u32string(U"a\0\x7F", 3), std::u32string(U"a\0\x7F", 3)},
        {"smallest two-byte", "\xC2\x80", U"\u0080", U"\u0080", U"\u0080"},
        {"largest two-byte", "\xDF\xBF", U"\u07FF", U"\u07FF", U"\u07FF"},
        {"smallest three-byte", "\xE0\xA0\x80", U"\u0800", U"\u0800", U"\u0800"},
        {"last before the surrogates", "\xED\x9F\xBF", U"\uD7FF", U"\uD7FF", U"\uD7FF"},
        {"first after the surrogates", "\xEE\x80\x80", U"\uE000", U"\uE000", U"\uE000"},
        {"largest three-byte", "\xEF\xBF\xBF", U"\uFFFF", U"\uFFFF", U"\uFFFF"},
        {"smallest four-byte", "\xF0\x90\x80\x80", U"\U00010000", U"\U00010000", U"\U00010000"},
        {"largest scalar", "\xF4\x8F\xBF\xBF", U"\U0010FFFF", U"\U0010FFFF", U"\U0010FFFF"},
        {"a U+FFFD in the text is kept", "\xEF\xBF\xBD", U"\uFFFD", U"\uFFFD", U"\uFFFD"},
        {"overlong NUL", "\xC0\x80", std::nullopt, U"", replacements(2)},
        {"overlong slash", "\xC1\xAF", std::nullopt, U"", replacements(2)},
        {"overlong three-byte", "\xE0\x9F\xBF", std::nullopt, U"", replacements(3)},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", std::nullopt, U"", replacements(4)},
        {"first surrogate", "\xED\xA0\x80", std::nullopt, U"", replacements(3)},
        {"last surrogate", "\xED\xBF\xBF", std::nullopt, U"", replacements(3)},
        {"surrogate pair as CESU-8", "\xED\xA0\xBD\xED\xB8\x80", std::nullopt, U"", replacements(6)},
        {"past U+10FFFF", "\xF4\x90\x80\x80", std::nullopt, U"", replacements(4)},
        {"lead byte F5", "\xF5\x80\x80\x80", std::nullopt, U"", replacements(4)},
        {"bytes FE and FF", "\xFE\xFF", std::nullopt, U"", replacements(2)},
        {"stray continuation",
         "\x80"
         "a",
         std::nullopt, U"a",
         U"\uFFFD"
         U"a"},
        {"truncated at the end", "a\xE2\x82", std::nullopt, U"a", U"a" + replacements(2)},
        {"truncated before ASCII",
         "\xE2\x82"
         "b",
         std::nullopt, U"b", replacements(2) + U"b"},
        {"truncated before a whole sequence", "\xF0\x9F\x98\xF0\x9F\x98\x80", std::nullopt, U"\U0001F600",
         replacements(3) + U"\U0001F600"},
        {"two-byte lead before a lead", "\xC3\xC3\xA9", std::nullopt, U"\u00E9", U"\uFFFD\u00E9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(decodeWellFormedUtf8(c.text), c.wellFormed);
        EXPECT_EQ(values(decodeUtf8(c.text, IllFormedUtf8::skip)), c.skipped);
        EXPECT_EQ(values(decodeUtf8(c.text, IllFormedUtf8::replace)), c.replaced);
    }
}

// Where each scalar stands in the text, an ill-formed byte one byte long.
TEST(Utf8, PlacesEveryScalar) {
    const std::string text = "\xC3\xA9\xE2\x82x\xF0\x9F\x98\x80\xFF";
    const std::vector<Utf8Scalar> expected = {
        {0xE9, 0, 2}, {0xFFFD, 2, 1}, {0xFFFD, 3, 1}, {'x', 4, 1}, {0x1F600, 5, 4}, {0xFFFD, 9, 1},
    };
    EXPECT_EQ(decodeUtf8(text, IllFormedUtf8::replace), expected);
    EXPECT_EQ(readUtf8Scalar(text, 5), (Utf8Scalar{0x1F600, 5, 4}));
    EXPECT_EQ(readUtf8Scalar(text, 2), std::nullopt);
    EXPECT_EQ(readUtf8Scalar(text, text.size()), std::nullopt);
}

// ICU's reader, independent of ours, agrees on which short texts are well-formed and what they hold.
TEST(Utf8, AgreesWithIcuOnEveryShortText) {
    auto check = [](const std::string& text) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        const auto length = static_cast<std::int32_t>(text.size());
        std::u32string icu;
        bool wellFormed = true;
        for (std::int32_t index = 0; index < length;) {
            UChar32 scalar;
            U8_NEXT(bytes, index, length, scalar);
            if (scalar < 0) wellFormed = false;
            icu.push_back(static_cast<char32_t>(scalar));
        }
        const auto ours = decodeWellFormedUtf8(text);
        if (ours.has_value() != wellFormed || (ours && *ours != icu)) {
            std::string hex;
            for (unsigned char byte : text) hex += " " + std::to_string(byte);
            ADD_FAILURE() << "bytes" << hex << ": ICU says " << (wellFormed ? "well-formed" : "ill-formed");
            return false;
        }
        return true;
    };
    for (unsigned a = 0; a < 256; ++a) {
        for (unsigned b = 0; b < 256; ++b) {
            if (!check({char(a), char(b)})) return;
            if (a < 0xE0) continue;
            for (unsigned c = 0; c < 256; ++c) {
                if (!check({char(a), char(b), char(c)})) return;
                if (a < 0xF0 || (c != 0x7F && c != 0x80 && c != 0xBF && c != 0xC0)) continue;
                for (unsigned d : {0x7Fu, 0x80u, 0xBFu, 0xC0u}) {
                    if (!check({char(a), char(b), char(c), char(d)})) return;
                }
            }
        }
    }
}

}  // namespace
}  // namespace tovrelin
