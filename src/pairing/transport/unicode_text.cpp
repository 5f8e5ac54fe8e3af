#include "pairing/transport/unicode_text.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>

namespace tovrelin::pairing::transport {

bool isValidUtf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t index = 0;
    while (index < length) {
        UChar32 scalar;
        U8_NEXT(bytes, index, length, scalar);
        if (scalar < 0) return false;
    }
    return true;
}

std::string repairUtf8(ByteView bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto length = static_cast<std::int32_t>(bytes.size());
    std::int32_t index = 0;
    while (index < length) {
        const std::int32_t start = index;
        UChar32 scalar;
        U8_NEXT_OR_FFFD(bytes.data(), index, length, scalar);
        if (scalar == 0xFFFD &&
            !(index - start == 3 && bytes[start] == 0xEF && bytes[start + 1] == 0xBF && bytes[start + 2] == 0xBD)) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(reinterpret_cast<const char*>(bytes.data()) + start, std::size_t(index - start));
        }
    }
    return out;
}

bool isWhitespaceOrNewline(char32_t scalar) {
    if ((scalar >= 0x09 && scalar <= 0x0D) || scalar == 0x85) return true;
    const auto type = u_charType(static_cast<UChar32>(scalar));
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

std::string_view trimWhitespaceAndNewlines(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    std::int32_t start = 0;
    std::int32_t end = static_cast<std::int32_t>(text.size());
    while (start < end) {
        std::int32_t next = start;
        UChar32 scalar;
        U8_NEXT(bytes, next, end, scalar);
        if (scalar < 0 || !isWhitespaceOrNewline(char32_t(scalar))) break;
        start = next;
    }
    while (end > start) {
        std::int32_t previous = end;
        UChar32 scalar;
        U8_PREV(bytes, start, previous, scalar);
        if (scalar < 0 || !isWhitespaceOrNewline(char32_t(scalar))) break;
        end = previous;
    }
    return text.substr(std::size_t(start), std::size_t(end - start));
}

std::size_t graphemeCount(std::string_view text, std::size_t limit) {
    // One iterator per thread: making one loads ICU's break rules, which is far dearer than using it.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) made.reset();
        return made;
    }();
    if (!iterator) return limit + 1;  // without the rules no name can be judged acceptable
    const icu::UnicodeString utf16 =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    iterator->setText(utf16);
    std::size_t count = 0;
    iterator->first();
    while (iterator->next() != icu::BreakIterator::DONE) {
        if (++count > limit) break;
    }
    return count;
}

}  // namespace tovrelin::pairing::transport
