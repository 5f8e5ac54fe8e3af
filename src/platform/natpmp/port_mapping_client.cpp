// The NAT-PMP / PCP client behind makeSystemPortMappingService. One UDP socket per mapping,
// connected to the gateway so the kernel picks (and tells us) our own address on its network.

#include <asio.hpp>

#include <algorithm>
#include <array>
#include <optional>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/main_loop.h"
#include "platform/natpmp/port_mapping_service.h"
#include "platform/net/rtnetlink.h"

namespace tovrelin::natpmp {
namespace {

using asio::ip::udp;

class ClientMapping;

struct MappingState : std::enable_shared_from_this<MappingState> {
    enum class Phase { pcpProbe, pcp, natpmpAddress, natpmpMap, holding, failed, closed };
    enum class Speaks { unknown, pcp, natpmp };

    MappingState(asio::io_context& context, MappingParameters parameters, AnswerHandler handler, ClientOptions options)
        : socket(context),
          announcements(context),
          timer(context),
          parameters(parameters),
          handler(std::move(handler)),
          options(options),
          clock(options.clock ? *options.clock : Clock::system()) {}

    udp::socket socket;
    udp::socket announcements;  // the gateway's restart announcements, when the port could be had
    asio::steady_timer timer;
    MappingParameters parameters;
    AnswerHandler handler;
    ClientOptions options;
    const Clock& clock;
    udp::endpoint gateway;
    std::uint32_t answerInterface = 0;
    IPv4Bytes clientAddress{};
    PcpNonce nonce{};

    Phase phase = Phase::closed;
    // Bumped whenever the timer is armed: a wait that had already fired when it was re-armed
    // still runs its handler, which must then do nothing.
    std::uint64_t timerEpoch = 0;
    Speaks speaks = Speaks::unknown;
    int attempt = 0;
    bool anySent = false;
    std::uint16_t askedExternalPort = 0;
    IPv4Bytes natpmpExternalAddress{};
    std::optional<MappingAnswer> lastReported;
    std::optional<std::uint32_t> lastEpoch;  // the gateway's, with our time when we heard it
    double lastEpochAt = 0;

    std::array<std::uint8_t, kPcpMaxPacket + 4> buffer{};
    udp::endpoint sender;
    std::array<std::uint8_t, kPcpMaxPacket + 4> announceBuffer{};
    udp::endpoint announcer;

    bool tcp() const { return parameters.protocol == kProtocolTcp; }
    std::uint8_t ipProtocol() const { return tcp() ? kIpProtocolTcp : kIpProtocolUdp; }

    void begin() {
        askedExternalPort = parameters.externalPort;
        phase = options.tryPcp ? Phase::pcpProbe : Phase::natpmpAddress;
        attempt = 0;
        receive();
        listenForAnnouncements();
        send();
    }

    // Notes the gateway's epoch; true when it shows the gateway lost its mappings since the last.
    bool epochHeard(std::uint32_t epoch) {
        const double now = clock.continuous();
        const bool lost = lastEpoch && gatewayLostState(*lastEpoch, epoch, now - lastEpochAt);
        lastEpoch = epoch;
        lastEpochAt = now;
        return lost;
    }

    // Best effort: without the port (another program holds it alone) a restart is found at the
    // next renewal instead.
    void listenForAnnouncements() {
        asio::error_code error;
        announcements.open(udp::v4(), error);
        if (!error) announcements.set_option(udp::socket::reuse_address(true), error);
        if (!error) announcements.bind(udp::endpoint(asio::ip::address_v4::any(), kAnnouncePort), error);
        if (error) {
            announcements.close(error);
            return;
        }
        asio::error_code ignored;
        announcements.set_option(asio::ip::multicast::join_group(asio::ip::make_address_v4(kAnnounceGroup),
                                                                 asio::ip::address_v4(clientAddress)),
                                 ignored);
        receiveAnnouncement();
    }

    void receiveAnnouncement() {
        announcements.async_receive_from(
            asio::buffer(announceBuffer), announcer,
            [self = shared_from_this()](const asio::error_code& error, std::size_t size) {
                if (self->phase == Phase::closed || !self->announcements.is_open()) return;
                // A failing socket stops listening rather than spinning; renewals still come.
                if (error) return;
                self->announcementArrived(ByteView(self->announceBuffer.data(), size));
                self->receiveAnnouncement();
            });
    }

    void announcementArrived(ByteView packet) {
        if (announcer.address() != gateway.address() || announcer.port() != kServerPort) return;
        std::optional<std::uint32_t> epoch = parsePcpAnnounceEpoch(packet);
        if (!epoch) {
            const auto answer = parseNatpmpAnswer(packet);
            if (answer && answer->opcode == kNatpmpOpExternalAddress && answer->resultCode == 0) epoch = answer->epoch;
        }
        if (!epoch || !epochHeard(*epoch) || phase != Phase::holding) return;
        // The gateway restarted and forgot the mapping: ask again now, not at the renewal.
        disarm();
        renew();
    }

