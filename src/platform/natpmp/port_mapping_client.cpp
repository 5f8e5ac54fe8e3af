// The NAT-PMP / PCP client behind makeSystemPortMappingService. One UDP socket per mapping,
// connected to the gateway so the kernel picks (and tells us) our own address on its network.

#include <fcntl.h>

#include <asio.hpp>

#include <algorithm>
#include <array>
#include <optional>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/main_loop.h"
#include "platform/natpmp/port_mapping_machine.h"
#include "platform/natpmp/port_mapping_service.h"
#include "platform/net/rtnetlink.h"

namespace tovrelin::natpmp {
namespace {

using asio::ip::udp;

// The sockets and timer of one mapping; every decision is the machine's.
struct MappingState : std::enable_shared_from_this<MappingState> {
    MappingState(asio::io_context& context, MappingParameters parameters, ClientOptions options)
        : socket(context),
          announcements(context),
          timer(context),
          networkReadable(context),
          parameters(parameters),
          options(options),
          clock(options.clock ? *options.clock : Clock::system()) {}

    udp::socket socket;
    udp::socket announcements;  // the gateway's restart announcements, when the port could be had
    asio::steady_timer timer;
    // The host's own network changes, when the kernel lets us watch them.
    std::optional<net::NetworkChangeSocket> network;
    asio::posix::stream_descriptor networkReadable;
    // The mapping's link as last seen (state flags, operational state): the kernel reports the
    // link again for changes that carry no traffic news, which must not cost a renewal.
    std::optional<std::pair<unsigned, std::uint8_t>> linkState;
    MappingParameters parameters;
    ClientOptions options;
    const Clock& clock;
    udp::endpoint gateway;
    PortMappingMachine::Identity identity;
    std::optional<PortMappingMachine> machine;
    bool closed = false;
    // Bumped whenever the timer is armed: a wait that had already fired when it was re-armed
    // still runs its handler, which must then do nothing.
    std::uint64_t timerEpoch = 0;

    std::array<std::uint8_t, kPcpMaxPacket + 4> buffer{};
    udp::endpoint sender;
    std::array<std::uint8_t, kPcpMaxPacket + 4> announceBuffer{};
    udp::endpoint announcer;

    // The machine's effects reach this state only while it lives: they hold it weakly.
    void begin(AnswerHandler handler) {
        std::weak_ptr<MappingState> weak = weak_from_this();
        PortMappingMachine::Effects effects;
        effects.send = [weak](const Bytes& request) {
            if (auto self = weak.lock()) {
                asio::error_code ignored;
                // A lost send is a lost datagram: retransmission covers it.
                self->socket.send(asio::buffer(request), 0, ignored);
            }
        };
        effects.arm = [weak](std::chrono::milliseconds wait) {
            if (auto self = weak.lock()) self->arm(wait);
        };
        effects.disarm = [weak] {
            if (auto self = weak.lock()) self->disarm();
        };
        effects.report = std::move(handler);
        machine.emplace(parameters, options, clock, identity, std::move(effects));
        receive();
        listenForAnnouncements();
        watchNetwork();
        machine->begin();
    }

    // Best effort as well: without the watch a change of our side is found at the next renewal.
    void watchNetwork() {
        try {
            network.emplace(net::NetworkChangeSocket::open());
        } catch (const net::NetError&) {
            return;
        }
        // The descriptor waited on is a copy, so closing it leaves the socket's own to the socket.
        const int copy = ::fcntl(network->fd(), F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
            network.reset();
            return;
        }
        networkReadable.assign(copy);
        try {
            // Read after subscribing, so no change between the two is missed.
            if (const auto current = net::link(identity.answerInterface)) {
                linkState.emplace(net::linkStateFlags(current->flags), current->operState);
            }
        } catch (const net::NetError&) {
            // Unknown: the first report of the link counts as a change.
        }
        waitForNetwork();
    }

