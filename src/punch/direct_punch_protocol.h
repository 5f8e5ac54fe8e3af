#pragma once
// Constants the phone speaks too. Part of the wire format: never change them after a release.

#include <string_view>

namespace tovrelin::punch {

// HKDF info of the punch packet key, version 1. Differs from every signed record's context text.
inline constexpr std::string_view kPunchPacketKeyInfo = "tovrelin.punch-packet.v1";
static_assert(kPunchPacketKeyInfo.size() == 24);

}  // namespace tovrelin::punch
