#pragma once
// Constants that devices speak too: the pairing link and verification-code prefix, and the context
// texts that bind every signed record of outside access to its kind and version (devices rebuild
// each claim with the same text before they verify it). They are part of the wire format: never
// change them after a release, or paired devices and released apps stop agreeing with the Mac.

#include <string_view>

namespace tovrelin::pairing {

// Host of the pairing web link shown in the QR code (lower case, no port) and its path.
inline constexpr std::string_view kPairingLinkHost = "pair.tovrelin.dev";
inline constexpr std::string_view kPairingLinkPath = "/pair";

// First bytes of the text whose digest gives the six-digit verification code.
inline constexpr std::string_view kVerificationCodePrefix = "tovrelin-direct-pairing-v1|";
static_assert(kVerificationCodePrefix.size() == 27 && kVerificationCodePrefix.back() == '|');

// Endpoint record (`DirectEndpointUpdate`), version 1.
inline constexpr std::string_view kEndpointClaimContext = "tovrelin.direct-endpoint.v1";
// Punch request (`DirectPunchRequest`), version 1, signed by the device.
inline constexpr std::string_view kPunchRequestClaimContext = "tovrelin.punch-request.v1";
// Punch offer (`DirectPunchOffer`), version 1, signed by the Mac.
inline constexpr std::string_view kPunchOfferClaimContext = "tovrelin.punch-offer.v1";

static_assert(kEndpointClaimContext.size() == 27);
static_assert(kPunchRequestClaimContext.size() == 25);
static_assert(kPunchOfferClaimContext.size() == 23);

}  // namespace tovrelin::pairing