    // A change the gateway could notice: our link going down or up, addresses or routes on the
    // mapping's interface, or a lost notice (anything may have changed). Neighbours come and go
    // all the time.
    bool concernsMapping(const net::NetworkChange& change) {
        using Kind = net::NetworkChange::Kind;
        switch (change.kind) {
            case Kind::overflow: return true;
            case Kind::route: return change.interfaceIndex == 0 || change.interfaceIndex == identity.answerInterface;
            case Kind::address: return change.interfaceIndex == identity.answerInterface;
            case Kind::link: {
                if (change.interfaceIndex != identity.answerInterface) return false;
                if (change.removed || !change.link) return true;
                const std::pair<unsigned, std::uint8_t> now{net::linkStateFlags(change.link->flags),
                                                            change.link->operState};
                const bool moved = linkState != now;
                linkState = now;
                return moved;
            }
            case Kind::neighbour: return false;
        }
        return true;
    }

    void waitForNetwork() {
        networkReadable.async_wait(asio::posix::stream_descriptor::wait_read,
                                   [self = shared_from_this()](const asio::error_code& error) {
                                       if (self->closed || !self->network || error) return;
                                       std::vector<net::NetworkChange> changes;
                                       try {
                                           changes = self->network->read();
                                       } catch (const net::NetError&) {
                                           return;  // the watch broke; renewals still come
                                       }
                                       bool concerned = false;
                                       // Every change is looked at, so the link state seen stays current.
                                       for (const net::NetworkChange& change : changes) {
                                           concerned = self->concernsMapping(change) || concerned;
                                       }
                                       if (concerned) self->machine->networkChanged();
                                       self->waitForNetwork();
                                   });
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
                                                                 asio::ip::address_v4(identity.clientAddress)),
                                 ignored);
        receiveAnnouncement();
    }

    void receiveAnnouncement() {
        announcements.async_receive_from(
            asio::buffer(announceBuffer), announcer,
            [self = shared_from_this()](const asio::error_code& error, std::size_t size) {
                if (self->closed || !self->announcements.is_open()) return;
                // A failing socket stops listening rather than spinning; renewals still come.
                if (error) return;
                if (self->announcer.address() == self->gateway.address() && self->announcer.port() == kServerPort) {
                    self->machine->announcementArrived(ByteView(self->announceBuffer.data(), size));
                }
                self->receiveAnnouncement();
            });
    }

    void arm(std::chrono::milliseconds wait) {
        const std::uint64_t epoch = ++timerEpoch;
        timer.expires_after(wait);
        timer.async_wait([self = shared_from_this(), epoch](const asio::error_code& error) {
            if (!error && epoch == self->timerEpoch && !self->closed) self->machine->timerFired();
        });
    }

    void disarm() {
        ++timerEpoch;
        timer.cancel();
    }

    void receive() {
        socket.async_receive_from(asio::buffer(buffer), sender,
                                  [self = shared_from_this()](const asio::error_code& error, std::size_t size) {
                                      if (self->closed) return;
                                      // The socket is connected, so the kernel already filters; this
                                      // keeps the rule explicit.
                                      if (!error && self->sender == self->gateway) {
                                          self->machine->answerArrived(ByteView(self->buffer.data(), size));
                                      }
                                      if (!self->closed) self->receive();
                                  });
    }

    // Deletes the mapping at the gateway (one datagram: nobody waits for the answer) and goes quiet.
    void close() {
        if (closed) return;
        closed = true;
        if (machine) {
            if (const auto deletion = machine->close(); deletion && socket.is_open()) {
                asio::error_code ignored;
                socket.send(asio::buffer(*deletion), 0, ignored);
            }
        }
        disarm();
        asio::error_code ignored;
        socket.close(ignored);
        announcements.close(ignored);
        networkReadable.close(ignored);
        network.reset();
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

        auto state = std::make_shared<MappingState>(queue_.context(), parameters, options_);
        state->gateway = udp::endpoint(asio::ip::address_v4(*route->gateway), kServerPort);
        state->identity.answerInterface = route->interfaceIndex;
        const Bytes nonce = crypto::randomBytes(kPcpNonceSize);
        std::copy(nonce.begin(), nonce.end(), state->identity.nonce.begin());
        asio::error_code error;
        state->socket.open(udp::v4(), error);
        if (!error) state->socket.connect(state->gateway, error);
        if (error) return kErrUnknown;
        const auto local = state->socket.local_endpoint(error);
        if (error) return kErrUnknown;
        state->identity.clientAddress = local.address().to_v4().to_bytes();
        state->begin(std::move(handler));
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
