#include "pairing/transport/pairing_server.h"

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <openssl/ssl.h>

#include <algorithm>
#include <future>
#include <map>

#include "base/crypto.h"
#include "base/log.h"
#include "base/main_loop.h"
#include "base/source_penalties.h"
#include "base/uuid.h"
#include "pairing/transport/pairing_error.h"
#include "pairing/transport/pairing_tls_io.h"

namespace tovrelin::pairing::transport {

namespace {

using Tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<Tcp::socket>;

constexpr auto kReadyWait = std::chrono::seconds(4);
// How long the listener rests after an accept failure that would repeat at once (out of descriptors).
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Sources remembered for a completed exchange; a pairing has one device, a few spare are plenty.
constexpr std::size_t kMaximumProvenSources = 16;
// How long after its exchange a source counts as a device's.
constexpr double kProvenSeconds = 24 * 60 * 60;
// A device on the LAN sends its request within a fraction of a second; a stranger that has held a
// slot this long without one makes way when another connection finds the server full.
constexpr double kStaleUnderPressure = 2;

const Logger& serverLog() {
    static const Logger logger("dev.tovrelin.direct", "pairing");
    return logger;
}

struct Connection {
    Connection(Tcp::socket socket, std::shared_ptr<asio::ssl::context> tls, std::string source)
        : tls(std::move(tls)),
          stream(std::move(socket), *this->tls),
          deadline(stream.get_executor()),
          source(std::move(source)) {}

    std::shared_ptr<asio::ssl::context> tls;  // outlives the stream that uses it
    TlsStream stream;
    asio::steady_timer deadline;
    bool closed = false;     // set once; every handler checks it first
    bool replied = false;    // the reply callback counts only once
    std::string source;      // the peer's address text
    bool answered = false;   // a reply went out: the exchange was completed
    bool requested = false;  // its request arrived
    double admittedAt = 0;   // uptime
};

std::uint16_t drawPort() {
    const Bytes random = crypto::randomBytes(2);
    return static_cast<std::uint16_t>(49152 + ((std::uint32_t(random[0]) << 8 | random[1]) & 0x3FFF));
}

}  // namespace

struct PairingServer::State : std::enable_shared_from_this<PairingServer::State> {
    State(asio::io_context& context, std::shared_ptr<asio::ssl::context> tls, Accepts accepts, DataHandler dataHandler,
          Options options)
        : context(context),
          tls(std::move(tls)),
          acceptor(context),
          accepts(std::move(accepts)),
          dataHandler(std::move(dataHandler)),
          options(options),
          windowStart(options.clock->uptime()) {}

    asio::io_context& context;
    std::shared_ptr<asio::ssl::context> tls;
    Tcp::acceptor acceptor;
    Accepts accepts;
    DataHandler dataHandler;
    Options options;
    std::map<Uuid, std::shared_ptr<Connection>> connections;
    std::int64_t attempts = 0;
    double windowStart;
    // Sources whose connections ended without an exchange (refused once what they accrued passes a
    // threshold, before anything else is considered); and sources that completed one within the last
    // day, for which one slot is always kept.
    SourcePenalties penalties;
    std::map<std::string, double, std::less<>> proven;
    asio::steady_timer acceptPause{context};

    void acceptNext() {
        acceptor.async_accept([weak = weak_from_this()](const std::error_code& error, Tcp::socket socket) {
            auto self = weak.lock();
            if (!self) {
                std::error_code ignored;
                socket.close(ignored);
                return;
            }
            if (error == asio::error::operation_aborted || !self->acceptor.is_open()) return;
            if (!error) {
                try {
                    self->admit(std::move(socket));
                } catch (...) {
                    // Nothing may escape onto the queue's thread; the connection is simply not served.
                }
            }
            // A peer that vanished before its accept costs only that connection and the listener goes
            // on. Any other failure (such as running out of descriptors) would fail again at once on
            // the same pending connection, so the listener rests a little before it tries again.
            if (!error || error == asio::error::connection_aborted || error == asio::error::connection_reset ||
                error == asio::error::interrupted || error == asio::error::try_again) {
                self->acceptNext();
                return;
            }
            self->acceptPause.expires_after(kAcceptPause);
            self->acceptPause.async_wait([weak](const std::error_code& waitError) {
                auto self = weak.lock();
                if (self && !waitError && self->acceptor.is_open()) self->acceptNext();
            });
        });
    }

    // A failure from where a device paired lately may be a stranger behind the same address (a
    // shared NAT): that source accrues slowly and keeps its mark.
    void strike(const std::string& source, double now) {
        const auto standing =
            isProven(source, now) ? SourcePenalties::Standing::proven : SourcePenalties::Standing::stranger;
        if (const auto penalty = penalties.strike(source, now, standing)) {
            serverLog().debug("source penalized source=" + source +
                              " seconds=" + std::to_string(static_cast<long>(*penalty)));
        }
    }

