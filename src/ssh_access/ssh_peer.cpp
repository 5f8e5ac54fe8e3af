/*
 * Hands a connected TCP socket to an sshd child and follows that child through its log pipe until
 * the session ends. make() names the client, spawns sshd and builds the peer; start() then arms
 * the login deadline, the exit watch and the first log read. Each chunk of log goes to noteLog()
 * for our own log and to the parser, whose events the verdict callback judges. A refusal, the
 * deadline and sshd's exit all meet in close(), which does its work once and reports through
 * didClose_. Handlers hold weak references, so a pending wait does not keep a peer alive.
 */
#include "ssh_access/ssh_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "base/log.h"
#include "ssh_access/ssh_errors.h"

namespace tovrelin::ssh_access {

namespace {

using fs::UniqueFd;

[[noreturn]] void unavailable() { throw DirectSSHTransportError::unavailable(); }

}  // namespace

void prepareClientConnection(int connection) {
    const int on = 1;
    ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The kernel takes no less than two of its clock ticks, which depend on its build: the first
    // bound it accepts.
    for (const int microseconds : {5000, 10000, 20000}) {
        // Only EINVAL, a bound below what this kernel takes, moves on to the next larger value.
        // Success ends the loop, and so does any other error: a kernel without the option answers
        // ENOPROTOOPT to 5000, and 10000 would fare no better.
        if (::setsockopt(connection, IPPROTO_TCP, kDelayedAckMaximumOption, &microseconds, sizeof microseconds) == 0 ||
            errno != EINVAL) {
            break;
        }
    }
}

// The result feeds the log parser, so the address has to be spelled as sshd spells it. A socket
// that is no longer connected, or of a family other than IPv4 and IPv6, ends in unavailable().
DirectSSHPeer::PeerName DirectSSHPeer::peerName(int connection) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(connection, reinterpret_cast<sockaddr*>(&address), &length) != 0) unavailable();
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        if (::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text) == nullptr) unavailable();
        return PeerName{text, ntohs(v4.sin_port)};
    }
    if (address.ss_family != AF_INET6) unavailable();
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    // sshd names a mapped IPv4 client by its IPv4 address.
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
        // A mapped address is ten zero bytes, two 0xff bytes and then the four IPv4 bytes, hence
        // offset 12. They are already in network order, as inet_ntop expects.
        in_addr v4{};
        std::memcpy(&v4, v6.sin6_addr.s6_addr + 12, sizeof v4);
        if (::inet_ntop(AF_INET, &v4, text, sizeof text) == nullptr) unavailable();
    } else if (::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text) == nullptr) {
        unavailable();
    }
    return PeerName{text, ntohs(v6.sin6_port)};
}

// The steps that can fail come before the peer exists, and each descriptor has an owner from the
// start, so a throw on the way closes the connection and the pipe. didClose is not called for such
// a failure; the caller learns of it from the exception.
std::shared_ptr<DirectSSHPeer> DirectSSHPeer::make(UniqueFd client, const asio::any_io_executor& executor,
                                                   const DirectSSHConfiguration& configuration, Verdict authenticated,
                                                   std::function<void()> didClose,
                                                   std::chrono::milliseconds loginDeadline) {
    const PeerName peer = peerName(client.get());
    // sshd expects its standard input in blocking mode; the flag belongs to the connection, which
    // nobody here reads.
    const int flags = ::fcntl(client.get(), F_GETFL);
    if (flags < 0 || ::fcntl(client.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) unavailable();

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) unavailable();
    UniqueFd logRead(pipeFds[0]);
    UniqueFd logWrite(pipeFds[1]);

    SpawnOptions options;
    options.executable = kServerPath;
    options.arguments = {"-i", "-e"};
    for (auto& argument : configuration.policyArguments()) options.arguments.push_back(std::move(argument));
    options.environment = {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}, {"LC_ALL", "C"}};
    // The connection becomes sshd's input and output, as -i expects, while -e sends its log to
    // descriptor 2, our pipe. Mixing the two would put log text into the SSH stream.
    options.descriptors = {{0, client.get()}, {1, client.get()}, {2, logWrite.get()}};
    ChildProcess process = ChildProcess::spawn(options);
    // Only sshd holds the log's write end from now on, so the end of sshd is the end of the log.
    logWrite.reset();

    asio::posix::stream_descriptor log(executor);
    asio::error_code error;
    log.assign(logRead.get(), error);
    if (error) unavailable();
    // The stream descriptor owns the pipe end only once assign() has succeeded. Releasing it
    // earlier would leak it on failure, and not releasing it would close it twice.
    logRead.release();

    return std::make_shared<DirectSSHPeer>(Private{}, std::move(client), std::move(log), std::move(process), peer,
                                           configuration.username(), std::move(authenticated), std::move(didClose),
                                           loginDeadline);
}

