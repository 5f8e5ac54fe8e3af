#pragma once
// The Mac side of a pairing: a TLS 1.3 listener on the LAN address that reads one framed request
// per connection, hands it to its owner and sends back at most one framed reply. Every handler runs
// on the serial queue "dev.tovrelin.pairing.server".
//
// A source whose connection ends without an exchange (silence, garbage, a refusal) is penalised:
// refused before it counts against the rate window or takes a slot, for a time that grows with
// repeats. One of the open slots is kept for sources that have completed an exchange, and when the
// server is full a stranger that has held its slot for 2 s without sending its request makes way,
// so a flood from other addresses cannot keep the pairing device out.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "pairing/transport/pairing_identity.h"

namespace tovrelin {
class SerialQueue;
}

namespace tovrelin::pairing::transport {

class PairingServer {
public:
    // Given the peer's address text before any TLS byte is read; false refuses the connection.
    using Accepts = std::function<bool(const std::string& host)>;
    // Takes the reply body, or nothing to close the connection unanswered. Any thread, at most once.
    using Reply = std::function<void(std::optional<Bytes> reply)>;
    using DataHandler = std::function<void(Bytes request, Reply reply)>;

    static constexpr std::size_t kMaximumOpenConnections = 4;
    // One device exchanges one request at a time; a second connection covers a retry.
    static constexpr std::size_t kMaximumOpenPerSource = 2;
    static constexpr std::int64_t kMaximumConnectionsPerWindow = 90;
    static constexpr double kRateWindowSeconds = 60;

    // Seams for tests; the defaults are what the application uses.
    struct Options {
        const Clock* clock = &Clock::system();               // uptime for the rate window
        std::chrono::milliseconds connectionLifetime{8000};  // whole life of one connection
        std::optional<std::uint16_t> port;                   // drawn from 49152...65535 when absent
    };

    // Starts listening on `host` (an IPv4 address of this machine). Blocks at most 4 s until the
    // listener is ready. Throws PairingError::unavailable when the TLS identity is unusable or the
    // listener does not become ready (port taken, address not here), and the system's error when
    // no socket can be made at all.
    PairingServer(const PairingIdentity& identity, const std::string& host, Accepts accepts, DataHandler dataHandler,
                  Options options);
    PairingServer(const PairingIdentity& identity, const std::string& host, Accepts accepts, DataHandler dataHandler);
    ~PairingServer();
    PairingServer(const PairingServer&) = delete;
    PairingServer& operator=(const PairingServer&) = delete;

    std::uint16_t port() const { return port_; }

    // Closes the listener and every open connection. Not from the server's own handlers.
    void stop();

    // Connections admitted and not yet closed (for tests and diagnostics).
    std::size_t openConnections() const;

    struct State;

private:
    std::unique_ptr<SerialQueue> queue_;
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
};

}  // namespace tovrelin::pairing::transport
