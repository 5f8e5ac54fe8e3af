/*
 * Speaks the framed screen protocol as a client over one loopback TCP socket. Outgoing messages
 * pass through sendRaw, which waits whenever the socket is full; incoming bytes pass through pump,
 * which has the framer cut them into messages and queues them for take. waitMessage ties these
 * together by polling and pumping until a message is queued, the connection ends or the time is
 * up. Once closed_ is set nothing more is read, but messages queued before that can still be
 * taken.
 */
#include "screen_viewer/screen_viewer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace tovrelin::screen_viewer {

using remote::RemoteDesktopMessage;

// The connect happens while the socket is still blocking, so it is settled on return. Only then
// does the socket become non-blocking, which pump needs to stop when it has drained everything.
ScreenViewer::ScreenViewer(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw ScreenViewerError(std::string("socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // close may overwrite errno, so the reason is saved first. A constructor that throws gets
        // no destructor call, so the descriptor has to be closed here.
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        throw ScreenViewerError(std::string("connect: ") + std::strerror(error));
    }
    // With Nagle's algorithm off, a small message leaves at once instead of waiting for earlier
    // data to be acknowledged.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

ScreenViewer::~ScreenViewer() {
    if (fd_ >= 0) ::close(fd_);
}

RemoteDesktopMessage ScreenViewer::helloMessage(const HelloOptions& options) {
    RemoteDesktopMessage hello(RemoteDesktopMessage::Kind::hello, Uuid::random());
    hello.token = options.token;
    hello.screenProtocolVersion = options.screenProtocolVersion;
    hello.control = options.control;
    hello.supportsUnlock = options.supportsUnlock;
    hello.acceptsUnchangedFrames = options.acceptsUnchangedFrames;
    hello.videoCodecs = options.videoCodecs;
    hello.audioCodecs = options.audioCodecs;
    return hello;
}

Uuid ScreenViewer::hello(const HelloOptions& options) {
    auto message = helloMessage(options);
    send(message);
    return message.id;
}

void ScreenViewer::send(const RemoteDesktopMessage& message) {
    if (!sendRaw(message.frame())) throw ScreenViewerError("the host closed the connection");
}

bool ScreenViewer::sendRaw(ByteView bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a closed connection return an error; otherwise SIGPIPE
        // would end the process.
        const auto count = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count > 0) {
            sent += static_cast<std::size_t>(count);
            continue;
        }
        // The send buffer is full: wait up to 100 ms for room, then try again from the first
        // unsent byte.
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd entry{fd_, POLLOUT, 0};
            ::poll(&entry, 1, 100);
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        return false;
    }
    return true;
}

bool ScreenViewer::pump() {
    if (closed_) return false;
    bool progress = false;
    std::array<std::uint8_t, 65536> buffer{};
    while (true) {
        const auto count = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (count > 0) {
            progress = true;
            bytesReceived_ += static_cast<std::size_t>(count);
            try {
                // Stay under the framer's per-call message limit with small pieces.
                for (std::size_t at = 0; at < static_cast<std::size_t>(count); at += 1024) {
                    // For example, 2500 received bytes go in as pieces of 1024, 1024 and 452.
                    const auto piece = std::min<std::size_t>(1024, static_cast<std::size_t>(count) - at);
                    for (auto& message : framer_.receive(ByteView(buffer.data() + at, piece))) {
                        messages_.push_back(std::move(message));
                    }
                }
            } catch (const std::exception&) {
                // A framing error ends the connection for good. Messages from earlier pieces are
                // already queued and stay available.
                protocolError_ = true;
                closed_ = true;
                return true;
            }
            continue;
        }
        // Zero is the host's orderly end. EAGAIN means the socket is drained, and EINTR just ends
        // this pass: the next pump reads on.
        if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            closed_ = true;
            return true;
        }
        return progress;
    }
}

std::optional<RemoteDesktopMessage> ScreenViewer::take() {
    if (messages_.empty()) return std::nullopt;
    auto message = std::move(messages_.front());
    messages_.pop_front();
    return message;
}

std::optional<RemoteDesktopMessage> ScreenViewer::waitMessage(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (messages_.empty() && !closed_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A wake-up may bring only part of a message, so the time left is worked out anew on each
        // pass and the limit covers the whole wait.
        if (left.count() <= 0) break;
        pollfd entry{fd_, POLLIN, 0};
        ::poll(&entry, 1, static_cast<int>(left.count()));
        pump();
    }
    return take();
}

}  // namespace tovrelin::screen_viewer