    Bytes currentRequest() const {
        switch (phase) {
            case Phase::pcpProbe:
            case Phase::pcp:
                return pcpMapRequest(PcpMapRequest{clientAddress, nonce, ipProtocol(), parameters.internalPort,
                                                   askedExternalPort, parameters.lifetime});
            case Phase::natpmpAddress:
                return natpmpExternalAddressRequest();
            case Phase::natpmpMap:
                return natpmpMapRequest(tcp(), parameters.internalPort, askedExternalPort, parameters.lifetime);
            default:
                return {};
        }
    }

    int attemptsAllowed() const {
        return phase == Phase::pcpProbe || phase == Phase::pcp ? options.pcpAttempts : options.natpmpAttempts;
    }

    void send() {
        const Bytes request = currentRequest();
        asio::error_code ignored;
        socket.send(asio::buffer(request), 0, ignored);  // a lost send is a lost datagram: retransmission covers it
        anySent = true;
        arm(options.initialRetransmit * (1 << std::min(attempt, 16)));
    }

    void arm(std::chrono::milliseconds wait) {
        const std::uint64_t epoch = ++timerEpoch;
        timer.expires_after(wait);
        timer.async_wait([self = shared_from_this(), epoch](const asio::error_code& error) {
            if (!error && epoch == self->timerEpoch) self->retransmitDue();
        });
    }

    void disarm() {
        ++timerEpoch;
        timer.cancel();
    }

    void retransmitDue() {
        if (phase == Phase::closed || phase == Phase::failed) return;
        if (phase == Phase::holding) {
            renew();
            return;
        }
        if (++attempt < attemptsAllowed()) {
            send();
            return;
        }
        if (phase == Phase::pcpProbe) {
            switchToNatpmp();
            return;
        }
        fail(kErrNatPortMappingUnsupported);
    }

    void switchToNatpmp() {
        speaks = Speaks::natpmp;
        phase = Phase::natpmpAddress;
        attempt = 0;
        send();
    }

    void renew() {
        attempt = 0;
        phase = speaks == Speaks::pcp ? Phase::pcp : Phase::natpmpAddress;
        send();
    }

    void receive() {
        socket.async_receive_from(asio::buffer(buffer), sender,
                                  [self = shared_from_this()](const asio::error_code& error, std::size_t size) {
                                      if (self->phase == Phase::closed) return;
                                      if (!error) self->answerArrived(ByteView(self->buffer.data(), size));
                                      if (self->phase != Phase::closed) self->receive();
                                  });
    }

    void answerArrived(ByteView packet) {
        // The socket is connected, so the kernel already filters; this keeps the rule explicit.
        if (sender != gateway) return;
        switch (phase) {
            case Phase::pcpProbe:
            case Phase::pcp:
                pcpAnswer(packet);
                break;
            case Phase::natpmpAddress:
            case Phase::natpmpMap:
                natpmpAnswer(packet);
                break;
            default:
                break;  // nothing asked: late or unsolicited answers change nothing
        }
    }

    void pcpAnswer(ByteView packet) {
        if (phase == Phase::pcpProbe && isUnsupportedVersionAnswer(packet)) {
            disarm();
            switchToNatpmp();
            return;
        }
        const auto answer = parsePcpMapAnswer(packet);
        if (!answer || answer->nonce != nonce || answer->protocol != ipProtocol() ||
            answer->internalPort != parameters.internalPort) {
            return;
        }
        disarm();
        speaks = Speaks::pcp;
        epochHeard(answer->epoch);  // this answer itself maps: nothing more to do if the gateway restarted
        if (answer->resultCode != std::uint8_t(PcpResult::success)) {
            fail(answer->resultCode == std::uint8_t(PcpResult::notAuthorized) ? kErrNatPortMappingDisabled : kErrUnknown);
            return;
        }
        granted(answer->externalAddress.value_or(IPv4Bytes{0, 0, 0, 0}), answer->externalPort, answer->lifetime);
    }

    void natpmpAnswer(ByteView packet) {
        const auto answer = parseNatpmpAnswer(packet);
        if (!answer) return;
        const std::uint8_t expected =
            phase == Phase::natpmpAddress ? kNatpmpOpExternalAddress : (tcp() ? kNatpmpOpMapTcp : kNatpmpOpMapUdp);
        if (answer->opcode != expected) return;
        if (answer->resultCode == 0 && phase == Phase::natpmpMap && answer->internalPort != parameters.internalPort) {
            return;
        }
        disarm();
        epochHeard(answer->epoch);
        if (answer->resultCode != std::uint16_t(NatpmpResult::success)) {
            fail(answer->resultCode == std::uint16_t(NatpmpResult::notAuthorized) ? kErrNatPortMappingDisabled
                                                                                    : kErrUnknown);
            return;
        }
        if (phase == Phase::natpmpAddress) {
            natpmpExternalAddress = answer->externalAddress;
            phase = Phase::natpmpMap;
            attempt = 0;
            send();
            return;
        }
        granted(natpmpExternalAddress, answer->externalPort, answer->lifetime);
    }

