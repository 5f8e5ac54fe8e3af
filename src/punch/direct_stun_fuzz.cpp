// Fuzz target: answers that reach the socket while the Mac waits for its STUN server. Any
// result must be a dotted-quad address.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pairing/transport/pairing_validation.h"
#include "punch/direct_stun.h"

using namespace tovrelin;
using namespace tovrelin::punch;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Bytes transaction{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const auto mapped = DirectSTUN::mappedAddress(ByteView(data, size), transaction);
    if (mapped && !pairing::transport::PairingValidation::ipv4(mapped->host)) std::abort();
    return 0;
}
