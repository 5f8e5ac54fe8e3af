#pragma once
// Reading and writing UTF-8: the one decoder, so that every reader agrees on what is well-formed.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrelin {

// Appends `scalar` (at most U+10FFFF; surrogates are the caller's to avoid) as UTF-8.
void appendUtf8(std::string& out, char32_t scalar);

struct Utf8Scalar {
    char32_t value = 0;
    std::size_t offset = 0;  // where its bytes start in the text
    std::size_t length = 0;  // how many bytes it takes; 1 for an ill-formed byte

    friend bool operator==(const Utf8Scalar&, const Utf8Scalar&) = default;
};

// The well-formed sequence that starts at `at`, or none: a stray continuation byte, a lead byte
// without all its continuation bytes, an overlong form, a surrogate or a value past U+10FFFF.
std::optional<Utf8Scalar> readUtf8Scalar(std::string_view text, std::size_t at);

// What a reader makes of a byte that starts no well-formed sequence. Such bytes are taken one at a
// time, so the text after one is read as if it began at the next byte.
enum class IllFormedUtf8 {
    skip,     // left out
    replace,  // read as U+FFFD
};

// Every scalar of the text, ill-formed bytes as `policy` says.
std::vector<Utf8Scalar> decodeUtf8(std::string_view text, IllFormedUtf8 policy);

// The scalars of a well-formed text; none when any byte is ill-formed.
std::optional<std::u32string> decodeWellFormedUtf8(std::string_view text);

}  // namespace tovrelin
