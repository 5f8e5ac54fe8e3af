#include "base/unicode_controls.h"

#include <cstdint>
#include <iterator>

namespace tovrelin {

namespace {

struct Range {
    char32_t first;
    char32_t last;
};

// General category Cf (Unicode 15).
constexpr Range kFormatRanges[] = {
    {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},   {0x70F, 0x70F},
    {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},   {0x200B, 0x200F}, {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool isControlOrFormat(char32_t scalar) {
    if (scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F)) return true;
    for (const Range& range : kFormatRanges) {
        if (scalar < range.first) return false;
        if (scalar <= range.last) return true;
    }
    return false;
}

}  // namespace

bool hasControlOrFormatScalar(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(text[at]); };
        std::uint8_t lead = byte(i);
        char32_t scalar;
        std::size_t length;
        if (lead < 0x80) {
            scalar = lead;
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            scalar = lead & 0x1F;
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            scalar = lead & 0x0F;
            length = 3;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            scalar = lead & 0x07;
            length = 4;
        } else {
            return true;
        }
        if (i + length > text.size()) return true;
        for (std::size_t k = 1; k < length; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80) return true;
            scalar = (scalar << 6) | (byte(i + k) & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not text.
        if ((length == 3 && scalar < 0x800) || (length == 4 && (scalar < 0x10000 || scalar > 0x10FFFF)) ||
            (scalar >= 0xD800 && scalar <= 0xDFFF)) {
            return true;
        }
        if (isControlOrFormat(scalar)) return true;
        i += length;
    }
    return false;
}

}  // namespace tovrelin
