#pragma once
// Texts that the companion app on the device must speak byte for byte: the envelope context
// (HKDF salt and first part of the signed bytes) and the registration claim context. They are
// part of the wire format and never change for a format version once released.

#include <string_view>

namespace tovrelin::terminal {

struct CloudTaskProtocol {
    // 30 ASCII bytes; stands for envelope format 1.
    static constexpr std::string_view envelopeContext = "Tovrelin cloud task envelope 1";
    // Names the product, the registration claim and its version 1.
    static constexpr std::string_view registrationContext = "Tovrelin.CloudTaskRegistration.v1";
};

static_assert(CloudTaskProtocol::envelopeContext.size() == 30);

}  // namespace tovrelin::terminal
