#pragma once
// Byte buffers and the few conversions every record needs.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovrelin {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline Bytes toBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string toString(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

inline void append(Bytes& out, ByteView more) { out.insert(out.end(), more.begin(), more.end()); }
inline void append(Bytes& out, std::string_view more) { out.insert(out.end(), more.begin(), more.end()); }

// Lower-case hexadecimal.
std::string hexEncode(ByteView bytes);
// Either case; nullopt-like empty result is ambiguous, so this throws tovrelin::Error on bad input.
Bytes hexDecode(std::string_view text);

}  // namespace tovrelin
