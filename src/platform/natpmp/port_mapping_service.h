#pragma once
// The host's NAT port-mapping service: asks the default gateway for one mapping, keeps it alive
// and reports each new or changed answer. Error codes keep the numbers of the DNS-SD service
// whose role this layer plays, so callers translate them with one table.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/natpmp/natpmp_messages.h"

namespace tovrelin {
class Clock;
class SerialQueue;
}  // namespace tovrelin

namespace tovrelin::natpmp {

inline constexpr std::int32_t kErrNone = 0;
inline constexpr std::int32_t kErrUnknown = -65537;
inline constexpr std::int32_t kErrBadParam = -65540;
inline constexpr std::int32_t kErrDoubleNat = -65558;                  // the gateway's outside address is not public
inline constexpr std::int32_t kErrNatPortMappingUnsupported = -65564;  // no gateway, or it never answered
inline constexpr std::int32_t kErrNatPortMappingDisabled = -65565;     // the gateway refused the mapping

inline constexpr std::uint32_t kProtocolUdp = 0x10;
inline constexpr std::uint32_t kProtocolTcp = 0x20;

struct MappingParameters {
    std::uint32_t interfaceIndex = 0;  // 0: the interface of the default route
    std::uint32_t protocol = kProtocolTcp;
    std::uint16_t internalPort = 0;
    std::uint16_t externalPort = 0;  // asked for; the gateway may give another
    std::uint32_t lifetime = 0;      // seconds asked for
};

struct MappingAnswer {
    std::uint32_t interfaceIndex = 0;
    std::int32_t error = kErrNone;
    IPv4Bytes externalAddress{};  // 0.0.0.0 when the gateway named none
    std::uint32_t protocol = 0;
    std::uint16_t internalPort = 0;
    std::uint16_t externalPort = 0;
    std::uint32_t lifetime = 0;  // as granted
    bool operator==(const MappingAnswer&) const = default;
};

using AnswerHandler = std::function<void(const MappingAnswer&)>;

// A live mapping. Destroying it (on the service's queue) deletes it at the gateway and ends its
// answers: none is delivered afterwards.
class PortMapping {
public:
    virtual ~PortMapping() = default;
};

class PortMappingService {
public:
    virtual ~PortMappingService() = default;
    // On the service's queue. Returns kErrNone and sets `mapping` once the request is under way;
    // answers then come through `handler` on the same queue. Any other code means nothing started.
    virtual std::int32_t create(const MappingParameters& parameters, AnswerHandler handler,
                                std::unique_ptr<PortMapping>& mapping) = 0;
};

struct ClientOptions {
    // Retransmissions double from this wait. PCP is tried first for a few sends; a gateway that
    // stays silent or says it only speaks NAT-PMP is asked with NAT-PMP next.
    std::chrono::milliseconds initialRetransmit{250};
    int pcpAttempts = 3;
    // Fewer than RFC 6886's nine, so that a silent gateway is reported (about 9.5 s in all) before
    // a caller's 15 s wait gives up on its own.
    int natpmpAttempts = 5;
    bool tryPcp = true;
    // How long after a change of our own network a held mapping is renewed: long enough for a
    // burst of changes (an address, then its routes) to settle into one renewal.
    std::chrono::milliseconds networkSettle{500};
    // The client's side of the gateway-epoch check (its continuous time); the system clock when absent.
    const Clock* clock = nullptr;
};

// NAT-PMP and PCP on the gateway of the default IPv4 route, found through rtnetlink when a
// mapping is created. A held mapping is asked for again at once when the gateway shows it lost
// its state (its epoch went back or stood still), heard in any answer or announcement, and
// renewed shortly after a change of the host's own network on the mapping's interface. Every
// mapping runs on `queue`, which must outlive the service.
std::unique_ptr<PortMappingService> makeSystemPortMappingService(SerialQueue& queue, ClientOptions options = {});

}  // namespace tovrelin::natpmp
