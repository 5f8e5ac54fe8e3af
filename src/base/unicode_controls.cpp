#include "base/unicode_controls.h"

#include <iterator>

#include "base/utf8.h"

namespace tovrelin {

namespace {

struct Range {
    char32_t first;
    char32_t last;
};

// General category Cf (Unicode 15).
constexpr Range kFormatRanges[] = {
    {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},
    {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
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
    const auto scalars = decodeWellFormedUtf8(text);
    if (!scalars) return true;
    for (char32_t scalar : *scalars) {
        if (isControlOrFormat(scalar)) return true;
    }
    return false;
}

}  // namespace tovrelin
