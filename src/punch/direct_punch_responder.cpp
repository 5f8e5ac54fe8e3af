/*
 * Opens a direct path to a phone. prepare() binds a UDP socket and learns its public address by
 * STUN; punch() sends authenticated packets from that socket on a worker thread until one from the
 * phone arrives; the same socket then becomes a QUIC listener. Streams accepted there carry a
 * multiplexer, whose inner streams are connected to a loopback acceptor, and the sockets accepted
 * there go to the Accept callback. Sessions live on the serial queue: spray threads post to it
 * instead of touching them, and the public queries run on it and wait. Stored handlers hold weak
 * pointers, so they keep neither responder nor session alive.
 */
#include "punch/direct_punch_responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <set>

#include "base/crypto.h"
#include "base/main_loop.h"
#include "base/worker_threads.h"
#include "pairing/transport/pairing_validation.h"
#include "platform/quic/quic.h"
#include "punch/direct_punch_mux.h"
#include "punch/direct_punch_packet.h"
#include "punch/direct_punch_tcp.h"

namespace tovrelin::punch {

namespace {

constexpr std::size_t kDatagramSize = 1500;
constexpr double kPhoneSendInterval = 0.05;
// Packets per second to random ports. At 400 per second the limit of 6000 is reached after 15
// seconds.
constexpr double kSprayRate = 400;
constexpr long kSprayLimit = 6000;
// This wait paces the spray loop when nothing arrives: about two random-port packets fall due in 5
// milliseconds.
constexpr int kWaitMilliseconds = 5;
// Datagrams read in one spray iteration before it sends and checks its deadline again, so a
// flood cannot hold the spray past its deadline.
constexpr int kReadsPerIteration = 64;

std::string describe(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

void sendTo(int fd, const Bytes& datagram, const sockaddr_in& target) {
    (void)::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
}

bool waitReadable(int fd, int milliseconds) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, milliseconds) > 0 && (entry.revents & POLLIN);
}

// Errors that may pass, so accepting is tried again later. ECONNABORTED is no shortage, but it
// concerns one connection that ended before it was accepted, not the acceptor. The category is
// compared because the same number means something else in another one.
bool outOfResources(const asio::error_code& error) {
    const int value = error.value();
    return error.category() == asio::system_category() &&
           (value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM || value == ECONNABORTED);
}

// Text beyond 511 characters is cut off. The values go through C varargs, so strings must be
// passed as c_str().
std::string formatted(const char* format, auto... values) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, format, values...);
    return buffer;
}

}  // namespace

// What one punched request owns, from its QUIC listener to its multiplexers. State::sessions holds
// it; the handlers find it through weak pointers and do nothing once it is gone.
struct Session {
    std::unique_ptr<quic::QuicListener> listener;
    std::string phoneIP;
    // The port the phone punched from: its streams are the session's own. Other ports of the
    // phone's address (the phone from another socket, or a stranger behind its NAT) have a limit of
    // their own and do not keep the session alive.
    std::uint16_t phonePort = 0;
    // Uptime in seconds of the last sign of life from the phone's own port. The sweep and the
    // choice of a session to evict both go by it.
    double lastActivity = 0;
    std::unique_ptr<asio::ip::tcp::acceptor> loopback;
    std::uint16_t loopbackPort = 0;
    std::unique_ptr<asio::steady_timer> acceptRetry;  // after an accept that ran out of resources
    // Zero means that no accept has failed since the last success.
    std::chrono::milliseconds acceptBackoff{0};
    struct Mux {
        std::shared_ptr<DirectPunchMuxEndpoint> endpoint;
        bool fromPhonePort = false;
    };
    // Keyed by address, so that a close handler can remove its entry without owning the endpoint.
    std::map<DirectPunchMuxEndpoint*, Mux> muxes;
    // Local ports of the loopback connections our own multiplexers opened and the listener has
    // not accepted yet: only those are handed on.
    std::set<std::uint16_t> expectedPorts;

