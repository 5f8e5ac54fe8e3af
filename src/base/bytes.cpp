/*
 * Converts bytes to lower-case hexadecimal text and back, two digits per byte with the high half
 * first; decoding throws instead of returning a partial result.
 */
#include "base/bytes.h"

#include "base/errors.h"

namespace tovrelin {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Returns 0 to 15, or -1 for a non-digit, which hexDecode turns into an exception.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string hexEncode(ByteView bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        text.push_back(kHexDigits[byte >> 4]);
        text.push_back(kHexDigits[byte & 0x0f]);
    }
    return text;
}

Bytes hexDecode(std::string_view text) {
    if (text.size() % 2 != 0) throw Error("hexadecimal text has an odd number of digits");
    Bytes bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = hexValue(text[i]);
        int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) throw Error("hexadecimal text holds a character that is not a hexadecimal digit");
        // Shift binds tighter than or: "ab" gives 10 << 4 | 11 = 0xab.
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

}  // namespace tovrelin
