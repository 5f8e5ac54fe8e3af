// Answers and announcements from the network for both port-mapping protocols, parsed and then
// handled by the client's mapping logic (without its sockets). The first byte sets the mapping:
// bit 0 tries PCP first, bit 1 maps UDP instead of TCP. Then each byte picks an event:
//   0 an answer of the next byte's length, taken raw      1 an announcement, raw
//   2 the retransmission or renewal timer fires (with the top bit: our own network changed)
//   3 our clock moves on (next byte, in s)
//   4 a well-formed answer to the last request, shaped by the next four bytes (result, epoch
//     step, lifetime, address) so that it gets past the nonce and port checks raw bytes cannot
//   5 a well-formed announcement (PCP or NAT-PMP) with an epoch step from the next byte
//   6 the mapping is closed (deleted); later events must change nothing
// Each raw datagram also goes through the parsers on its own, whose accepted forms are checked.
// What the logic does is checked too: nothing is sent, armed or reported after the close, a
// failure ends the sending, no report repeats the one before it, a report names our port and
// protocol, and "double NAT" is said exactly of a private outside address.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/clock.h"
#include "base/testing/fuzz_input.h"
#include "platform/natpmp/natpmp_messages.h"
#include "platform/natpmp/port_mapping_machine.h"
#include "platform/natpmp/testing/fake_gateway.h"

using namespace tovrelin;
using namespace tovrelin::natpmp;
namespace gateway = tovrelin::natpmp::testing;