    void cancel() {
        if (listener) listener->cancel();
        asio::error_code ignored;
        if (loopback) loopback->close(ignored);
        if (acceptRetry) acceptRetry->cancel();
        // Closing an endpoint can run its close handler, which erases from `muxes`. Moving the map
        // out first keeps that from invalidating this loop.
        auto all = std::move(muxes);
        muxes.clear();
        for (auto& [key, mux] : all) mux.endpoint->close();
    }
    // Counts one of the two groups: streams from the port that punched, or those from other ports.
    std::size_t muxCount(bool fromPhonePort) const {
        return static_cast<std::size_t>(std::count_if(muxes.begin(), muxes.end(), [&](const auto& entry) {
            return entry.second.fromPhonePort == fromPhonePort;
        }));
    }
};

// Shared by the responder and its spray jobs, which hold it strongly for as long as they run.
struct DirectPunchResponder::State : std::enable_shared_from_this<DirectPunchResponder::State> {
    // `options` must stay declared before `clock`: the clock is picked from this->options, as the
    // parameter of that name has already been moved from.
    State(DirectPunchIdentity identity, Accept accept, Options options)
        : identity(std::move(identity)),
          accept(std::move(accept)),
          options(std::move(options)),
          clock(this->options.clock ? *this->options.clock : Clock::system()),
          queue(std::make_unique<SerialQueue>(kQueueLabel)) {}

    double now() const { return clock.uptime(); }
    Bytes random(std::size_t count) const {
        return options.randomBytes ? options.randomBytes(count) : crypto::randomBytes(count);
    }

    void spray(Prepared prepared, signed_records::DirectPunchRequest request);
    void listen(fs::UniqueFd socket, const std::string& phoneIP, std::uint16_t phonePort, const Uuid& requestID);
    void acceptNext(const std::shared_ptr<Session>& session);
    void retryAccept(const std::shared_ptr<Session>& session);
    void inbound(const std::shared_ptr<Session>& session, std::shared_ptr<quic::QuicStream> stream);
    void sweepNow();
    void stopOnQueue();

    DirectPunchIdentity identity;
    Accept accept;
    Options options;
    const Clock& clock;
    std::unique_ptr<SerialQueue> queue;
    // Atomic because it is set on the queue and read by the spray threads.
    std::atomic<bool> stopped{false};
    std::map<Uuid, std::shared_ptr<Session>> sessions;  // on the queue
    PeriodicTask sweeper;                               // on the queue
    // A spray blocks on its socket for its whole life; each one is a job here, joined once finished
    // (at the next punch) or at the responder's end, which waits for them to notice `stopped`.
    WorkerThreads sprays;
};

const Logger& DirectPunchResponder::log() {
    static const Logger logger("dev.tovrelin.direct", "punch");
    return logger;
}

DirectPunchResponder::DirectPunchResponder(DirectPunchIdentity identity, Accept accept, Options options)
    : state_(std::make_shared<State>(std::move(identity), std::move(accept), std::move(options))) {
    // The sweeper belongs to the queue, so it is created there. Its callback holds a weak pointer:
    // State owns the sweeper, and a strong one would keep State alive through its own member.
    state_->queue->sync([state = state_.get(), weak = std::weak_ptr<State>(state_)] {
        state->sweeper = PeriodicTask(
            state->queue->context(), state->options.sweepInterval,
            [weak] {
                if (auto self = weak.lock()) self->sweepNow();
            },
            false);
    });
}

// The order matters. stop() sets `stopped`, which makes running sprays leave their loops, and
// end() waits for them. The second stopOnQueue() comes behind whatever those sprays still posted.
// The queue goes last, because the steps before it use it.
DirectPunchResponder::~DirectPunchResponder() {
    stop();
    state_->sprays.end();
    state_->queue->sync([state = state_.get()] { state->stopOnQueue(); });
    state_->queue.reset();
}

const Bytes& DirectPunchResponder::certificateSHA256() const { return state_->identity.certificateSHA256(); }

// Accepts an IPv4 address, or an IPv6 one that maps an IPv4 address in its last four bytes. Null,
// another family or a true IPv6 address gives nothing.
std::optional<std::string> DirectPunchResponder::ipv4(const sockaddr* address) {
    if (address == nullptr) return std::nullopt;
    in_addr value{};
    if (address->sa_family == AF_INET) {
        value = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
    } else if (address->sa_family == AF_INET6) {
        const auto* six = reinterpret_cast<const sockaddr_in6*>(address);
        if (!IN6_IS_ADDR_V4MAPPED(&six->sin6_addr)) return std::nullopt;
        std::memcpy(&value, six->sin6_addr.s6_addr + 12, 4);
    } else {
        return std::nullopt;
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &value, text, sizeof text);
    return std::string(text);
}

