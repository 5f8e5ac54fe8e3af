#include "platform/cloudkit/cloudkit_sign_in.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/cloud/cloud_database.h"
#include "platform/cloudkit/cloudkit_records.h"
#include "platform/cloudkit/loopback_peer.h"

namespace tovrelin::cloud {

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds until `deadline`, rounded up so that a wait does not wake just before it.
int millisUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(std::min<long long>(left, INT_MAX)) : 0;
}

// A request line and headers only; a browser's is far below this.
constexpr std::size_t kHeadLimit = 16384;
// Connections of this user read at once; beyond it, a newer one pushes out one that has sent
// nothing. Other users' connections are held in a room of their own, as large, so that however
// many they open they never take the place of this user's browser.
constexpr std::size_t kRequestLimit = 16;
// After a failed accept (out of descriptors) the listener rests this long rather than spin.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

void answer(int fd, const char* status, std::string_view text) {
    std::string out = std::string("HTTP/1.1 ") + status +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n"
                      "Content-Length: " +
                      std::to_string(text.size()) + "\r\n\r\n" + std::string(text);
    std::string_view rest = out;
    while (!rest.empty()) {
        const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// The token from "GET /cloudkit-sign-in?...ckWebAuthToken=...", or nullopt.
std::optional<std::string> tokenFrom(std::string_view head) {
    // Only a whole request line: one cut short may carry a token cut short.
    const auto lineEnd = head.find("\r\n");
    if (lineEnd == std::string_view::npos) return std::nullopt;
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

CloudKitSignInListener::CloudKitSignInListener(std::uint16_t port, std::chrono::milliseconds requestWait)
    : requestWait_(requestWait) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    // The port is fixed: the connections a sign-in just served linger on it (TIME_WAIT) for a
    // minute, and without this the next sign-in could not listen. Another listener still keeps it.
    const int reuse = 1;
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, SOMAXCONN) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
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

std::string CloudKitSignInListener::redirectURL() const { return "http://127.0.0.1:" + std::to_string(port_) + kPath; }

std::optional<std::string> CloudKitSignInListener::waitForToken(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return std::nullopt;
    const auto deadline = Clock::now() + timeout;
    // Each connection is read on its own, with its own short wait, so that one that says nothing
    // (another local program, a browser's spare connection) holds up none of the others.
    struct Request {
        int fd;
        Clock::time_point deadline;
        // The other end is a socket of the user running this: the callback's address is fixed at
        // the service and carries no secret, so a token from another local user's program would
        // sign this one in to that user's account.
        bool ours;
        std::string head;
        bool done = false;
    };
    std::vector<Request> requests;  // oldest first
    std::optional<std::string> token;
    // A finished request gets its answer: the token ends the wait, anything else is waited past.
    const auto finish = [&](Request& request) {
        request.done = true;
        if (!token) {
            if (!request.ours) {
                answer(request.fd, "403 Forbidden", "Not this user's sign-in.\n");
            } else if ((token = tokenFrom(request.head))) {
                answer(request.fd, "200 OK", "Tovrelin is signed in. You can close this window.\n");
            } else {
                answer(request.fd, "404 Not Found", "Not a sign-in.\n");
            }
        }
        ::close(request.fd);
    };
    // Takes what the connection has brought; finishes it once it holds a whole head or ended.
    const auto readFrom = [&](Request& request) {
        char buffer[2048];
        const ssize_t got = ::recv(request.fd, buffer, sizeof buffer, 0);
        if (got > 0) request.head.append(buffer, static_cast<std::size_t>(got));
        const bool ended = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        if (ended || request.head.find("\r\n\r\n") != std::string::npos || request.head.size() >= kHeadLimit)
            finish(request);
    };
    const auto held = [&](bool ours) {
        return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(),
                                                      [&](const Request& request) { return request.ours == ours; }));
    };
    // This user's room full: what its connections have brought is read first (the browser's
    // callback may be among them, whole), and then one that has sent nothing goes, the oldest
    // such; only when every one has sent something does the oldest go. Another user's room full:
    // its oldest goes, unanswered, as none of them can bring a token.
    const auto makeRoom = [&](bool ours) {
        if (ours) {
            std::vector<pollfd> ready;
            for (const auto& request : requests) ready.push_back({request.ours ? request.fd : -1, POLLIN, 0});
            if (::poll(ready.data(), ready.size(), 0) > 0) {
                for (std::size_t i = 0; i < requests.size() && !token; ++i)
                    if (ready[i].revents) readFrom(requests[i]);
            }
            std::erase_if(requests, [](const Request& request) { return request.done; });
        }
        if (token || held(ours) < kRequestLimit) return;
        auto evicted = requests.end();
        if (ours) {
            evicted = std::find_if(requests.begin(), requests.end(),
                                   [](const Request& request) { return request.ours && request.head.empty(); });
        }
        if (evicted == requests.end()) {
            evicted = std::find_if(requests.begin(), requests.end(),
                                   [&](const Request& request) { return request.ours == ours; });
        }
        ::close(evicted->fd);
        requests.erase(evicted);
    };
    const uid_t user = ::geteuid();
    auto acceptFrom = Clock::now();
    while (!token && !cancelled_ && Clock::now() < deadline) {
        auto wake = deadline;
        for (const auto& request : requests) wake = std::min(wake, request.deadline);
        const bool accepting = Clock::now() >= acceptFrom;
        if (!accepting) wake = std::min(wake, acceptFrom);
        std::vector<pollfd> watched{{wake_[0], POLLIN, 0}, {accepting ? fd_ : -1, POLLIN, 0}};
        for (const auto& request : requests) watched.push_back({request.fd, POLLIN, 0});
        if (::poll(watched.data(), watched.size(), millisUntil(wake)) < 0 && errno != EINTR) break;
        if (watched[0].revents) continue;  // cancelled
        const auto now = Clock::now();
        for (std::size_t i = 0; i < requests.size() && !token; ++i) {
            auto& request = requests[i];
            if (watched[i + 2].revents) readFrom(request);
            if (!request.done && now >= request.deadline) finish(request);
        }
        std::erase_if(requests, [](const Request& request) { return request.done; });
        if (token || !watched[1].revents) continue;
        while (!token) {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
                    acceptFrom = Clock::now() + kAcceptPause;
                }
                break;
            }
            // Asked at once, while the other end is surely there; one that is gone already is
            // nobody's.
            const auto owner = loopbackPeerOwner(client);
            const bool ours = owner && *owner == user;
            if (held(ours) >= kRequestLimit) makeRoom(ours);
            if (token) {
                ::close(client);
                break;
            }
            requests.push_back({client, Clock::now() + requestWait_, ours, {}});
        }
    }
    for (const auto& request : requests) ::close(request.fd);
    if (token) {
        // One use: nothing else is accepted.
        ::close(fd_);
        fd_ = -1;
    }
    return token;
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
