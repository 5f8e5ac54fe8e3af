// Answers from the network for both port-mapping protocols. The first byte picks the parser:
// even for NAT-PMP, odd for PCP; the rest is the datagram.

#include <cstdint>
#include <cstdlib>

#include "platform/natpmp/natpmp_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const tovrelin::ByteView packet(data + 1, size - 1);
    (void)tovrelin::natpmp::isUnsupportedVersionAnswer(packet);
    if (data[0] % 2 == 0) {
        const auto answer = tovrelin::natpmp::parseNatpmpAnswer(packet);
        // Whatever is accepted is a version-0 answer to a request we can send.
        if (answer && (packet[0] != 0 || answer->opcode > 2 || packet.size() < 8)) std::abort();
    } else {
        const auto answer = tovrelin::natpmp::parsePcpMapAnswer(packet);
        if (answer && (packet.size() < 60 || packet.size() % 4 != 0 || packet.size() > 1100)) std::abort();
        if (answer && answer->externalAddress) (void)tovrelin::natpmp::ipv4Text(*answer->externalAddress);
        // Announcements arrive on a port anyone on the network can send to.
        const auto epoch = tovrelin::natpmp::parsePcpAnnounceEpoch(packet);
        if (epoch && (packet.size() < 24 || packet.size() % 4 != 0 || packet.size() > 1100)) std::abort();
    }
    return 0;
}