// Blocks while it resolves names and waits for servers. It throws when no socket can be had or no
// server reports a public address; on success the caller gets the open descriptor inside Prepared.
DirectPunchResponder::Prepared DirectPunchResponder::prepare() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw DirectPunchError(DirectPunchErrorCase::socket);
    // Closes the socket on each throw below, until release() hands it over.
    fs::UniqueFd socket(fd);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    // The port is left at zero, so the system picks a free one; getsockname() below reads it back.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
        throw DirectPunchError(DirectPunchErrorCase::socket);
    sockaddr_in local{};
    socklen_t localLength = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength);
    const std::uint16_t localPort = ntohs(local.sin_port);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Room (as far as the system allows) for a burst of garbage that lands before the spray thread
    // reads: behind a full buffer the phone's few punch packets would be dropped.
    const int room = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);

    // The question must leave from the punching socket itself: a NAT maps each local port on its
    // own, so another socket would learn a port that does not lead here.
    const auto& servers = state_->options.stunServers.empty() ? DirectSTUN::servers() : state_->options.stunServers;
    for (const auto& server : servers) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* found = nullptr;
        // A name that does not resolve costs only this server; the next one is tried.
        if (::getaddrinfo(server.host.c_str(), std::to_string(server.port).c_str(), &hints, &found) != 0 || !found) {
            continue;
        }
        sockaddr_in target{};
        std::memcpy(&target, found->ai_addr, std::min<std::size_t>(found->ai_addrlen, sizeof target));
        ::freeaddrinfo(found);

        // A predictable transaction id would let anyone on the path answer for the server.
        Bytes transaction;
        // A failing random source, or one returning another length, ends the whole attempt: the
        // next server would need an identifier from the same source.
        try {
            transaction = state_->random(12);
        } catch (const std::exception&) {
            throw DirectPunchError(DirectPunchErrorCase::stun);
        }
        if (transaction.size() != 12) throw DirectPunchError(DirectPunchErrorCase::stun);
        sendTo(fd, DirectSTUN::bindingRequest(transaction), target);

        // A server gets one request and two seconds to answer it, then the next one is asked.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        std::uint8_t buffer[kDatagramSize];
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            // Waits in slices of at most 50 milliseconds; the remaining time is worked out anew on
            // each turn, so stray datagrams do not extend the deadline.
            if (!waitReadable(fd, static_cast<int>(std::min<long>(left.count(), 50)))) continue;
            const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
            if (count < 1) continue;
            // A datagram that does not answer this transaction, or reports an address that is not
            // public, is passed over and the wait goes on.
            const auto mapped = DirectSTUN::mappedAddress(ByteView(buffer, std::size_t(count)), transaction);
            if (mapped && signed_records::DirectPunchLimits::isPublicIPv4(mapped->host)) {
                return Prepared{mapped->host, mapped->port, socket.release(), localPort};
            }
        }
    }
    throw DirectPunchError(DirectPunchErrorCase::stun);
}

// Returns without waiting for the outcome. The job owns a reference to State and takes over the
// descriptor in `prepared`.
void DirectPunchResponder::punch(Prepared prepared, const signed_records::DirectPunchRequest& request) {
    state_->sprays.start("tovrelin-spray",
                         [state = state_, prepared, request](std::stop_token) { state->spray(prepared, request); });
}