    bool isProven(std::string_view source, double now) const {
        const auto found = proven.find(source);
        return found != proven.end() && now - found->second < kProvenSeconds;
    }

    void prove(const std::string& source, double now) {
        penalties.clear(source);
        proven[source] = now;
        if (proven.size() > kMaximumProvenSources) {
            proven.erase(std::min_element(proven.begin(), proven.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; }));
        }
    }

    void admit(Tcp::socket socket) {
        std::error_code ignored;
        const double now = options.clock->uptime();
        std::error_code endpointError;
        const Tcp::endpoint remote = socket.remote_endpoint(endpointError);
        if (endpointError) {
            socket.close(ignored);
            return;
        }
        const std::string source = remote.address().to_string();
        // A penalised source is turned away before it counts against the window or takes a slot.
        if (penalties.penalised(source, now)) {
            socket.close(ignored);
            return;
        }
        if (now - windowStart >= kRateWindowSeconds) {
            windowStart = now;
            attempts = 0;
        }
        ++attempts;
        const bool provenHere = isProven(source, now);
        std::size_t fromSource = 0;
        std::size_t unproven = 0;
        auto count = [&] {
            fromSource = 0;
            unproven = 0;
            for (const auto& [id, connection] : connections) {
                fromSource += connection->source == source ? 1 : 0;
                unproven += isProven(connection->source, now) ? 0 : 1;
            }
        };
        auto full = [&] {
            return connections.size() >= kMaximumOpenConnections ||
                   (!provenHere && unproven >= kMaximumOpenConnections - 1);
        };
        count();
        if (full() && attempts <= kMaximumConnectionsPerWindow && fromSource < kMaximumOpenPerSource &&
            evictStale(now)) {
            count();
        }
        const bool refused = attempts > kMaximumConnectionsPerWindow || full() || fromSource >= kMaximumOpenPerSource;
        bool accepted = false;
        if (!refused) {
            try {
                accepted = accepts && accepts(source);
            } catch (...) {
                accepted = false;
            }
        }
        if (!accepted) {
            // Knocking while the server is full, or from where it never answers, is no exchange either.
            strike(source, now);
            socket.close(ignored);
            return;
        }

        const Uuid id = Uuid::random();
        auto connection = std::make_shared<Connection>(std::move(socket), tls, source);
        connection->admittedAt = now;
        connections.emplace(id, connection);

        connection->deadline.expires_after(options.connectionLifetime);
        connection->deadline.async_wait([weak = weak_from_this(), id](const std::error_code& error) {
            if (error) return;
            if (auto self = weak.lock()) self->close(id);
        });

        connection->stream.async_handshake(asio::ssl::stream_base::server,
                                           [weak = weak_from_this(), id, connection](const std::error_code& error) {
                                               if (connection->closed) return;
                                               auto self = weak.lock();
                                               if (!self) return;
                                               if (error) {
                                                   self->close(id);
                                                   return;
                                               }
                                               self->receive(id, connection);
                                           });
    }

    void receive(const Uuid& id, const std::shared_ptr<Connection>& connection) {
        detail::receiveFrame(connection->stream, connection,
                             [weak = weak_from_this(), id, connection](std::optional<Bytes> body) {
                                 if (connection->closed) return;
                                 auto self = weak.lock();
                                 if (!self) return;
                                 if (!body) {
                                     self->close(id);
                                     return;
                                 }
                                 self->deliver(id, std::move(*body));
                             });
    }

    // Closes the oldest connection of a stranger that has held its slot for a while without sending
    // its request; true when one went.
    bool evictStale(double now) {
        std::optional<Uuid> oldest;
        double oldestAt = 0;
        for (const auto& [id, connection] : connections) {
            if (connection->requested || isProven(connection->source, now) ||
                !(now - connection->admittedAt >= kStaleUnderPressure)) {
                continue;
            }
            if (!oldest || connection->admittedAt < oldestAt) {
                oldest = id;
                oldestAt = connection->admittedAt;
            }
        }
        if (!oldest) return false;
        close(*oldest);
        return true;
    }

    void deliver(const Uuid& id, Bytes body) {
        if (const auto found = connections.find(id); found != connections.end()) found->second->requested = true;
        Reply reply = [weak = weak_from_this(), id](std::optional<Bytes> answer) {
            auto self = weak.lock();
            if (!self) return;
            asio::post(self->context, [weak, id, answer = std::move(answer)]() mutable {
                if (auto self = weak.lock()) self->send(id, std::move(answer));
            });
        };
        try {
            if (dataHandler) {
                dataHandler(std::move(body), std::move(reply));
                return;
            }
        } catch (...) {
        }
        close(id);
    }