namespace {

[[noreturn]] void fail(const char* what) { tovrelin::testing::invariantBroken(what); }

void checkParsers(ByteView packet) {
    (void)isUnsupportedVersionAnswer(packet);
    const auto natpmp = parseNatpmpAnswer(packet);
    // Whatever is accepted is a version-0 answer to a request we can send.
    if (natpmp && (packet[0] != 0 || natpmp->opcode > 2 || packet.size() < 8)) fail("odd NAT-PMP answer accepted");
    const auto pcp = parsePcpMapAnswer(packet);
    if (pcp && (packet.size() < 60 || packet.size() % 4 != 0 || packet.size() > 1100)) fail("odd PCP answer accepted");
    if (pcp && pcp->externalAddress) (void)ipv4Text(*pcp->externalAddress);
    // Announcements arrive on a port anyone on the network can send to.
    const auto epoch = parsePcpAnnounceEpoch(packet);
    if (epoch && (packet.size() < 24 || packet.size() % 4 != 0 || packet.size() > 1100)) fail("odd announcement");
}

constexpr std::uint16_t kInternalPort = 22;
const IPv4Bytes kAddresses[4] = {{203, 0, 113, 9}, {192, 168, 1, 1}, {0, 0, 0, 0}, {8, 8, 4, 4}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tovrelin::testing::FuzzInput input(data, size);
    const std::uint8_t setup = input.byte();

    MappingParameters parameters;
    parameters.protocol = setup & 2 ? kProtocolUdp : kProtocolTcp;
    parameters.internalPort = kInternalPort;
    parameters.externalPort = 2222;
    parameters.lifetime = 7200;
    ClientOptions options;
    options.tryPcp = setup & 1;
    ManualClock clock;
    PortMappingMachine::Identity identity;
    identity.clientAddress = {192, 168, 1, 20};
    identity.nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    identity.answerInterface = 2;

    bool closed = false;
    bool failed = false;
    bool armed = false;
    std::optional<Bytes> lastRequest;
    std::optional<MappingAnswer> lastReport;
    PortMappingMachine::Effects effects;
    effects.send = [&](const Bytes& request) {
        if (closed) fail("sent after the close");
        if (failed) fail("sent after a failure");
        // The two NAT-PMP requests and the PCP MAP request.
        if (request.size() != 2 && request.size() != 12 && request.size() != 60) fail("a request of no known form");
        lastRequest = request;
    };
    effects.arm = [&](std::chrono::milliseconds wait) {
        if (closed) fail("armed after the close");
        if (wait < options.initialRetransmit || wait > std::chrono::hours(24 * 365 * 100)) fail("an odd wait");
        armed = true;
    };
    effects.disarm = [&] { armed = false; };
    effects.report = [&](const MappingAnswer& answer) {
        if (closed) fail("reported after the close");
        if (lastReport && *lastReport == answer) fail("the same report twice in a row");
        if (answer.internalPort != kInternalPort || answer.protocol != parameters.protocol) fail("another mapping");
        if (answer.interfaceIndex != identity.answerInterface) fail("another interface");
        const bool unset = answer.externalAddress == IPv4Bytes{0, 0, 0, 0};
        const bool publicAddress = isPublicIPv4(ipv4Text(answer.externalAddress));
        if (answer.error == kErrDoubleNat && (unset || publicAddress)) fail("double NAT for a public address");
        if (answer.error == kErrNone && !unset && !publicAddress) fail("a private outside address taken as public");
        failed = answer.error != kErrNone && answer.error != kErrDoubleNat;
        if (!failed && answer.lifetime == 0) failed = true;  // nothing to renew: the mapping is over
        lastReport = answer;
    };
    PortMappingMachine machine(parameters, options, clock, identity, effects);
    machine.begin();

    std::uint32_t epoch = 1000;
    while (!input.empty()) {
        const std::uint8_t event = input.byte();
        switch (event % 7) {
            case 0:
            case 1: {
                const ByteView packet = input.bytes(input.byte());
                if (!packet.empty()) checkParsers(packet);
                if (event % 7 == 0) {
                    machine.answerArrived(packet);
                } else {
                    machine.announcementArrived(packet);
                }
                break;
            }
            case 2:
                if (event & 0x80) {
                    machine.networkChanged();  // our own network changed
                    break;
                }
                // A timer the machine disarmed never fires; the client drops such late waits.
                if (armed) {
                    armed = false;
                    machine.timerFired();
                }
                break;
            case 3: clock.advance(double(input.byte()) * 4); break;
            case 4: {
                const std::uint8_t result = input.byte();
                const std::int8_t step = std::int8_t(input.byte());
                const std::uint8_t lifetime = input.byte();
                const std::uint8_t pick = input.byte();
                epoch += std::uint32_t(step);
                if (!lastRequest) break;
                const Bytes& request = *lastRequest;
                const IPv4Bytes& address = kAddresses[pick % 4];
                // Mostly success; otherwise one of the codes the protocols define, or none of them.
                const std::uint8_t code = result < 160 ? 0 : std::uint8_t(result % 16);
                const std::uint32_t seconds = lifetime < 16 ? lifetime : 3600;
                Bytes answer;
                if (gateway::isPcpRequest(request)) {
                    answer = result % 5 == 4
                                 ? gateway::natpmpUnsupportedVersion(request)
                                 : gateway::pcpMapAnswer(request, address, 4000 + pick, seconds, code, epoch);
                } else if (request.size() == 2) {
                    answer = gateway::natpmpAddressAnswer(address, code, epoch);
                } else {
                    answer = gateway::natpmpMapAnswer(request, 4000 + pick, seconds, code, epoch);
                }
                checkParsers(answer);
                machine.answerArrived(answer);
                break;
            }
            case 5: {
                epoch += std::uint32_t(std::int8_t(input.byte()));
                const Bytes announcement =
                    event & 0x80 ? gateway::natpmpAddressAnswer(kAddresses[0], 0, epoch) : gateway::pcpAnnounce(epoch);
                checkParsers(announcement);
                machine.announcementArrived(announcement);
                break;
            }
            case 6: {
                const auto deletion = machine.close();
                if (deletion && !closed) {
                    // A deletion asks for lifetime 0 on our internal port, in the protocol last spoken.
                    if (deletion->size() != 12 && deletion->size() != 60) fail("a deletion of no known form");
                }
                if (deletion && closed) fail("deleted twice");
                closed = true;
                armed = false;
                break;
            }
        }
        if (closed && machine.phase() != PortMappingMachine::Phase::closed) fail("woke up after the close");
    }
    return 0;
}