void DirectPunchResponder::State::spray(Prepared prepared, signed_records::DirectPunchRequest request) {
    // Takes ownership of the descriptor: every return closes it, except the one after a successful
    // punch, where it has moved on to the listener.
    fs::UniqueFd socket(prepared.fd);
    const int fd = prepared.fd;
    const double start = now();
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
    // as less than 0x80.
    const bool ascii = std::all_of(request.host.begin(), request.host.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii || stopped) return;
    if (!pairing::transport::PairingValidation::ipv4(request.host)) return;
    sockaddr_in phone{};
    phone.sin_family = AF_INET;
    phone.sin_port = htons(request.port);
    ::inet_pton(AF_INET, request.host.c_str(), &phone.sin_addr);

    const double deadline = start + sprayLifetime;
    // Makes the first turn send at once, as any time minus this is more than the interval.
    double lastPhoneSend = -INFINITY;
    std::uint32_t sequence = 0;
    long sprayed = 0, received = 0, otherIP = 0;
    std::set<std::string> others;
    std::mt19937 generator(std::random_device{}());
    std::uniform_int_distribution<int> ports(1024, 65535);
    // Sequence numbers start at 1 and rise with every packet, whatever its target. The role is
    // mac, so an echo of our own packet does not pass for the phone's below.
    auto next = [&] {
        return DirectPunchPacket{DirectPunchPacket::Role::mac, request.requestID, ++sequence}.encoded(request.secret);
    };

    std::optional<sockaddr_in> source;
    std::uint8_t buffer[kDatagramSize];
    while (!source && now() < deadline) {
        if (stopped) break;
        // The announced port gets a packet about every 50 milliseconds besides the spray, which
        // looks for the port actually in use if a NAT has assigned another.
        if (now() - lastPhoneSend > kPhoneSendInterval) {
            sendTo(fd, next(), phone);
            lastPhoneSend = now();
        }
        // The budget follows elapsed time, not the number of turns, so a slow turn is made up for:
        // after half a second 200 packets are due, and if 190 have gone out, ten follow now.
        const long target = static_cast<long>(std::floor((now() - start) * kSprayRate));
        const long limit = std::min(target, kSprayLimit);
        while (sprayed < limit) {
            // Same address, random port. Ports are drawn independently, so some can come up twice.
            sockaddr_in random = phone;
            random.sin_port = htons(static_cast<std::uint16_t>(ports(generator)));
            sendTo(fd, next(), random);
            ++sprayed;
        }
        for (int reads = 0; reads < kReadsPerIteration && waitReadable(fd, kWaitMilliseconds); ++reads) {
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t count =
                ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            // An error or an empty datagram ends this round of reading; the outer loop sends what
            // is due and comes back.
            if (count < 1) break;
            ++received;
            // The address is compared before any HMAC is computed. The port is not, since finding
            // the phone's real port is the point of the spray.
            if (from.sin_family != AF_INET || from.sin_addr.s_addr != phone.sin_addr.s_addr) {
                ++otherIP;
                // Kept for the failure log alone. Insertion stops once there are more than three
                // entries, so a flood from many addresses leaves at most four.
                if (others.size() <= 3) others.insert(describe(from));
                continue;
            }
            const auto packet =
                DirectPunchPacket::decode(ByteView(buffer, std::size_t(count)), request.requestID, request.secret);
            // The first valid packet in the phone's role settles it: its source is the address
            // that got through.
            if (packet && packet->role == DirectPunchPacket::Role::phone) {
                source = from;
                break;
            }
        }
    }

    if (source && !stopped) {
        // UDP may lose any of them, so five are sent, to the port the phone really uses.
        for (int i = 0; i < 5; ++i) sendTo(fd, next(), *source);
        log().debug(formatted("punch opened from=%s phone=%s:%hu sprayed=%ld seconds=%f", describe(*source).c_str(),
                              request.host.c_str(), request.port, sprayed, now() - start));
        // The listener takes this very socket: a phone that starts its handshake as soon as it
        // hears us finds the port open, its first packet waiting, instead of a closed port (or
        // one not yet bound again) and a resend a second later.
        auto kept = std::make_shared<fs::UniqueFd>(std::move(socket));
        // The shared pointer owns the descriptor, so it is closed with the handler if the
        // responder is gone by then. Sessions belong to the queue, hence the post.
        asio::post(queue->context(), [weak = weak_from_this(), kept, host = request.host,
                                      phonePort = ntohs(source->sin_port), id = request.requestID] {
            if (auto self = weak.lock()) self->listen(std::move(*kept), host, phonePort, id);
        });
        return;
    }
    socket.reset();
    std::string otherList;
    for (const auto& other : others) otherList += (otherList.empty() ? "" : ",") + other;
    log().debug(formatted("punch failed sprayed=%ld received=%ld otherIP=%ld others=%s phone=%s:%hu mac=%s:%hu",
                          sprayed, received, otherIP, otherList.c_str(), request.host.c_str(), request.port,
                          prepared.host.c_str(), prepared.port));
}

