#pragma once
// What the port-mapping client decides, without its sockets and timer: which request goes out
// when, how each answer and gateway announcement moves the mapping on, and what is reported.
// The client feeds it what its sockets and timer hear and carries out the effects it asks for,
// all on one queue.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/bytes.h"
#include "platform/natpmp/natpmp_messages.h"
#include "platform/natpmp/port_mapping_service.h"

namespace tovrelin {
class Clock;
}

namespace tovrelin::natpmp {

class PortMappingMachine {
public:
    enum class Phase { pcpProbe, pcp, natpmpAddress, natpmpMap, holding, failed, closed };

    struct Effects {
        std::function<void(const Bytes& request)> send;           // one datagram to the gateway
        std::function<void(std::chrono::milliseconds wait)> arm;  // timerFired after the wait, replacing any
        std::function<void()> disarm;
        std::function<void(const MappingAnswer& answer)> report;
    };

    struct Identity {
        IPv4Bytes clientAddress{};  // our address as the gateway sees it
        PcpNonce nonce{};
        std::uint32_t answerInterface = 0;
    };

    PortMappingMachine(MappingParameters parameters, ClientOptions options, const Clock& clock, Identity identity,
                       Effects effects);

    void begin();
    void timerFired();
    // A datagram from the gateway's port-mapping port (the caller filters other senders).
    void answerArrived(ByteView packet);
    // A datagram to the announcement port from the gateway's address and port-mapping port.
    void announcementArrived(ByteView packet);
    // Our side of the network changed (an address, a route, the link): the gateway may no longer
    // hold what it granted, so a held mapping is renewed shortly, not at half its lifetime.
    void networkChanged();
    // The deletion request to send, when any request went out; nothing is sent or reported after.
    std::optional<Bytes> close();

    Phase phase() const { return phase_; }

private:
    enum class Speaks { unknown, pcp, natpmp };

    bool tcp() const { return parameters_.protocol == kProtocolTcp; }
    std::uint8_t ipProtocol() const { return tcp() ? kIpProtocolTcp : kIpProtocolUdp; }
    bool epochHeard(std::uint32_t epoch);
    std::optional<std::uint32_t> epochOf(ByteView packet) const;
    void restartHeard(ByteView packet);
    Bytes currentRequest() const;
    int attemptsAllowed() const;
    void send();
    void switchToNatpmp();
    void renew();
    void pcpAnswer(ByteView packet);
    void natpmpAnswer(ByteView packet);
    void granted(const IPv4Bytes& address, std::uint16_t externalPort, std::uint32_t lifetime);
    void fail(std::int32_t error);
    void report(const MappingAnswer& answer);

    MappingParameters parameters_;
    ClientOptions options_;
    const Clock& clock_;
    Identity identity_;
    Effects effects_;

    Phase phase_ = Phase::closed;
    Speaks speaks_ = Speaks::unknown;
    int attempt_ = 0;
    bool anySent_ = false;
    std::uint16_t askedExternalPort_ = 0;
    IPv4Bytes natpmpExternalAddress_{};
    std::optional<MappingAnswer> lastReported_;
    std::optional<std::uint32_t> lastEpoch_;  // the gateway's, with our time when we heard it
    double lastEpochAt_ = 0;
    bool renewingSoon_ = false;  // a network change already brought the renewal forward
};

}  // namespace tovrelin::natpmp
