#include "base/utf8.h"

#include <cstdint>

namespace tovrelin {

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::optional<Utf8Scalar> readUtf8Scalar(std::string_view text, std::size_t at) {
    if (at >= text.size()) return std::nullopt;
    auto byte = [&](std::size_t offset) { return static_cast<std::uint8_t>(text[at + offset]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) return Utf8Scalar{lead, at, 1};
    std::size_t length;
    char32_t value;
    if (lead >= 0xC2 && lead <= 0xDF) {  // C0 and C1 could only start overlong forms
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {  // F5 and above start values past U+10FFFF
        length = 4;
        value = lead & 0x07;
    } else {
        return std::nullopt;
    }
    if (text.size() - at < length) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xC0) != 0x80) return std::nullopt;
        value = (value << 6) | (byte(k) & 0x3F);
    }
    const char32_t smallest = length == 3 ? 0x800 : length == 4 ? 0x10000 : 0x80;
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    return Utf8Scalar{value, at, length};
}

std::vector<Utf8Scalar> decodeUtf8(std::string_view text, IllFormedUtf8 policy) {
    std::vector<Utf8Scalar> scalars;
    std::size_t at = 0;
    while (at < text.size()) {
        if (auto scalar = readUtf8Scalar(text, at)) {
            scalars.push_back(*scalar);
            at += scalar->length;
            continue;
        }
        if (policy == IllFormedUtf8::replace) scalars.push_back({U'\uFFFD', at, 1});
        ++at;
    }
    return scalars;
}

std::optional<std::u32string> decodeWellFormedUtf8(std::string_view text) {
    std::u32string scalars;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto scalar = readUtf8Scalar(text, at);
        if (!scalar) return std::nullopt;
        scalars.push_back(scalar->value);
        at += scalar->length;
    }
    return scalars;
}

}  // namespace tovrelin
