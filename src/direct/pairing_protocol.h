#pragma once
// Constants that devices speak too. They are part of the wire format: never change them after a
// release, or paired devices and released apps stop agreeing with the Mac.

#include <string_view>

namespace tovrelin::direct {

// Host of the pairing web link shown in the QR code (lower case, no port) and its path.
inline constexpr std::string_view kPairingLinkHost = "pair.tovrelin.dev";
inline constexpr std::string_view kPairingLinkPath = "/pair";

// First bytes of the text whose digest gives the six-digit verification code.
inline constexpr std::string_view kVerificationCodePrefix = "tovrelin-direct-pairing-v1|";
static_assert(kVerificationCodePrefix.size() == 27 && kVerificationCodePrefix.back() == '|');

}  // namespace tovrelin::direct
