#pragma once
// One SSH connection accepted by a transport's loopback listener, served by its own system sshd
// in inetd mode. sshd gets the server end of a private loopback socket pair, not the accepted
// connection itself; the peer relays bytes between the accepted connection and its end of the pair
// in both directions with one bounded read outstanding per direction, reads sshd's log to learn
// which key logged in, and closes everything on the first end of stream or error, a refused or
// untrustworthy login, the end of sshd, or no login within the deadline.
//
// Internal to the SSH transport: every handler runs on the transport's serial queue.

#include <array>
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/process.h"
#include "ssh_access/ssh_authentication.h"
#include "ssh_access/ssh_configuration.h"

namespace tovrelin::direct {

class DirectSSHPeer : public std::enable_shared_from_this<DirectSSHPeer> {
public:
    static constexpr std::size_t kReadSize = 16384;
    static constexpr const char* kServerPath = "/usr/sbin/sshd";
    // sshd's own lines kept in our log per connection, and the length each is cut to.
    static constexpr int kMaximumLoggedLines = 4;
    static constexpr std::size_t kMaximumLoggedLine = 300;

    // The transport's verdict on an accepted key: false closes the connection.
    using Verdict = std::function<bool(const std::string& fingerprint)>;

    // Makes the inner pair and starts sshd. Throws DirectSSHTransportError::unavailable when the
    // pair cannot be made, or ProcessError when sshd cannot be started; `client` is then closed by
    // its own destructor. Call start() right after.
    static std::shared_ptr<DirectSSHPeer> make(asio::ip::tcp::socket client, const DirectSSHConfiguration& configuration,
                                               Verdict authenticated, std::function<void()> didClose,
                                               std::chrono::milliseconds loginDeadline = std::chrono::seconds(8));
    ~DirectSSHPeer();
    DirectSSHPeer(const DirectSSHPeer&) = delete;
    DirectSSHPeer& operator=(const DirectSSHPeer&) = delete;

    void start();
    // Idempotent: stops relaying, ends sshd and calls didClose once.
    void close();

    bool closed() const { return closed_; }
    std::uint16_t relayPort() const { return relayPort_; }
    pid_t serverPid() const { return process_.pid(); }

    struct Pair {
        int relay = -1;   // non-blocking, this process's end
        int server = -1;  // blocking, handed to sshd
    };
    // Two connected loopback TCP sockets; throws DirectSSHTransportError::unavailable.
    static Pair tcpPair();

private:
    struct Private {};

public:
    DirectSSHPeer(Private, asio::ip::tcp::socket client, asio::ip::tcp::socket inner, asio::posix::stream_descriptor log,
                  ChildProcess process, std::uint16_t relayPort, const std::string& username, Verdict authenticated,
                  std::function<void()> didClose, std::chrono::milliseconds loginDeadline);

private:
    void relay(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to, std::shared_ptr<std::array<std::uint8_t, kReadSize>> buffer);
    void readLog();
    // Keeps sshd's lines other than the login line in our log (a few per connection): the reason
    // a session failed is often only there.
    void noteLog(ByteView bytes, bool ended);
    void watchProcess();

    asio::ip::tcp::socket client_;
    asio::ip::tcp::socket inner_;
    asio::posix::stream_descriptor log_;
    std::unique_ptr<asio::posix::stream_descriptor> exitWatch_;
    asio::steady_timer deadline_;
    asio::steady_timer reapTimer_;
    ChildProcess process_;
    std::uint16_t relayPort_;
    DirectSSHAuthenticationParser parser_;
    Verdict authenticated_;
    std::function<void()> didClose_;
    std::chrono::milliseconds loginDeadline_;
    std::shared_ptr<std::array<std::uint8_t, 4096>> logBuffer_;
    std::string logLine_;
    int loggedLines_ = 0;
    bool closed_ = false;
};

}  // namespace tovrelin::direct
