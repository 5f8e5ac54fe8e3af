#include "ssh_access/ssh_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.h"
#include "base/log.h"
#include "ssh_access/ssh_errors.h"

namespace tovrelin::direct {

namespace {

using fs::UniqueFd;

[[noreturn]] void unavailable() { throw DirectSSHTransportError::unavailable(); }

bool waitFor(int fd, short events, int milliseconds) {
    pollfd entry{fd, events, 0};
    for (;;) {
        int ready = ::poll(&entry, 1, milliseconds);
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0 && (entry.revents & (events | POLLERR | POLLHUP)) != 0;
    }
}

sockaddr_in localAddress(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET) {
        unavailable();
    }
    return address;
}

void setNonBlocking(int fd, bool on) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : 0) != 0) unavailable();
}

}  // namespace

DirectSSHPeer::Pair DirectSSHPeer::tcpPair() {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) unavailable();
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    loopback.sin_port = 0;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0 ||
        ::listen(listener.get(), 4) != 0) {
        unavailable();
    }
    const sockaddr_in listening = localAddress(listener.get());

    UniqueFd relay(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!relay) unavailable();
    if (::connect(relay.get(), reinterpret_cast<const sockaddr*>(&listening), sizeof listening) != 0 &&
        errno != EINPROGRESS) {
        unavailable();
    }
    if (!waitFor(relay.get(), POLLOUT, 200)) unavailable();
    int pending = 0;
    socklen_t pendingLength = sizeof pending;
    if (::getsockopt(relay.get(), SOL_SOCKET, SO_ERROR, &pending, &pendingLength) != 0 || pending != 0) unavailable();
    const sockaddr_in relayAddress = localAddress(relay.get());

    // Another local process may connect to the short-lived listener first: only the connection
    // coming from our own relay end is taken.
    setNonBlocking(listener.get(), true);
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (!waitFor(listener.get(), POLLIN, 200)) break;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        UniqueFd server(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
        if (!server) continue;
        if (peer.sin_family != AF_INET || peer.sin_addr.s_addr != relayAddress.sin_addr.s_addr ||
            peer.sin_port != relayAddress.sin_port) {
            continue;
        }
        setNonBlocking(server.get(), false);
        return Pair{relay.release(), server.release()};
    }
    unavailable();
}

std::shared_ptr<DirectSSHPeer> DirectSSHPeer::make(asio::ip::tcp::socket client, const DirectSSHConfiguration& configuration,
                                                   Verdict authenticated, std::function<void()> didClose,
                                                   std::chrono::milliseconds loginDeadline) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) unavailable();
    UniqueFd logRead(pipeFds[0]);
    UniqueFd logWrite(pipeFds[1]);

    const Pair pair = tcpPair();
    UniqueFd relay(pair.relay);
    UniqueFd server(pair.server);
    sockaddr_in serverPeer{};
    socklen_t length = sizeof serverPeer;
    if (::getpeername(server.get(), reinterpret_cast<sockaddr*>(&serverPeer), &length) != 0 ||
        serverPeer.sin_family != AF_INET) {
        unavailable();
    }
    const std::uint16_t relayPort = ntohs(serverPeer.sin_port);

    SpawnOptions options;
    options.executable = kServerPath;
    options.arguments = {"-i", "-e"};
    for (auto& argument : configuration.policyArguments()) options.arguments.push_back(std::move(argument));
    options.environment = {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}, {"LC_ALL", "C"}};
    options.descriptors = {{0, server.get()}, {1, server.get()}, {2, logWrite.get()}};
    ChildProcess process = ChildProcess::spawn(options);
    // Only sshd holds the server end and the log's write end from now on, so the end of sshd is
    // the end of both.
    server.reset();
    logWrite.reset();

    auto executor = client.get_executor();
    asio::ip::tcp::socket inner(executor);
    asio::error_code error;
    inner.assign(asio::ip::tcp::v4(), relay.get(), error);
    if (error) unavailable();
    relay.release();
    asio::posix::stream_descriptor log(executor);
    log.assign(logRead.get(), error);
    if (error) unavailable();
    logRead.release();

    return std::make_shared<DirectSSHPeer>(Private{}, std::move(client), std::move(inner), std::move(log),
                                           std::move(process), relayPort, configuration.username(),
                                           std::move(authenticated), std::move(didClose), loginDeadline);
}

DirectSSHPeer::DirectSSHPeer(Private, asio::ip::tcp::socket client, asio::ip::tcp::socket inner,
                             asio::posix::stream_descriptor log, ChildProcess process, std::uint16_t relayPort,
                             const std::string& username, Verdict authenticated, std::function<void()> didClose,
                             std::chrono::milliseconds loginDeadline)
    : client_(std::move(client)),
      inner_(std::move(inner)),
      log_(std::move(log)),
      deadline_(client_.get_executor()),
      reapTimer_(client_.get_executor()),
      process_(std::move(process)),
      relayPort_(relayPort),
      parser_(username, relayPort),
      authenticated_(std::move(authenticated)),
      didClose_(std::move(didClose)),
      loginDeadline_(loginDeadline),
      logBuffer_(std::make_shared<std::array<std::uint8_t, 4096>>()) {
    asio::error_code ignored;
    client_.set_option(asio::ip::tcp::no_delay(true), ignored);
    inner_.set_option(asio::ip::tcp::no_delay(true), ignored);
    watchProcess();
}

