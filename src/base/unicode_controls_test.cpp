#include "base/unicode_controls.h"

#include <unicode/uchar.h>

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"

namespace tovrelin {
namespace {

std::string utf8(char32_t c) {
    std::string out;
    appendUtf8(out, c);
    return out;
}

// The table without ICU says of every scalar what ICU's general categories say.
TEST(UnicodeControls, EveryScalarIsJudgedAsIcuJudgesIt) {
    int disagreements = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const auto category = u_charType(static_cast<UChar32>(c));
        const bool icu = category == U_CONTROL_CHAR || category == U_FORMAT_CHAR;
        if (hasControlOrFormatScalar("a" + utf8(c) + "b") != icu && ++disagreements <= 10) {
            ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c) << " ICU says " << icu;
        }
    }
    EXPECT_EQ(disagreements, 0);
}

TEST(UnicodeControls, TextThatIsNotUtf8CountsAsHiding) {
    const struct {
        const char* label;
        std::string text;
        bool hiding;
    } cases[] = {
        {"empty", "", false},
        {"plain and Korean", "Kim\xEC\x9D\x98 iPhone", false},
        {"emoji", "\xF0\x9F\x98\x80", false},
        {"lone continuation byte", "a\x80", true},
        {"truncated sequence", "a\xE2\x80", true},
        {"overlong slash", "\xC0\xAF", true},
        {"overlong three bytes", "\xE0\x80\xAF", true},
        {"surrogate", "\xED\xA0\x80", true},
        {"past U+10FFFF", "\xF4\x90\x80\x80", true},
        {"NUL inside", std::string("a\0b", 3), true},
        {"right-to-left override",
         "a\xE2\x80\xAE"
         "b",
         true},
        {"zero-width space",
         "a\xE2\x80\x8B"
         "b",
         true},
    };
    for (const auto& c : cases) EXPECT_EQ(hasControlOrFormatScalar(c.text), c.hiding) << c.label;
}

}  // namespace
}  // namespace tovrelin
