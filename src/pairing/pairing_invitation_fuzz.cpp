// Fuzz target: a scanned QR text, read as either invitation form. Refusal with our errors is fine;
// a crash or any other exception is a finding.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/errors.h"
#include "pairing/pairing_invitation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)tovrelin::pairing::ParsedURL::parse(text);
    try {
        (void)tovrelin::pairing::DirectPairingInvitation::decode(text, 800'000'000.0);
    } catch (const tovrelin::Error&) {
    }
    return 0;
}
