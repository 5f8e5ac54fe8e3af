#pragma once
// Pure checks for everything that crosses the pairing boundary. They never throw and never log.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovrelin::pairing::transport::PairingValidation {

// Strict dotted quad: four parts of ASCII digits, no leading zeros, each 0 to 255. The first part is
// the most significant byte.
std::optional<std::uint32_t> ipv4(std::string_view text);

// 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16 (network and broadcast addresses included).
bool privateIPv4(std::string_view text);
bool isPrivateIPv4(std::uint32_t address);

// The canonical padded Base64 text of exactly 32 bytes (44 characters).
bool key(std::string_view text);

// A display name: valid UTF-8, 1 to 48 user-perceived characters and at most 256 bytes, no white
// space or line end at either end, no control or format character anywhere.
bool name(std::string_view text);
inline constexpr std::size_t kMaximumNameCharacters = 48;
inline constexpr std::size_t kMaximumNameBytes = 256;

// A canonical Base64 X25519 public key that a key agreement accepts.
bool publicKey(std::string_view text);

}  // namespace tovrelin::pairing::transport::PairingValidation