void DirectPunchResponder::State::listen(fs::UniqueFd socket, const std::string& phoneIP, std::uint16_t phonePort,
                                         const Uuid& requestID) {
    // The responder may have stopped between the post and this call; returning closes the socket.
    if (stopped || !socket) return;
    if (sessions.size() >= maximumSessions) {
        // Room is made by ending the session that has gone longest without activity from its
        // phone.
        auto oldest = std::min_element(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
            return a.second->lastActivity < b.second->lastActivity;
        });
        oldest->second->cancel();
        sessions.erase(oldest);
    }
    quic::QuicOptions quicOptions;
    quicOptions.alpn = std::string(signed_records::DirectPunchLimits::alpn);
    quicOptions.idleTimeout = std::chrono::milliseconds(60000);
    quicOptions.identity = identity.identity();
    // The listener answers only the phone's address: anyone else gets no handshake at all. Any port
    // of it, since nothing promises the phone connects from the very socket it punched with.
    quicOptions.onlyPeerHost = phoneIP;
    // The socket the phone punched from has proved itself: a slot is kept for it, so that other
    // ports of its address (a stranger behind the same NAT) cannot hold every slot.
    quicOptions.validatedPeerPort = phonePort;
    auto session = std::make_shared<Session>();
    // The session is not registered yet, so a listener that cannot be created leaves nothing in
    // the map.
    try {
        session->listener = std::make_unique<quic::QuicListener>(queue->context(), std::move(socket), quicOptions);
    } catch (const std::exception&) {
        log().debug("punch listener failed");
        return;
    }
    session->phoneIP = phoneIP;
    session->phonePort = phonePort;
    session->lastActivity = now();
    // A second punch for the same request replaces the first session, whose listener and
    // multiplexers are ended here.
    if (auto existing = sessions.find(requestID); existing != sessions.end()) existing->second->cancel();
    sessions[requestID] = session;

    auto loopback = std::make_unique<asio::ip::tcp::acceptor>(queue->context());
    // Each step runs only if those before it succeeded, so `error` keeps the first failure.
    asio::error_code error;
    loopback->open(asio::ip::tcp::v4(), error);
    // Keeps programs started by this process from inheriting the acceptor.
    if (!error) ::fcntl(loopback->native_handle(), F_SETFD, FD_CLOEXEC);
    // Bound to loopback, with port 0 for the system to choose; the chosen port is read back below
    // for the multiplexers to connect to.
    if (!error) loopback->bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0), error);
    if (!error) loopback->listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        session->listener->cancel();
        return;
    }
    session->loopbackPort = loopback->local_endpoint(error).port();
    session->loopback = std::move(loopback);
    // Accepting begins before the QUIC listener starts, so the loopback side is in place when the
    // first stream arrives.
    acceptNext(session);

    std::weak_ptr<State> weakState = weak_from_this();
    std::weak_ptr<Session> weakSession = session;
    session->listener->setStateHandler(
        [weakState, requestID, weakSession](quic::QuicListener::State state, const std::string& text) {
            if (state == quic::QuicListener::State::ready) {
                log().debug("punch quic listening");
            } else if (state == quic::QuicListener::State::failed) {
                log().debug("punch quic listener failed " + text);
                auto self = weakState.lock();
                if (!self) return;
                // Posted rather than done here, so that the listener is not torn down from inside
                // its own handler.
                asio::post(self->queue->context(), [weakState, requestID, weakSession] {
                    auto self = weakState.lock();
                    if (!self) return;
                    auto found = self->sessions.find(requestID);
                    // The same request may have a newer session by now; a late failure of the old
                    // listener must not remove that one.
                    if (found == self->sessions.end() || found->second != weakSession.lock()) return;
                    // Keeps the session alive past the erase, until cancel() has returned.
                    auto removed = found->second;
                    self->sessions.erase(found);
                    removed->cancel();
                });
            }
        });
    session->listener->setStreamHandler([weakState, weakSession](std::shared_ptr<quic::QuicStream> stream) {
        auto self = weakState.lock();
        auto session = weakSession.lock();
        // The session ended before the stream was delivered, so nobody is left to take it.
        if (!self || !session) return stream->cancel();
        self->inbound(session, std::move(stream));
    });
    // Started last, once both handlers are set, so that no state change or stream comes before
    // them.
    session->listener->start();
}

