#pragma once
// The Mac's side of a UDP hole punch: learn the public address of a fresh UDP socket by STUN,
// spray authenticated packets at the phone for up to 20 s, and on the phone's first valid packet
// confirm, close the socket and listen for QUIC on the same port. Every stream the phone opens
// inside a QUIC stream's multiplexer becomes a loopback TCP connection, handed with the phone's
// address to the `accept` callback (the outside SSH front door's punched-stream entry). Only the
// streams from the port the phone punched from keep a session from its idle sweep: a new stream, or
// traffic on one of them.
//
// All session state lives on the serial queue "dev.tovrelin.direct.punch"; a spray runs on a
// thread of its own and only hands its result to the queue.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/uuid.h"
#include "signed_records/punch_records.h"
#include "punch/direct_punch_identity.h"
#include "punch/direct_stun.h"

namespace tovrelin::punch {

enum class DirectPunchErrorCase { socket, stun };

class DirectPunchError : public CaseError<DirectPunchErrorCase> {
public:
    explicit DirectPunchError(DirectPunchErrorCase errorCase)
        : CaseError(errorCase,
                    errorCase == DirectPunchErrorCase::socket ? "DirectPunchError.socket" : "DirectPunchError.stun") {}
    friend bool operator==(const DirectPunchError& a, const DirectPunchError& b) {
        return a.errorCase() == b.errorCase();
    }
};

struct DirectPunchResponderOptions {
    // The STUN servers asked by prepare(); the built-in list when empty. Tests point it at their own.
    std::vector<DirectSTUN::Server> stunServers;
    // Uptime for the spray's timing and the sessions' activity; the system clock when absent.
    const Clock* clock = nullptr;
    // The secure random source for STUN transaction ids; throws when it fails.
    std::function<Bytes(std::size_t)> randomBytes;
    std::chrono::milliseconds sweepInterval{30000};
};

class DirectPunchResponder {
public:
    static constexpr const char* kQueueLabel = "dev.tovrelin.direct.punch";
    static constexpr std::size_t maximumSessions = 4;
    // Multiplexers (QUIC streams) of one session from the port the phone punched from, and, apart
    // from those, from all other ports of its address together.
    static constexpr std::size_t maximumMuxes = 8;
    static constexpr std::size_t maximumOtherPortMuxes = 8;
    static constexpr double idleLifetime = 300;
    static constexpr double sprayLifetime = 20;

    using Options = DirectPunchResponderOptions;
    // Takes over a loopback stream carved out of a punched connection, with the phone's address.
    using Accept = std::function<void(fs::UniqueFd connection, std::string phoneIP)>;

    struct Prepared {
        std::string host;
        std::uint16_t port = 0;
        int fd = -1;
        std::uint16_t localPort = 0;
    };

    static const Logger& log();

    DirectPunchResponder(DirectPunchIdentity identity, Accept accept, Options options = {});
    ~DirectPunchResponder();  // stops, and waits for running sprays to notice
    DirectPunchResponder(const DirectPunchResponder&) = delete;
    DirectPunchResponder& operator=(const DirectPunchResponder&) = delete;

    // Blocking; throws DirectPunchError. The caller owns Prepared.fd until punch().
    Prepared prepare();
    // Takes over the socket and returns at once.
    void punch(Prepared prepared, const signed_records::DirectPunchRequest& request);
    // Not on the responder's queue.
    void stop();

    const Bytes& certificateSHA256() const;

    // Dotted-decimal text of an IPv4 address or an IPv4-mapped IPv6 address; nothing otherwise.
    static std::optional<std::string> ipv4(const sockaddr* address);

    // Status, and a sweep on demand for tests that move the clock.
    std::size_t sessionCount();
    std::size_t muxCount(const Uuid& requestID);
    std::optional<std::uint16_t> listeningPort(const Uuid& requestID);
    std::optional<std::uint16_t> loopbackPort(const Uuid& requestID);
    void sweep();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tovrelin::punch