DirectSSHPeer::~DirectSSHPeer() {
    // The process object's own destructor kills sshd's group and reaps it when it still runs.
    asio::error_code ignored;
    client_.close(ignored);
    inner_.close(ignored);
    log_.close(ignored);
    if (exitWatch_) exitWatch_->close(ignored);
}

void DirectSSHPeer::start() {
    if (closed_) return;
    std::weak_ptr<DirectSSHPeer> weak = weak_from_this();
    deadline_.expires_after(loginDeadline_);
    deadline_.async_wait([weak](const asio::error_code& error) {
        auto self = weak.lock();
        if (!error && self) self->close();
    });
    watchProcess();
    readLog();
    if (!closed_) relay(client_, inner_, std::make_shared<std::array<std::uint8_t, kReadSize>>());
    if (!closed_) relay(inner_, client_, std::make_shared<std::array<std::uint8_t, kReadSize>>());
}

void DirectSSHPeer::watchProcess() {
    std::weak_ptr<DirectSSHPeer> weak = weak_from_this();
    const int pidfd = process_.pidfd();
    const int copy = pidfd >= 0 ? ::fcntl(pidfd, F_DUPFD_CLOEXEC, 3) : -1;
    if (copy >= 0) {
        exitWatch_ = std::make_unique<asio::posix::stream_descriptor>(client_.get_executor(), copy);
        exitWatch_->async_wait(asio::posix::stream_descriptor::wait_read, [weak](const asio::error_code& error) {
            auto self = weak.lock();
            if (error || !self) return;
            self->process_.running();  // reaps
            self->close();
        });
        return;
    }
    // Without a process descriptor, look now and then.
    reapTimer_.expires_after(std::chrono::milliseconds(100));
    reapTimer_.async_wait([weak](const asio::error_code& error) {
        auto self = weak.lock();
        if (error || !self) return;
        if (self->process_.running()) {
            self->watchProcess();
        } else {
            self->close();
        }
    });
}

void DirectSSHPeer::readLog() {
    std::weak_ptr<DirectSSHPeer> weak = weak_from_this();
    log_.async_read_some(asio::buffer(*logBuffer_), [weak, buffer = logBuffer_](const asio::error_code& error,
                                                                                 std::size_t count) {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        if (error) {
            // The end of the log: sshd has gone, which its exit reports.
            self->noteLog({}, true);
            return;
        }
        self->noteLog(ByteView(buffer->data(), count), false);
        const auto events = self->parser_.consume(ByteView(buffer->data(), count));
        for (const auto& event : events) {
            if (event.kind == DirectSSHAuthenticationParser::Event::Kind::invalid) {
                self->close();
                return;
            }
            if (!self->authenticated_ || !self->authenticated_(event.fingerprint)) {
                self->close();
                return;
            }
            if (self->closed_) return;
            self->deadline_.cancel();
        }
        self->readLog();
    });
}

void DirectSSHPeer::noteLog(ByteView bytes, bool ended) {
    static const Logger log("dev.tovrelin.direct", "ssh");
    const auto finish = [&] {
        std::string_view line(logLine_);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // sshd's lines reach us without their level, so all but the login line count; a routine
        // session writes one or two.
        if (!line.empty() && !line.starts_with("Accepted ") && loggedLines_ < kMaximumLoggedLines) {
            ++loggedLines_;
            std::string text = "sshd " + std::string(line.substr(0, kMaximumLoggedLine));
            // What sshd quotes may come from the client: no control characters into our log.
            std::replace_if(
                text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, '?');
            log.notice(text);
        }
        logLine_.clear();
    };
    for (const std::uint8_t byte : bytes) {
        if (byte == '\n') {
            finish();
        } else if (logLine_.size() <= kMaximumLoggedLine) {
            logLine_.push_back(static_cast<char>(byte));
        }
    }
    if (ended && !logLine_.empty()) finish();
}

void DirectSSHPeer::relay(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to,
                          std::shared_ptr<std::array<std::uint8_t, kReadSize>> buffer) {
    // One read outstanding per direction, and the next one only once the destination took all of
    // it. A read that returns fewer bytes than asked for is ordinary; only the end of the stream
    // or an error ends the connection.
    std::weak_ptr<DirectSSHPeer> weak = weak_from_this();
    from.async_read_some(asio::buffer(*buffer), [weak, buffer, &from, &to](const asio::error_code& error,
                                                                            std::size_t count) {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        if (error) {
            self->close();
            return;
        }
        asio::async_write(to, asio::buffer(buffer->data(), count),
                          [weak, buffer, &from, &to](const asio::error_code& writeError, std::size_t) {
                              auto self = weak.lock();
                              if (!self || self->closed_) return;
                              if (writeError) {
                                  self->close();
                                  return;
                              }
                              self->relay(from, to, buffer);
                          });
    });
}

void DirectSSHPeer::close() {
    if (closed_) return;
    closed_ = true;
    asio::error_code ignored;
    deadline_.cancel();
    reapTimer_.cancel();
    log_.close(ignored);
    client_.shutdown(asio::socket_base::shutdown_both, ignored);
    inner_.shutdown(asio::socket_base::shutdown_both, ignored);
    client_.close(ignored);
    inner_.close(ignored);
    if (exitWatch_) exitWatch_->close(ignored);
    if (process_.running()) process_.signalGroup(SIGTERM);
    auto didClose = std::move(didClose_);
    didClose_ = nullptr;
    if (didClose) didClose();
}

}  // namespace tovrelin::direct