    void send(const Uuid& id, std::optional<Bytes> answer) {
        const auto found = connections.find(id);
        if (found == connections.end()) return;
        auto connection = found->second;
        if (connection->replied) return;
        connection->replied = true;
        if (!answer || answer->empty() || answer->size() > PairingTLS::maximumMessage) {
            close(id);
            return;
        }
        auto framed = std::make_shared<Bytes>(PairingTLS::frame(*answer));
        connection->answered = true;
        prove(connection->source, options.clock->uptime());
        asio::async_write(connection->stream, asio::buffer(*framed),
                          [weak = weak_from_this(), id, connection, framed](const std::error_code&, std::size_t) {
                              if (connection->closed) return;
                              if (auto self = weak.lock()) self->close(id);
                          });
    }

    // `failed` false when the host ends the connection (stop, teardown): no fault of the peer.
    void close(const Uuid& id, bool failed = true) {
        const auto found = connections.find(id);
        if (found == connections.end()) return;
        auto connection = found->second;
        connections.erase(found);
        if (failed && !connection->answered) strike(connection->source, options.clock->uptime());
        cancel(*connection);
    }

    static void cancel(Connection& connection) {
        connection.closed = true;
        std::error_code ignored;
        connection.deadline.cancel();
        auto& socket = connection.stream.lowest_layer();
        socket.shutdown(Tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    void stopAll() {
        std::error_code ignored;
        acceptor.close(ignored);
        acceptPause.cancel();
        const auto snapshot = connections;
        for (const auto& [id, connection] : snapshot) close(id, false);
    }
};

PairingServer::PairingServer(const PairingIdentity& identity, const std::string& host, Accepts accepts,
                             DataHandler dataHandler)
    : PairingServer(identity, host, std::move(accepts), std::move(dataHandler), Options{}) {}

PairingServer::PairingServer(const PairingIdentity& identity, const std::string& host, Accepts accepts,
                             DataHandler dataHandler, Options options) {
    // TLS 1.3 only, the throw-away identity, no client certificates and no session tickets:
    // every connection is a fresh single exchange.
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX* native = tls->native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION) != 1 ||
        SSL_CTX_use_certificate_ASN1(native, int(identity.certificate.size()), identity.certificate.data()) != 1 ||
        !identity.privateKey || SSL_CTX_use_PrivateKey(native, identity.privateKey.get()) != 1 ||
        SSL_CTX_check_private_key(native) != 1) {
        throw PairingError::unavailable();
    }
    SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_num_tickets(native, 0);
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);

    std::error_code addressError;
    const auto address = asio::ip::make_address_v4(host, addressError);
    if (addressError) throw PairingError::unavailable();

    port_ = options.port ? *options.port : drawPort();
    queue_ = std::make_unique<SerialQueue>("dev.tovrelin.pairing.server");
    state_ =
        std::make_shared<State>(queue_->context(), std::move(tls), std::move(accepts), std::move(dataHandler), options);

    // The listener starts on the queue; the caller waits for it at most 4 s.
    auto ready = std::make_shared<std::promise<std::error_code>>();
    auto readyResult = ready->get_future();
    const Tcp::endpoint endpoint(address, port_);
    queue_->async([state = state_, ready, endpoint] {
        std::error_code error;
        state->acceptor.open(endpoint.protocol(), error);
        if (error) {
            ready->set_exception(std::make_exception_ptr(std::system_error(error)));
            return;
        }
        // No SO_REUSEADDR: a port someone else holds must fail, not be shared.
        if (!error) state->acceptor.bind(endpoint, error);
        if (!error) state->acceptor.listen(asio::socket_base::max_listen_connections, error);
        if (!error) state->acceptNext();
        ready->set_value(error);
    });

    std::optional<std::error_code> outcome;
    std::exception_ptr creationFailure;
    if (readyResult.wait_for(kReadyWait) == std::future_status::ready) {
        try {
            outcome = readyResult.get();
        } catch (...) {
            creationFailure = std::current_exception();
        }
    }
    if (!outcome || *outcome) {
        queue_->sync([this] {
            state_->stopAll();
            state_.reset();
        });
        queue_.reset();
        if (creationFailure) std::rethrow_exception(creationFailure);
        throw PairingError::unavailable();
    }
}

PairingServer::~PairingServer() {
    if (!queue_) return;
    queue_->sync([this] {
        if (state_) state_->stopAll();
        state_.reset();
    });
    queue_.reset();
}

void PairingServer::stop() {
    if (!queue_) return;
    queue_->sync([this] {
        if (state_) state_->stopAll();
    });
}

std::size_t PairingServer::openConnections() const {
    if (!queue_) return 0;
    return queue_->sync([this] { return state_ ? state_->connections.size() : std::size_t(0); });
}

}  // namespace tovrelin::pairing::transport
