#pragma once
// One private SSH server instance of the host, for one route. Construction writes and checks the
// instance's files (authorized keys, configuration) and tests the configuration with the real
// sshd. Once started it listens on a loopback port of its own, runs one sshd per accepted
// connection, decides which paired device an accepted key belongs to, and reports each login.
// Its clients come through a front door: either handed over as the admitted connection itself,
// with its client address (served without a copy through this process), or relayed to the loopback
// listener, and then the door tells it the real client address behind each relayed connection.
//
// Every operation runs on the transport's own serial queue "dev.tovrelin.direct-ssh"; called from
// elsewhere it waits for the queue, which never runs anything slow. The files are written, one at a
// time in the order they were asked for, off the caller and off that queue: a write of any transport
// to the same file that was asked for later always wins, so a late write from a transport already
// given up can never put back a key that a newer list removed.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/fs.h"
#include "base/uuid.h"
#include "ssh_access/ssh_authentication.h"
#include "ssh_access/ssh_configuration.h"

namespace tovrelin {
class SerialQueue;
class WorkerThreads;
}  // namespace tovrelin

namespace tovrelin::ssh_access {

struct DirectSSHTransportOptions {
    // How long an accepted connection may take to log in before it is closed.
    std::chrono::milliseconds loginDeadline{8000};
    // Dates of the login records; the system clock when absent.
    const Clock* clock = nullptr;
    // How long sshd may take to check the configuration. It runs on the file worker; a busy
    // machine can take seconds to start it, and an unfinished check proves nothing wrong.
    std::chrono::milliseconds configurationCheckLimit{30000};
};

class DirectSSHTransport {
public:
    static constexpr const char* kQueueLabel = "dev.tovrelin.direct-ssh";
    static constexpr std::size_t kMaximumConnections = 8;
    static constexpr int kAcceptsPerEvent = 16;

    using AuthenticationHandler = std::function<void(const DirectSSHAuthentication&)>;
    // The outcome of file work (null when it succeeded), called on a worker thread.
    using Done = std::function<void(std::exception_ptr error)>;

    using Options = DirectSSHTransportOptions;

    // Throws DirectSSHTransportError (unavailable for root or another user's configuration,
    // unsafeFiles, invalidConfiguration when sshd refuses the options), DirectSSHError::invalidDevices
    // or ProcessError when sshd cannot be started for the test.
    DirectSSHTransport(DirectSSHConfiguration configuration, std::vector<DirectSSHDevice> devices,
                       AuthenticationHandler onAuthentication = {}, Options options = {});
    // Returns at once: the files are written and the configuration tested off the calling thread,
    // and `ready` hears the outcome (the errors above). start() throws unavailable until then.
    // Throws unavailable (root, another user) at once.
    DirectSSHTransport(DirectSSHConfiguration configuration, std::vector<DirectSSHDevice> devices,
                       AuthenticationHandler onAuthentication, Options options, Done ready);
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
    // How a served session ended: `true` when the transport closed it itself (stopped, or the
    // devices or forwarded ports changed), which is no failure of the client.
    using Ended = std::function<void(bool closedByHost)>;
    // Serves a connection a front door admitted: its own sshd gets the connection itself. `source`
    // is the client address the door saw; `authenticated` hears the login and `ended` the end of the
    // session, both on the transport's queue. Returns the session, for end(). Throws unavailable when
    // not listening or at the connection limit, or what DirectSSHPeer::make throws; the connection
    // is closed then.
    Uuid serve(fs::UniqueFd connection, std::string source, std::function<void()> authenticated, Ended ended);
    // Ends a served session (sshd's group, and the connection shut down); nothing once it ended.
    void end(const Uuid& session);
    // The transport as a front door's hand-over of admitted connections, held weakly, as the host
    // service and the tests connect them. `noteLogin`, when given, runs on each login just before
    // the door hears of it. The hand-over returns the way to end the session.
    using Handoff = std::function<std::function<void()>(fs::UniqueFd connection, std::string source,
                                                        std::function<void()> authenticated, Ended ended)>;
    static Handoff handoff(std::weak_ptr<DirectSSHTransport> transport, std::function<void()> noteLogin = {});
    // Stops listening and closes every connection; start() may follow and gets a new port.
    void stop();
    // Both take effect for new logins at once, close every session, and rewrite their file; the
    // plain forms wait for the write. A failed write stops the transport. Invalid ports or devices
    // are thrown at once.
    void replaceForwardedPorts(std::vector<std::uint16_t> ports);
    void replaceForwardedPorts(std::vector<std::uint16_t> ports, Done written);
    void replaceDevices(std::vector<DirectSSHDevice> devices);
    void replaceDevices(std::vector<DirectSSHDevice> devices, Done written);
    int connectionCount();

    DirectSSHConfiguration configuration();

    struct State;
    struct FileWork;

private:
    void begin(Done ready);
    // Runs `write` off the caller after every file work asked for before; `written` hears it.
    void queueFileWork(std::function<void(FileWork&)> write, Done written);
    // Hands `work` a completion and waits for it; a failure stops the transport and is thrown.
    void waitForFiles(const std::function<void(Done)>& work);
    // Ended after the queue, which may still start a file thread.
    std::unique_ptr<WorkerThreads> fileThreads_;
    std::unique_ptr<SerialQueue> queue_;
    std::shared_ptr<State> state_;
    std::shared_ptr<FileWork> files_;
};

}  // namespace tovrelin::ssh_access
