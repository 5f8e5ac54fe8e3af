#include "platform/natpmp/port_mapping_machine.h"

#include <algorithm>

#include "base/clock.h"

namespace tovrelin::natpmp {

PortMappingMachine::PortMappingMachine(MappingParameters parameters, ClientOptions options, const Clock& clock,
                                       Identity identity, Effects effects)
    : parameters_(parameters), options_(options), clock_(clock), identity_(identity), effects_(std::move(effects)) {}

void PortMappingMachine::begin() {
    askedExternalPort_ = parameters_.externalPort;
    phase_ = options_.tryPcp ? Phase::pcpProbe : Phase::natpmpAddress;
    attempt_ = 0;
    send();
}

// Notes the gateway's epoch; true when it shows the gateway lost its mappings since the last.
bool PortMappingMachine::epochHeard(std::uint32_t epoch) {
    const double now = clock_.continuous();
    const bool lost = lastEpoch_ && gatewayLostState(*lastEpoch_, epoch, now - lastEpochAt_);
    lastEpoch_ = epoch;
    lastEpochAt_ = now;
    return lost;
}

// The epoch of anything the gateway sends that carries one: an announcement, or an answer to
// us (a MAP answer of our nonce, a NAT-PMP address or mapping answer).
std::optional<std::uint32_t> PortMappingMachine::epochOf(ByteView packet) const {
    if (const auto epoch = parsePcpAnnounceEpoch(packet)) return epoch;
    if (const auto answer = parsePcpMapAnswer(packet); answer && answer->nonce == identity_.nonce) return answer->epoch;
    const auto answer = parseNatpmpAnswer(packet);
    if (answer && answer->resultCode == 0 &&
        (answer->opcode == kNatpmpOpExternalAddress || answer->opcode == (tcp() ? kNatpmpOpMapTcp : kNatpmpOpMapUdp))) {
        return answer->epoch;
    }
    return std::nullopt;
}

// Between renewals: whatever the gateway sends is checked for a restart, so a gateway that never
// multicasts its announcement is still caught at the first thing it says.
void PortMappingMachine::restartHeard(ByteView packet) {
    const auto epoch = epochOf(packet);
    if (!epoch || !epochHeard(*epoch) || phase_ != Phase::holding) return;
    // The gateway restarted and forgot the mapping: ask again now, not at the renewal.
    effects_.disarm();
    renew();
}

void PortMappingMachine::announcementArrived(ByteView packet) {
    if (phase_ == Phase::closed) return;
    restartHeard(packet);
}

void PortMappingMachine::networkChanged() {
    if (phase_ != Phase::holding || renewingSoon_) return;
    // Changes come in bursts (an address, then its routes): one renewal once they settle.
    renewingSoon_ = true;
    effects_.arm(options_.networkSettle);
}

Bytes PortMappingMachine::currentRequest() const {
    switch (phase_) {
        case Phase::pcpProbe:
        case Phase::pcp:
            return pcpMapRequest(PcpMapRequest{identity_.clientAddress, identity_.nonce, ipProtocol(),
                                               parameters_.internalPort, askedExternalPort_, parameters_.lifetime});
        case Phase::natpmpAddress: return natpmpExternalAddressRequest();
        case Phase::natpmpMap:
            return natpmpMapRequest(tcp(), parameters_.internalPort, askedExternalPort_, parameters_.lifetime);
        default: return {};
    }
}

int PortMappingMachine::attemptsAllowed() const {
    return phase_ == Phase::pcpProbe || phase_ == Phase::pcp ? options_.pcpAttempts : options_.natpmpAttempts;
}

void PortMappingMachine::send() {
    effects_.send(currentRequest());
    anySent_ = true;
    effects_.arm(options_.initialRetransmit * (1 << std::min(attempt_, 16)));
}

void PortMappingMachine::timerFired() {
    if (phase_ == Phase::closed || phase_ == Phase::failed) return;
    if (phase_ == Phase::holding) {
        renew();
        return;
    }
    if (++attempt_ < attemptsAllowed()) {
        send();
        return;
    }
    if (phase_ == Phase::pcpProbe) {
        switchToNatpmp();
        return;
    }
    fail(kErrNatPortMappingUnsupported);
}

void PortMappingMachine::switchToNatpmp() {
    speaks_ = Speaks::natpmp;
    phase_ = Phase::natpmpAddress;
    attempt_ = 0;
    send();
}

void PortMappingMachine::renew() {
    renewingSoon_ = false;
    attempt_ = 0;
    phase_ = speaks_ == Speaks::pcp ? Phase::pcp : Phase::natpmpAddress;
    send();
}

void PortMappingMachine::answerArrived(ByteView packet) {
    switch (phase_) {
        case Phase::pcpProbe:
        case Phase::pcp: pcpAnswer(packet); break;
        case Phase::natpmpAddress:
        case Phase::natpmpMap: natpmpAnswer(packet); break;
        case Phase::holding:
            // Nothing asked: a late or unsolicited answer (a restarted gateway may send its
            // announcement to our port as well) is heard only for its epoch.
            restartHeard(packet);
            break;
        default: break;
    }
}

void PortMappingMachine::pcpAnswer(ByteView packet) {
    if (phase_ == Phase::pcpProbe && isUnsupportedVersionAnswer(packet)) {
        effects_.disarm();
        switchToNatpmp();
        return;
    }
    const auto answer = parsePcpMapAnswer(packet);
    if (!answer || answer->nonce != identity_.nonce || answer->protocol != ipProtocol() ||
        answer->internalPort != parameters_.internalPort) {
        return;
    }
    effects_.disarm();
    speaks_ = Speaks::pcp;
    epochHeard(answer->epoch);  // this answer itself maps: nothing more to do if the gateway restarted
    if (answer->resultCode != std::uint8_t(PcpResult::success)) {
        fail(answer->resultCode == std::uint8_t(PcpResult::notAuthorized) ? kErrNatPortMappingDisabled : kErrUnknown);
        return;
    }
    granted(answer->externalAddress.value_or(IPv4Bytes{0, 0, 0, 0}), answer->externalPort, answer->lifetime);
}

void PortMappingMachine::natpmpAnswer(ByteView packet) {
    const auto answer = parseNatpmpAnswer(packet);
    if (!answer) return;
    const std::uint8_t expected =
        phase_ == Phase::natpmpAddress ? kNatpmpOpExternalAddress : (tcp() ? kNatpmpOpMapTcp : kNatpmpOpMapUdp);
    if (answer->opcode != expected) return;
    if (answer->resultCode == 0 && phase_ == Phase::natpmpMap && answer->internalPort != parameters_.internalPort) {
        return;
    }
    effects_.disarm();
    epochHeard(answer->epoch);
    if (answer->resultCode != std::uint16_t(NatpmpResult::success)) {
        fail(answer->resultCode == std::uint16_t(NatpmpResult::notAuthorized) ? kErrNatPortMappingDisabled
                                                                              : kErrUnknown);
        return;
    }
    if (phase_ == Phase::natpmpAddress) {
        natpmpExternalAddress_ = answer->externalAddress;
        phase_ = Phase::natpmpMap;
        attempt_ = 0;
        send();
        return;
    }
    granted(natpmpExternalAddress_, answer->externalPort, answer->lifetime);
}

void PortMappingMachine::granted(const IPv4Bytes& address, std::uint16_t externalPort, std::uint32_t lifetime) {
    MappingAnswer answer{identity_.answerInterface, kErrNone,     address, parameters_.protocol,
                         parameters_.internalPort,  externalPort, lifetime};
    const bool unset = address == IPv4Bytes{0, 0, 0, 0};
    if (!unset && !isPublicIPv4(ipv4Text(address))) answer.error = kErrDoubleNat;
    if (externalPort != 0) askedExternalPort_ = externalPort;
    if (lifetime == 0) {
        // Nothing to renew: the gateway gave no time at all.
        phase_ = Phase::failed;
    } else {
        phase_ = Phase::holding;
        // Renew at half the lifetime (RFC 6886 and RFC 6887 both ask for it well before the end).
        effects_.arm(std::chrono::milliseconds(std::max<std::uint64_t>(500, std::uint64_t(lifetime) * 500)));
    }
    report(answer);
}

void PortMappingMachine::fail(std::int32_t error) {
    effects_.disarm();
    phase_ = Phase::failed;
    MappingAnswer answer;
    answer.interfaceIndex = identity_.answerInterface;
    answer.error = error;
    answer.protocol = parameters_.protocol;
    answer.internalPort = parameters_.internalPort;
    report(answer);
}

void PortMappingMachine::report(const MappingAnswer& answer) {
    if (lastReported_ && *lastReported_ == answer) return;  // a renewal that changed nothing
    lastReported_ = answer;
    if (effects_.report) effects_.report(answer);
}

std::optional<Bytes> PortMappingMachine::close() {
    if (phase_ == Phase::closed) return std::nullopt;
    std::optional<Bytes> deletion;
    if (anySent_) {
        if (speaks_ == Speaks::pcp || (speaks_ == Speaks::unknown && options_.tryPcp)) {
            deletion = pcpMapRequest(
                PcpMapRequest{identity_.clientAddress, identity_.nonce, ipProtocol(), parameters_.internalPort, 0, 0});
        } else {
            deletion = natpmpMapRequest(tcp(), parameters_.internalPort, 0, 0);
        }
    }
    phase_ = Phase::closed;
    effects_.report = nullptr;
    effects_.disarm();
    return deletion;
}

}  // namespace tovrelin::natpmp
