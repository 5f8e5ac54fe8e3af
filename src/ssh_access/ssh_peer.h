#pragma once
// One SSH connection, served by its own system sshd in inetd mode: sshd gets the connection itself
// as its standard input and output, so the bytes go between the client and sshd without a copy
// through this process. The peer never reads the connection (a read would take bytes meant for
// sshd); it keeps its descriptor only to shut the connection down. It reads sshd's log to learn
// which key logged in, and closes everything on the end of sshd, a refused or untrustworthy login,
// or no login within the deadline.
//
// Internal to the SSH transport: every handler runs on the transport's serial queue.

#include <array>
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/fs.h"
#include "base/process.h"
#include "ssh_access/ssh_authentication.h"
#include "ssh_access/ssh_configuration.h"

namespace tovrelin::ssh_access {

// Readies a client's TCP connection to an SSH door or sshd: small writes go at once, and this end
// acknowledges within a few milliseconds. A client that holds a short write back until its last one
// is acknowledged (Nagle's rule; OpenSSH's does at the end of its key exchange) would otherwise wait
// out the kernel's delayed acknowledgement, 40 ms, in every login. The bound needs Linux 6.15 or
// later; older kernels keep their delay. Errors are ignored: both are only speed.
void prepareClientConnection(int connection);
// TCP_DELACK_MAX_US, in microseconds: not in older kernel headers; older kernels refuse it with
// ENOPROTOOPT.
inline constexpr int kDelayedAckMaximumOption = 46;

class DirectSSHPeer : public std::enable_shared_from_this<DirectSSHPeer> {
public:
    static constexpr const char* kServerPath = "/usr/sbin/sshd";
    // sshd's own lines kept in our log per connection, and the length each is cut to.
    static constexpr int kMaximumLoggedLines = 4;
    static constexpr std::size_t kMaximumLoggedLine = 300;

    // The transport's verdict on an accepted key: false closes the connection.
    using Verdict = std::function<bool(const std::string& fingerprint)>;

    // Starts sshd on the connected TCP socket `client`; the peer's handlers run on `executor`.
    // Throws DirectSSHTransportError::unavailable when the connection's peer address cannot be
    // read, or ProcessError when sshd cannot be started; `client` is then closed. Call start()
    // right after.
    static std::shared_ptr<DirectSSHPeer> make(fs::UniqueFd client, const asio::any_io_executor& executor,
                                               const DirectSSHConfiguration& configuration, Verdict authenticated,
                                               std::function<void()> didClose,
                                               std::chrono::milliseconds loginDeadline = std::chrono::seconds(8));
    ~DirectSSHPeer();
    DirectSSHPeer(const DirectSSHPeer&) = delete;
    DirectSSHPeer& operator=(const DirectSSHPeer&) = delete;

    void start();
    // Idempotent: ends sshd's group, shuts the connection down and calls didClose once.
    void close();

    bool closed() const { return closed_; }
    pid_t serverPid() const { return process_.pid(); }

    // The client's address and port as sshd names them in its log: IPv4 in dotted form (also for
    // an IPv4-mapped IPv6 peer), IPv6 in its compressed form. Throws DirectSSHTransportError::unavailable.
    struct PeerName {
        std::string address;
        std::uint16_t port = 0;
    };
    static PeerName peerName(int connection);

private:
    struct Private {};

public:
    DirectSSHPeer(Private, fs::UniqueFd client, asio::posix::stream_descriptor log, ChildProcess process,
                  const PeerName& peer, const std::string& username, Verdict authenticated,
                  std::function<void()> didClose, std::chrono::milliseconds loginDeadline);

private:
    void readLog();
    // Keeps sshd's lines other than the login line in our log (a few per connection): the reason
    // a session failed is often only there.
    void noteLog(ByteView bytes, bool ended);
    void watchProcess();

    // Shared with sshd; never read here, nor watched by the queue's poller (every arrival on the
    // connection would wake it for nothing).
    fs::UniqueFd client_;
    asio::posix::stream_descriptor log_;
    std::unique_ptr<asio::posix::stream_descriptor> exitWatch_;
    asio::steady_timer deadline_;
    asio::steady_timer reapTimer_;
    ChildProcess process_;
    DirectSSHAuthenticationParser parser_;
    Verdict authenticated_;
    std::function<void()> didClose_;
    std::chrono::milliseconds loginDeadline_;
    std::shared_ptr<std::array<std::uint8_t, 4096>> logBuffer_;
    std::string logLine_;
    int loggedLines_ = 0;
    bool closed_ = false;
};

}  // namespace tovrelin::ssh_access
