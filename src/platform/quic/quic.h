#pragma once
// QUIC over UDP (ngtcp2 + GnuTLS), in the shape the punch path needs: a listener on a given local
// port that delivers every stream a peer opens as a connection object, and a client that connects
// from an already bound socket, pins the server's certificate and opens streams. Everything runs
// on one asio event loop; call every method on it.
//
// Receive credit is granted to the peer only as the application takes bytes out of a stream, so
// a reader that stops reading stops the sender.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/errors.h"
#include "base/fs.h"
#include "platform/quic/connection.h"
#include "platform/quic/tls_identity.h"

namespace asio {
class io_context;
}

namespace tovrelin::quic {

class QuicError : public Error {
public:
    using Error::Error;
};

struct QuicOptions {
    std::string alpn;
    std::chrono::milliseconds idleTimeout{60000};
    std::optional<TlsIdentity> identity;           // the listener's
    std::optional<Bytes> pinnedCertificateSHA256;  // the client's: SHA-256 of the server's DER
    std::uint64_t streamWindow = 2u << 20;
    std::uint64_t connectionWindow = 32u << 20;
    std::uint64_t maximumPeerStreams = 100;  // bidirectional streams the peer may open
    // The listener's: when set, datagrams from any other IPv4 address are dropped before any
    // state is made for them (no handshake, no answer).
    std::optional<std::string> onlyPeerHost;
    // The listener's: connections held at once; the first packet of a further one is dropped.
    std::size_t maximumConnections = 4;
    // The listener's: the port of onlyPeerHost that has proved itself (the peer's own socket). One
    // of the slots is kept for it: other ports of the same address (a stranger behind the peer's
    // NAT, or half-finished handshakes) may hold all but that one.
    std::optional<std::uint16_t> validatedPeerPort;
};

// How a connection waits for the stack's next deadline (`expiry`, nanoseconds like `now`):
// `onLoop` leaves it to the next turn of the event loop, otherwise the timer is set for `at`.
// `dataWaits`: stream data is queued that the stack held back; `loopTried`: the wait before this
// one was already left to the loop.
struct TimerWake {
    bool onLoop = false;
    std::uint64_t at = 0;
    bool operator==(const TimerWake&) const = default;
};
TimerWake timerWake(std::uint64_t expiry, std::uint64_t now, bool dataWaits, bool loopTried);

// One bidirectional QUIC stream.
class QuicStream : public Connection {
public:
    virtual std::string remoteHost() const = 0;  // dotted decimal
    virtual std::uint16_t remotePort() const = 0;
    virtual std::int64_t streamID() const = 0;
    // Ends the whole QUIC connection this stream belongs to, with every other stream on it.
    virtual void closeConnection() = 0;
};

class QuicListener {
public:
    enum class State { ready, failed, cancelled };
    using StreamHandler = std::function<void(std::shared_ptr<QuicStream> stream)>;
    using StateHandler = std::function<void(State state, const std::string& error)>;

    // Binds 0.0.0.0:port with address reuse; throws QuicError when that fails, the options carry
    // no identity or onlyPeerHost is not an IPv4 address. A new connection must first prove its
    // address with a Retry token, so a handshake is only ever done for a source that answered.
    QuicListener(asio::io_context& loop, std::uint16_t port, QuicOptions options);
    // Takes over a bound IPv4 UDP socket instead: what is already queued on it is read too, and
    // there is no moment in which its port is closed.
    QuicListener(asio::io_context& loop, fs::UniqueFd socket, QuicOptions options);
    ~QuicListener();
    QuicListener(const QuicListener&) = delete;
    QuicListener& operator=(const QuicListener&) = delete;

    void setStreamHandler(StreamHandler handler);
    void setStateHandler(StateHandler handler);
    void start();
    void cancel();  // closes every connection
    std::uint16_t port() const;
    std::size_t connectionCount() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

class QuicClient {
public:
    // Takes over a bound IPv4 UDP socket and connects from it to host:port.
    QuicClient(asio::io_context& loop, fs::UniqueFd socket, const std::string& host, std::uint16_t port,
               QuicOptions options);
    ~QuicClient();
    QuicClient(const QuicClient&) = delete;
    QuicClient& operator=(const QuicClient&) = delete;

    // Called once: no error when the handshake completed (and the pin held), else the reason.
    void connect(std::function<void(std::optional<std::string> error)> completion);
    // A new stream, or nothing before the handshake, after a failure or when the peer allows no more.
    std::shared_ptr<QuicStream> openStream();
    void close();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tovrelin::quic
