#pragma once
// The SSH front door: the TCP endpoint a paired device reaches. It admits each connection
// through the shared admission gate and then either hands the connection itself over to an SSH
// transport in this process (the bytes then go between the client and sshd without passing through
// the door), or, without a hand-over, relays it byte for byte to the transport's loopback listener,
// telling the transport which client stands behind each upstream connection. Either way it learns
// from the transport when the key login succeeded. A connection that has not logged in within the
// login deadline (8 s) is closed. A connection the gate puts in its line is held, unread, until
// the gate admits it or the wait runs out (then it is refused like any other).
//
// The LAN door listens on the Mac's LAN address and takes only clients of that subnet. An outside
// door also listens on the Mac's other addresses of the subnet, takes ordinary connections only
// while authorized and switched to accepting, takes punched streams (loopback connections carved
// out of a punched QUIC connection, handed in with the phone's address) while authorized, and logs
// its decisions.
//
// Every operation runs on the door's own serial queue "dev.tovrelin.direct-device-bridge" and
// waits for it, except acceptPunched, which only queues its work.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/uuid.h"
#include "pairing/pairing_lan.h"
#include "ssh_access/ssh_admission.h"

namespace tovrelin {
class SerialQueue;
}

namespace tovrelin::ssh_access {

enum class BridgeErrorCase { invalidAddress, unavailable };

class BridgeError : public CaseError<BridgeErrorCase> {
public:
    explicit BridgeError(BridgeErrorCase errorCase)
        : CaseError(errorCase, errorCase == BridgeErrorCase::invalidAddress ? "BridgeError.invalidAddress"
                                                                            : "BridgeError.unavailable") {}
    static BridgeError invalidAddress() { return BridgeError(BridgeErrorCase::invalidAddress); }
    static BridgeError unavailable() { return BridgeError(BridgeErrorCase::unavailable); }
    friend bool operator==(const BridgeError& a, const BridgeError& b) { return a.errorCase() == b.errorCase(); }
};

struct DirectSSHBridgeOptions {
    // How long an admitted connection may take to log in before the door closes it.
    std::chrono::milliseconds loginDeadline{8000};
    // How long a connection that finds the gate's slots full may wait in its line for one, at most:
    // the gate sets each connection's own limit, up to a device's longest wait.
    std::chrono::milliseconds admissionWait{static_cast<long>(
        std::max(DirectSSHAdmissionPolicy::kMaximumWaitSeconds, DirectSSHAdmissionPolicy::kLongestDeviceWaitSeconds) *
        1000)};
    // Uptime for the admission gate; the system clock when absent.
    const Clock* clock = nullptr;
};

class DirectSSHBridge {
public:
    static constexpr const char* kQueueLabel = "dev.tovrelin.direct-device-bridge";
    static constexpr std::size_t kReadSize = 16384;

    using Options = DirectSSHBridgeOptions;
    using LoginCallback = std::function<void()>;
    // (local port of the upstream connection, client address or none to forget, login callback)
    using SourceRegistration =
        std::function<void(std::uint16_t port, std::optional<std::string> source, LoginCallback authenticated)>;
    // Serves an admitted connection: takes a duplicate of it (the door keeps its own, unread, to
    // shut it down), the client address, the login callback and the end of the session callback
    // (both may be called from any thread; the latter says whether the server closed the session
    // itself, no failure of the client). Returns the way to end the session (the door calls it
    // on its own queue at the deadline and on its other closes), or null or an exception when it
    // cannot serve the connection.
    using Handoff =
        std::function<std::function<void()>(fs::UniqueFd connection, std::string source, LoginCallback authenticated,
                                            std::function<void(bool closedByHost)> ended)>;

    // The shared logger of the outside doors (subsystem "dev.tovrelin.direct", category "remote").
    static const Logger& remoteLog();

    // Brings the listeners up before returning. Throws BridgeError::invalidAddress (destination 0,
    // a port from 1 to 1023, an address that is not an assigned private IPv4 address) or
    // BridgeError::unavailable (the listener cannot be opened on the address and port).
    DirectSSHBridge(pairing::DirectPairingLAN lan, std::uint16_t port, std::uint16_t destination, bool allowsRemote,
                    std::shared_ptr<DirectSSHAdmissionGate> admission, bool acceptingConnections, Options options = {});
    // The same with a gate of its own, accepting from the start.
    DirectSSHBridge(pairing::DirectPairingLAN lan, std::uint16_t port, std::uint16_t destination, bool allowsRemote);
    ~DirectSSHBridge();
    DirectSSHBridge(const DirectSSHBridge&) = delete;
    DirectSSHBridge& operator=(const DirectSSHBridge&) = delete;

    // The port of the main listener, known once construction succeeded.
    std::uint16_t port() const { return port_; }

    // A private IPv4 address in canonical dotted form that one of this machine's interfaces holds.
    static bool isAssignedPrivateIPv4(std::string_view address);
    // The same, or nothing when the interface list cannot be read (out of descriptors, say): no
    // answer, which a caller must not take for a changed network.
    static std::optional<bool> assignedPrivateIPv4(std::string_view address);

    void setSourceRegistration(SourceRegistration registration);
    // With a hand-over, admitted connections go to it instead of being relayed.
    void setHandoff(Handoff handoff);
    void authorize(const Uuid& authorization, std::uint16_t destination);
    void revokeAuthorization(const std::optional<Uuid>& authorization);
    void setAcceptingConnections(bool accepting, const Uuid& authorization);
    // Takes over a connected stream socket carved out of a punched connection, with the phone's
    // address. May be called from any thread; returns at once.
    void acceptPunched(fs::UniqueFd connection, std::string sourceHost);
    void stop();

    // For the host's status and for tests.
    int pairCount();
    int siblingCount();

    struct State;

private:
    std::unique_ptr<SerialQueue> queue_;
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
};

}  // namespace tovrelin::ssh_access