// Keeps one accept outstanding. A completion asks for the next one, after a delay when resources
// ran out; a closed acceptor or another error ends the chain.
void DirectPunchResponder::State::acceptNext(const std::shared_ptr<Session>& session) {
    session->loopback->async_accept([weakState = weak_from_this(), weakSession = std::weak_ptr<Session>(session)](
                                        const asio::error_code& error, asio::ip::tcp::socket connection) {
        auto self = weakState.lock();
        auto session = weakSession.lock();
        if (error) {
            // The usual result of cancel() closing the acceptor, not worth a log line.
            if (error == asio::error::operation_aborted || !self || !session) return;
            if (outOfResources(error)) return self->retryAccept(session);
            log().debug("punch loopback failed " + error.message());
            return;
        }
        // A completion can already be queued when the session is cancelled, so an accepted socket
        // may arrive after the close.
        if (!self || !session || !session->loopback || !session->loopback->is_open()) return;
        // A success ends the shortage: the next one starts again from the shortest delay.
        session->acceptBackoff = std::chrono::milliseconds(0);
        asio::error_code peerError;
        const auto peer = connection.remote_endpoint(peerError);
        // erase() returns 1 only for a port that was expected and removes it in the same step, so
        // each entry admits one connection.
        const bool ours = !peerError && peer.address() == asio::ip::address_v4::loopback() &&
                          session->expectedPorts.erase(peer.port()) == 1;
        if (ours) {
            log().debug("punch loopback inbound");
            ::fcntl(connection.native_handle(), F_SETFD, FD_CLOEXEC);
            // The descriptor leaves asio and belongs to the callback from here on; the phone's
            // address goes with it because the socket itself shows only loopback.
            self->accept(fs::UniqueFd(connection.release()), session->phoneIP);
        } else {
            // Another local process found the port: it is not a punched phone.
            log().debug("punch loopback refused");
        }
        self->acceptNext(session);
    });
}

// Out of descriptors or memory is a moment, not a failed listener: accepting again at once would
// spin on the same error, giving up would leave the phone's streams unaccepted for good.
void DirectPunchResponder::State::retryAccept(const std::shared_ptr<Session>& session) {
    using namespace std::chrono_literals;
    // Doubles from zero with a floor: 50, 100, 200, 400, 800 and 1600 milliseconds, then 2000 from
    // there on.
    session->acceptBackoff = std::clamp(session->acceptBackoff * 2, 50ms, 2000ms);
    if (!session->acceptRetry) session->acceptRetry = std::make_unique<asio::steady_timer>(queue->context());
    session->acceptRetry->expires_after(session->acceptBackoff);
    session->acceptRetry->async_wait(
        [weakState = weak_from_this(), weakSession = std::weak_ptr<Session>(session)](const asio::error_code& error) {
            auto self = weakState.lock();
            auto session = weakSession.lock();
            // The session may have been cancelled while the timer ran, so the acceptor is checked
            // again before it is used.
            if (error || !self || !session || !session->loopback || !session->loopback->is_open()) return;
            self->acceptNext(session);
        });
}

