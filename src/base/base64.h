#pragma once
// Strict Base64: standard alphabet, padding required, no white space, canonical (re-encoding the
// decoded bytes gives the same text). Devices compare tokens by text, so lenient decoders are wrong here.

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace tovrelin {

std::string base64Encode(ByteView bytes);
std::optional<Bytes> base64Decode(std::string_view text);

// Standard padded Base64 as it stands inside a JSON string, each "/" written "\\/" when
// escapeSlashes: the size of that text, and the text written at `out` (which must have that much
// room; returns its end). The JSON writer encodes large byte strings straight into its output.
std::size_t base64JsonTextSize(ByteView bytes, bool escapeSlashes);
char* writeBase64JsonText(ByteView bytes, bool escapeSlashes, char* out);

// base64Decode of the text of a JSON string as it stands between its quotes, where each "/" may be
// written "\\/" (no other escape is Base64). Read in pieces, so the text is never copied whole.
std::optional<Bytes> base64DecodeJsonText(std::string_view written);

// URL-safe alphabet without padding; decoding refuses padding and non-canonical spare bits.
std::string base64UrlEncode(ByteView bytes);
std::optional<Bytes> base64UrlDecode(std::string_view text);

}  // namespace tovrelin
