// Fuzz target: datagrams that reach the spray socket. The leading byte picks the kind: 0 passes
// the rest as it stands; anything else XORs the rest onto a valid phone packet, so that inputs
// reach the tag check. A decoded packet must re-encode to exactly the datagram.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "punch/direct_punch_packet.h"

using namespace tovrelin;
using namespace tovrelin::punch;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Uuid request = *Uuid::parse("7F1C2A4E-9B3D-4C5E-8F60-112233445566");
    static const Bytes secret(16, 0x5A);
    static const Bytes valid = DirectPunchPacket{DirectPunchPacket::Role::phone, request, 1}.encoded(secret);
    if (size == 0) return 0;
    Bytes datagram;
    if (data[0] == 0) {
        datagram.assign(data + 1, data + size);
    } else {
        datagram = valid;
        for (std::size_t i = 1; i < size; ++i) {
            if (i - 1 < datagram.size()) {
                datagram[i - 1] ^= data[i];
            } else {
                datagram.push_back(data[i]);
            }
        }
    }
    const auto packet = DirectPunchPacket::decode(datagram, request, secret);
    if (packet && packet->encoded(secret) != datagram) std::abort();
    return 0;
}
