#pragma once
// The few Unicode rules that pairing records depend on: which scalars count as white space or line
// ends, and how undecodable bytes are read. ICU stays out of this header.

#include <string>
#include <string_view>

#include "base/bytes.h"

namespace tovrelin::pairing::transport {

bool isValidUtf8(std::string_view text);

// Reads bytes as UTF-8, replacing every ill-formed sequence with U+FFFD.
std::string repairUtf8(ByteView bytes);

// Space separators (Zs), line and paragraph separators, U+0009 to U+000D and U+0085.
bool isWhitespaceOrNewline(char32_t scalar);

// Removes white space and line ends from both ends. Ill-formed bytes at an end are kept.
std::string_view trimWhitespaceAndNewlines(std::string_view text);

// Number of user-perceived characters (extended grapheme clusters), counting no further than
// `limit` + 1. The text must be valid UTF-8.
std::size_t graphemeCount(std::string_view text, std::size_t limit);

}  // namespace tovrelin::pairing::transport