DirectSSHPeer::DirectSSHPeer(Private, fs::UniqueFd client, asio::posix::stream_descriptor log, ChildProcess process,
                             const PeerName& peer, const std::string& username, Verdict authenticated,
                             std::function<void()> didClose, std::chrono::milliseconds loginDeadline)
    : client_(std::move(client)),
      log_(std::move(log)),
      deadline_(log_.get_executor()),
      reapTimer_(log_.get_executor()),
      process_(std::move(process)),
      parser_(username, peer.address, peer.port),
      authenticated_(std::move(authenticated)),
      didClose_(std::move(didClose)),
      loginDeadline_(loginDeadline),
      logBuffer_(std::make_shared<std::array<std::uint8_t, 4096>>()) {
    prepareClientConnection(client_.get());
    watchProcess();
}

DirectSSHPeer::~DirectSSHPeer() {
    // The process object's own destructor kills sshd's group and reaps it when it still runs.
    asio::error_code ignored;
    // Destruction alone does not call didClose_; an owner that needs the report has to go through
    // close().
    log_.close(ignored);
    if (exitWatch_) exitWatch_->close(ignored);
}

void DirectSSHPeer::start() {
    if (closed_) return;
    std::weak_ptr<DirectSSHPeer> weak = weak_from_this();
    deadline_.expires_after(loginDeadline_);
    // Cancelling the timer also runs this handler, with an error set, so only a real expiry closes
    // the peer.
    deadline_.async_wait([weak](const asio::error_code& error) {
        auto self = weak.lock();
        if (!error && self) self->close();
    });
    watchProcess();
    readLog();
}

void DirectSSHPeer::watchProcess() {
    std::weak_ptr<DirectSSHPeer> weak = weak_from_this();
    const int pidfd = process_.pidfd();
    // The stream descriptor closes what it holds, and process_ still needs its own pidfd, so the
    // watch gets a duplicate. The 3 keeps the copy clear of the standard descriptors 0 to 2.
    const int copy = pidfd >= 0 ? ::fcntl(pidfd, F_DUPFD_CLOEXEC, 3) : -1;
    if (copy >= 0) {
        exitWatch_ = std::make_unique<asio::posix::stream_descriptor>(log_.get_executor(), copy);
        // A pidfd becomes readable when its process ends, so this wait fires once, at sshd's exit.
        exitWatch_->async_wait(asio::posix::stream_descriptor::wait_read, [weak](const asio::error_code& error) {
            auto self = weak.lock();
            if (error || !self) return;
            // Must come before close(): once the exit has been collected, close() finds nothing
            // running and sends no signal.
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
    // One read is pending at a time, since the next is started at the end of this handler. The
    // handler shares ownership of the buffer, so the memory outlives a peer destroyed in the
    // middle of a read.
    log_.async_read_some(asio::buffer(*logBuffer_),
                         [weak, buffer = logBuffer_](const asio::error_code& error, std::size_t count) {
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
                                 // A missing verdict function counts as a refusal. Closing here
                                 // also drops the remaining events of the chunk and starts no
                                 // further read.
                                 if (!self->authenticated_ || !self->authenticated_(event.fingerprint)) {
                                     self->close();
                                     return;
                                 }
                                 // The verdict runs the owner's callbacks, and one of them may
                                 // have closed this very peer.
                                 if (self->closed_) return;
                                 // The deadline covers the login only; an accepted session may
                                 // last as long as it likes.
                                 self->deadline_.cancel();
                             }
                             self->readLog();
                         });
}

void DirectSSHPeer::noteLog(ByteView bytes, bool ended) {
    static const Logger log("dev.tovrelin.direct", "ssh");
    // Ends the line collected so far, whether or not it is logged. Empty lines and login lines do
    // not use up the connection's allowance of kMaximumLoggedLines.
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
                text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; },
                '?');
            log.notice(text);
        }
        logLine_.clear();
    };
    // A line may arrive in several chunks, so logLine_ lives across calls. It grows to 301 bytes,
    // one more than the 300 that are logged, which leaves room for the carriage return after a
    // line of exactly 300; the rest is dropped up to the line feed.
    for (const std::uint8_t byte : bytes) {
        if (byte == '\n') {
            finish();
        } else if (logLine_.size() <= kMaximumLoggedLine) {
            logLine_.push_back(static_cast<char>(byte));
        }
    }
    // The last line may lack its line feed when sshd dies, and it can be the one that tells why.
    if (ended && !logLine_.empty()) finish();
}

void DirectSSHPeer::close() {
    if (closed_) return;
    // Set before anything else, so that a call to close() from within didClose returns at once and
    // handlers still queued see a closed peer.
    closed_ = true;
    asio::error_code ignored;
    deadline_.cancel();
    reapTimer_.cancel();
    log_.close(ignored);
    // Reaches sshd's copy of the connection too.
    if (client_) ::shutdown(client_.get(), SHUT_RDWR);
    client_.reset();
    if (exitWatch_) exitWatch_->close(ignored);
    if (process_.running()) process_.signalGroup(SIGTERM);
    // Moved out first, so the callback and what it captured are gone from the peer when it runs.
    // The owner drops its reference in there, so whoever calls close() must hold one of its own.
    auto didClose = std::move(didClose_);
    didClose_ = nullptr;
    if (didClose) didClose();
}

}  // namespace tovrelin::ssh_access