// Decides on one new QUIC stream. It has to pass the limit of its group, come from the phone's
// address and find the loopback acceptor ready; then it gets a multiplexer, registered in the
// session.
void DirectPunchResponder::State::inbound(const std::shared_ptr<Session>& session,
                                          std::shared_ptr<quic::QuicStream> stream) {
    auto reject = [&](const char* reason) {
        log().debug(std::string("punch stream rejected reason=") + reason);
        stream->cancel();
    };
    const bool fromPhonePort = stream->remotePort() == session->phonePort;
    // The two groups are counted apart, so streams from other ports of the address cannot use up
    // the places of the port that punched.
    if (session->muxCount(fromPhonePort) >= (fromPhonePort ? maximumMuxes : maximumOtherPortMuxes)) {
        return reject("limit");
    }
    if (stream->remoteHost() != session->phoneIP) {
        // Nothing of that connection is the phone's: end all of it, not just this stream.
        reject("peer");
        return stream->closeConnection();
    }
    if (!session->loopback || session->loopbackPort == 0) {
        log().debug("punch stream rejected loopback=notReady");
        stream->cancel();
        return;
    }
    log().debug("punch stream accepted");
    if (fromPhonePort) session->lastActivity = now();
    stream->start();
    std::weak_ptr<State> weakState = weak_from_this();
    std::weak_ptr<Session> weakSession = session;
    auto mux = DirectPunchMuxEndpoint::make(
        stream, queue->context(),
        [weakState, weakSession, fromPhonePort](std::uint32_t) -> std::shared_ptr<quic::Connection> {
            log().debug("punch mux open");
            auto self = weakState.lock();
            auto session = weakSession.lock();
            if (!self || !session) return nullptr;
            if (fromPhonePort) session->lastActivity = self->now();
            auto made = makeLoopbackConnection(self->queue->context(), session->loopbackPort);
            if (!made) return nullptr;
            // The accept handler runs on this same queue, so the port is noted before that handler
            // can look for it.
            session->expectedPorts.insert(made->localPort);
            return made->connection;
        });
    // Traffic on the phone's own streams is activity too: a long SSH session opens no new stream.
    if (fromPhonePort) {
        mux->setOnTraffic([weakState, weakSession] {
            auto self = weakState.lock();
            auto session = weakSession.lock();
            if (self && session) session->lastActivity = self->now();
        });
    }
    // Taken before `mux` is moved into the map. The close handler keeps this plain pointer,
    // because a shared one stored inside the endpoint would keep the endpoint alive.
    DirectPunchMuxEndpoint* key = mux.get();
    mux->setOnClose([weakSession, key] {
        if (auto session = weakSession.lock()) session->muxes.erase(key);
    });
    session->muxes[key] = Session::Mux{std::move(mux), fromPhonePort};
}

// Ends the sessions whose phone has been quiet for more than idleLifetime; one at exactly that age
// stays until a later sweep.
void DirectPunchResponder::State::sweepNow() {
    const double current = now();
    for (auto it = sessions.begin(); it != sessions.end();) {
        if (current - it->second->lastActivity > idleLifetime) {
            it->second->cancel();
            // erase() returns the next entry, so the iterator is not advanced a second time.
            it = sessions.erase(it);
        } else {
            ++it;
        }
    }
}

// The flag is set first, so a listen() still waiting on the queue returns without opening a
// session. The destructor gets here twice, so this must stay repeatable; the second time it finds
// no sessions.
void DirectPunchResponder::State::stopOnQueue() {
    stopped = true;
    auto all = std::move(sessions);
    sessions.clear();
    for (auto& [id, session] : all) session->cancel();
    sweeper.cancel();
}

// Returns once the sessions are cancelled, without waiting for the sprays: they see the flag on
// their next turn.
void DirectPunchResponder::stop() {
    state_->queue->sync([state = state_.get()] { state->stopOnQueue(); });
}

// The map belongs to the queue, so the count is taken there and handed back by value, as in the
// queries below.
std::size_t DirectPunchResponder::sessionCount() {
    return state_->queue->sync([state = state_.get()] { return state->sessions.size(); });
}

// Counts both groups together; an unknown request gives 0.
std::size_t DirectPunchResponder::muxCount(const Uuid& requestID) {
    return state_->queue->sync([state = state_.get(), requestID]() -> std::size_t {
        auto found = state->sessions.find(requestID);
        return found == state->sessions.end() ? 0 : found->second->muxes.size();
    });
}

// The UDP port of the request's listener, which took over the socket from prepare(). Nothing for
// an unknown request.
std::optional<std::uint16_t> DirectPunchResponder::listeningPort(const Uuid& requestID) {
    return state_->queue->sync([state = state_.get(), requestID]() -> std::optional<std::uint16_t> {
        auto found = state->sessions.find(requestID);
        if (found == state->sessions.end() || !found->second->listener) return std::nullopt;
        return found->second->listener->port();
    });
}

std::optional<std::uint16_t> DirectPunchResponder::loopbackPort(const Uuid& requestID) {
    return state_->queue->sync([state = state_.get(), requestID]() -> std::optional<std::uint16_t> {
        auto found = state->sessions.find(requestID);
        // Zero means that the loopback acceptor was not set up.
        if (found == state->sessions.end() || found->second->loopbackPort == 0) return std::nullopt;
        return found->second->loopbackPort;
    });
}

// Sweeps at once instead of at the next interval, and returns when it is done.
void DirectPunchResponder::sweep() {
    state_->queue->sync([state = state_.get()] { state->sweepNow(); });
}

}  // namespace tovrelin::punch
