#include "platform/cloudkit/cloudkit_sign_in.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/cloud/cloud_database.h"
#include "platform/cloudkit/cloudkit_records.h"

namespace tovrelin::cloud {

namespace {

using Clock = std::chrono::steady_clock;

int remainingMillis(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

void answer(int fd, const char* status, std::string_view text) {
    std::string out = std::string("HTTP/1.1 ") + status +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n"
                      "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + std::string(text);
    std::string_view rest = out;
    while (!rest.empty()) {
        const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// The token from "GET /cloudkit-sign-in?...ckWebAuthToken=...", or nullopt.
std::optional<std::string> tokenFrom(std::string_view head) {
    const auto lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    if (!line.starts_with("GET ")) return std::nullopt;
    line.remove_prefix(4);
    line = line.substr(0, line.find(' '));
    const auto question = line.find('?');
    if (line.substr(0, question) != CloudKitSignInListener::kPath || question == std::string_view::npos)
        return std::nullopt;
    std::string_view query = line.substr(question + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.starts_with("ckWebAuthToken=")) {
            // Taken as the service sends it: escapes decoded, a raw "+" kept (tokens hold "+").
            auto token = cloudkit::percentDecode(pair.substr(15));
            if (token && !token->empty()) return token;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

CloudKitSignInListener::CloudKitSignInListener(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int error = errno;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        throw CloudError(CloudErrorCode::internalError,
                         "cannot listen for the cloud sign-in: " + std::string(std::strerror(error)));
    }
    port_ = ntohs(address.sin_port);
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        throw CloudError(CloudErrorCode::internalError,
                         "cannot listen for the cloud sign-in: " + std::string(std::strerror(error)));
    }
}

CloudKitSignInListener::~CloudKitSignInListener() {
    if (fd_ >= 0) ::close(fd_);
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

void CloudKitSignInListener::cancel() {
    cancelled_ = true;
    const char byte = 0;
    [[maybe_unused]] const auto written = ::write(wake_[1], &byte, 1);
}

std::string CloudKitSignInListener::redirectURL() const {
    return "http://127.0.0.1:" + std::to_string(port_) + kPath;
}

std::optional<std::string> CloudKitSignInListener::waitForToken(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return std::nullopt;
    const auto deadline = Clock::now() + timeout;
    while (remainingMillis(deadline) > 0 && !cancelled_) {
        pollfd listening[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(listening, 2, remainingMillis(deadline)) <= 0 || listening[1].revents) continue;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) continue;
        std::string head;
        char buffer[2048];
        // A request line and headers only; a browser's is far below this.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384 && remainingMillis(deadline) > 0) {
            pollfd readable{client, POLLIN, 0};
            if (::poll(&readable, 1, remainingMillis(deadline)) <= 0) break;
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            head.append(buffer, static_cast<std::size_t>(got));
        }
        auto token = tokenFrom(head);
        if (token) {
            answer(client, "200 OK", "Tovrelin is signed in. You can close this window.\n");
            ::close(client);
            // One use: nothing else is accepted.
            ::close(fd_);
            fd_ = -1;
            return token;
        }
        answer(client, "404 Not Found", "Not a sign-in.\n");
        ::close(client);
    }
    return std::nullopt;
}

bool signInThroughBrowser(CloudKitWebDatabase& database, CloudKitSignInListener& listener,
                          const std::function<void(const std::string&)>& openURL, std::chrono::milliseconds timeout) {
    openURL(database.requestSignInURL());
    const auto token = listener.waitForToken(timeout);
    if (!token) return false;
    database.signIn(*token);
    return true;
}

}  // namespace tovrelin::cloud
