#pragma once
// The context texts that bind every signed record of outside access to its kind and version. The
// devices rebuild each claim with the same text before they verify it, so these are part of the
// wire format: never change them after a release.

#include <string_view>

namespace tovrelin::direct {

// Endpoint record (`DirectEndpointUpdate`), version 1.
inline constexpr std::string_view kEndpointClaimContext = "tovrelin.direct-endpoint.v1";
// Punch request (`DirectPunchRequest`), version 1, signed by the device.
inline constexpr std::string_view kPunchRequestClaimContext = "tovrelin.punch-request.v1";
// Punch offer (`DirectPunchOffer`), version 1, signed by the Mac.
inline constexpr std::string_view kPunchOfferClaimContext = "tovrelin.punch-offer.v1";

static_assert(kEndpointClaimContext.size() == 27);
static_assert(kPunchRequestClaimContext.size() == 25);
static_assert(kPunchOfferClaimContext.size() == 23);

}  // namespace tovrelin::direct