    void granted(const IPv4Bytes& address, std::uint16_t externalPort, std::uint32_t lifetime) {
        MappingAnswer answer{answerInterface, kErrNone, address, parameters.protocol, parameters.internalPort,
                             externalPort, lifetime};
        const bool unset = address == IPv4Bytes{0, 0, 0, 0};
        if (!unset && !isPublicIPv4(ipv4Text(address))) answer.error = kErrDoubleNat;
        if (externalPort != 0) askedExternalPort = externalPort;
        if (lifetime == 0) {
            // Nothing to renew: the gateway gave no time at all.
            phase = Phase::failed;
        } else {
            phase = Phase::holding;
            // Renew at half the lifetime (RFC 6886 and RFC 6887 both ask for it well before the end).
            arm(std::chrono::milliseconds(std::max<std::uint64_t>(500, std::uint64_t(lifetime) * 500)));
        }
        report(answer);
    }

    void fail(std::int32_t error) {
        disarm();
        phase = Phase::failed;
        MappingAnswer answer;
        answer.interfaceIndex = answerInterface;
        answer.error = error;
        answer.protocol = parameters.protocol;
        answer.internalPort = parameters.internalPort;
        report(answer);
    }

    void report(const MappingAnswer& answer) {
        if (lastReported && *lastReported == answer) return;  // a renewal that changed nothing
        lastReported = answer;
        if (handler) handler(answer);
    }

    // Deletes the mapping at the gateway (one datagram: nobody waits for the answer) and goes quiet.
    void close() {
        if (phase == Phase::closed) return;
        if (anySent && socket.is_open()) {
            Bytes deletion;
            if (speaks == Speaks::pcp || (speaks == Speaks::unknown && options.tryPcp)) {
                deletion = pcpMapRequest(
                    PcpMapRequest{clientAddress, nonce, ipProtocol(), parameters.internalPort, 0, 0});
            } else {
                deletion = natpmpMapRequest(tcp(), parameters.internalPort, 0, 0);
            }
            asio::error_code ignored;
            socket.send(asio::buffer(deletion), 0, ignored);
        }
        phase = Phase::closed;
        handler = nullptr;
        disarm();
        asio::error_code ignored;
        socket.close(ignored);
        announcements.close(ignored);
    }
};

class ClientMapping final : public PortMapping {
public:
    explicit ClientMapping(std::shared_ptr<MappingState> state) : state_(std::move(state)) {}
    ~ClientMapping() override { state_->close(); }

private:
    std::shared_ptr<MappingState> state_;
};

class SystemPortMappingService final : public PortMappingService {
public:
    SystemPortMappingService(SerialQueue& queue, ClientOptions options) : queue_(queue), options_(options) {}

    std::int32_t create(const MappingParameters& parameters, AnswerHandler handler,
                        std::unique_ptr<PortMapping>& mapping) override {
        mapping.reset();
        if (parameters.internalPort == 0 ||
            (parameters.protocol != kProtocolTcp && parameters.protocol != kProtocolUdp) || !handler) {
            return kErrBadParam;
        }
        std::optional<net::IPv4Route> route;
        try {
            route = net::defaultIPv4Route();
        } catch (const net::NetError&) {
            return kErrUnknown;
        }
        // No gateway, or none on the interface asked for: nothing here can map a port.
        if (!route || !route->gateway) return kErrNatPortMappingUnsupported;
        if (parameters.interfaceIndex != 0 && parameters.interfaceIndex != route->interfaceIndex) {
            return kErrNatPortMappingUnsupported;
        }

        auto state = std::make_shared<MappingState>(queue_.context(), parameters, std::move(handler), options_);
        state->gateway = udp::endpoint(asio::ip::address_v4(*route->gateway), kServerPort);
        state->answerInterface = route->interfaceIndex;
        const Bytes nonce = crypto::randomBytes(kPcpNonceSize);
        std::copy(nonce.begin(), nonce.end(), state->nonce.begin());
        asio::error_code error;
        state->socket.open(udp::v4(), error);
        if (!error) state->socket.connect(state->gateway, error);
        if (error) return kErrUnknown;
        const auto local = state->socket.local_endpoint(error);
        if (error) return kErrUnknown;
        state->clientAddress = local.address().to_v4().to_bytes();
        state->begin();
        mapping = std::make_unique<ClientMapping>(std::move(state));
        return kErrNone;
    }

private:
    SerialQueue& queue_;
    ClientOptions options_;
};

}  // namespace

std::unique_ptr<PortMappingService> makeSystemPortMappingService(SerialQueue& queue, ClientOptions options) {
    return std::make_unique<SystemPortMappingService>(queue, options);
}

}  // namespace tovrelin::natpmp
