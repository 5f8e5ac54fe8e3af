#pragma once
// One private SSH server instance of the host, for one route. Construction writes and checks the
// instance's files (authorized keys, configuration) and tests the configuration with the real
// sshd. Once started it listens on a loopback port of its own, runs one sshd per accepted
// connection, decides which paired device an accepted key belongs to, and reports each login.
// Its clients come through a front door, which tells it the real client address behind each
// relayed connection.
//
// Every operation runs on the transport's own serial queue "dev.tovrelin.direct-ssh"; called from
// elsewhere it waits for the queue.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "ssh_access/ssh_authentication.h"
#include "ssh_access/ssh_configuration.h"

namespace tovrelin {
class SerialQueue;
}

namespace tovrelin::direct {

struct DirectSSHTransportOptions {
    // How long an accepted connection may take to log in before it is closed.
    std::chrono::milliseconds loginDeadline{8000};
    // Dates of the login records; the system clock when absent.
    const Clock* clock = nullptr;
};

class DirectSSHTransport {
public:
    static constexpr const char* kQueueLabel = "dev.tovrelin.direct-ssh";
    static constexpr std::size_t kMaximumConnections = 8;
    static constexpr int kAcceptsPerEvent = 16;

    using AuthenticationHandler = std::function<void(const DirectSSHAuthentication&)>;

    using Options = DirectSSHTransportOptions;

    // Throws DirectSSHTransportError (unavailable for root or another user's configuration,
    // unsafeFiles, invalidConfiguration when sshd refuses the options), DirectSSHError::invalidDevices
    // or ProcessError when sshd cannot be started for the test.
    DirectSSHTransport(DirectSSHConfiguration configuration, std::vector<DirectSSHDevice> devices,
                       AuthenticationHandler onAuthentication = {}, Options options = {});
    ~DirectSSHTransport();
    DirectSSHTransport(const DirectSSHTransport&) = delete;
    DirectSSHTransport& operator=(const DirectSSHTransport&) = delete;

    // Starts listening on 127.0.0.1 and returns the port. Throws unavailable or alreadyRunning.
    std::uint16_t start();
    // Throws unavailable when not listening.
    std::uint16_t listeningPort();
    // With an address: the client behind the relayed connection whose local port is `port`, and
    // the front door's notice for its login. Without one: forgets the port.
    void registerBridgeSource(std::uint16_t port, std::optional<std::string> address,
                              std::function<void()> authenticated);
    // Stops listening and closes every connection; start() may follow and gets a new port.
    void stop();
    void replaceForwardedPorts(std::vector<std::uint16_t> ports);
    void replaceDevices(std::vector<DirectSSHDevice> devices);
    int connectionCount();

    DirectSSHConfiguration configuration();

    struct State;

private:
    std::unique_ptr<SerialQueue> queue_;
    std::shared_ptr<State> state_;
};

}  // namespace tovrelin::direct
