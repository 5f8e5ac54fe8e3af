// The sign-in listener over real loopback connections: other local programs connect first and
// send what the input says, then the browser brings its callback; the listener reads them all.
// The input's first byte sets up the run: its low bits the number of other connections (0 to 4),
// bit 3 a request wait of 0 (each connection read once, then answered with what it brought), bit 4
// a burst of silent connections after them, more than the listener reads at once (its size from
// the next byte), bit 5 the browser's callback sent before all the others, and bit 6 a first wait
// while the process is out of descriptors (the listener then rests from accepting). Each other
// connection then takes a byte of mode (0 left open, 1 writing shut down, 2 reset, 3 left open
// with a browser's spare connection's nothing) and a byte of length (times 8) of bytes to send.
// Everything is sent before the listener starts, so each input runs the same way every time.
// Checked: the listener returns a token however the others behave (none holds up the browser, none
// pushes its callback out unread); the one connection answered "200 OK" is the one whose token it
// returned (the browser's, or another that itself sent a whole sign-in request line; one that was
// reset is not heard); every other connection is answered "404 Not Found" or not at all; and
// nothing is accepted afterwards.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/testing/fuzz_input.h"
#include "platform/cloud/cloud_database.h"
#include "platform/cloudkit/cloudkit_sign_in.h"

using namespace tovrelin;
using namespace tovrelin::cloud;

namespace {

[[noreturn]] void fail(const char* what) { tovrelin::testing::invariantBroken(what); }

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    if (fd < 0) fail("cannot make a socket");
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        if (error == EINTR) {
            // libFuzzer's timer interrupted the call; the connection goes on being made.
            pollfd made{fd, POLLOUT, 0};
            while (::poll(&made, 1, 30000) < 0 && errno == EINTR) {
            }
            socklen_t length = sizeof error;
            if (!(made.revents & POLLOUT) || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                error = ETIMEDOUT;
        }
        if (error != 0) {
            std::fprintf(stderr, "connect: %s\n", std::strerror(error));
            fail("cannot connect");
        }
    }
    // Closed with a reset: the listener's side keeps no connection in TIME_WAIT.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    return fd;
}

// Everything the listener sent on `fd` until it let go of it.
std::string answerOn(int fd) {
    const timeval bound{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::string got;
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            got.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return got;
        }
    }
}

// A request line that the listener may take a token from: "GET /cloudkit-sign-in?" and a whole line.
bool couldSignIn(std::string_view sent) {
    const auto lineEnd = sent.find("\r\n");
    return sent.starts_with("GET /cloudkit-sign-in?") && lineEnd != std::string_view::npos &&
           sent.substr(0, lineEnd).find("ckWebAuthToken=") != std::string_view::npos;
}

// All of `bytes`, however often libFuzzer's timer interrupts.
bool sendAll(int fd, std::string_view bytes, int flags) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | flags);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

struct Connection {
    int fd;
    std::string sent;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    testing::FuzzInput input(data, size);
    const std::uint8_t setup = input.byte();
    const auto requestWait = setup & 0x08 ? std::chrono::milliseconds(0) : CloudKitSignInListener::kRequestWait;
    // One port for every run, as the application has one: each sign-in listens where the one
    // before it served (another may have taken it meanwhile; then any free port).
    static std::uint16_t port = 0;
    std::optional<CloudKitSignInListener> listener;
    try {
        listener.emplace(port, requestWait);
    } catch (const CloudError&) {
        try {
            listener.emplace(0, requestWait);
        } catch (const CloudError&) {
            fail("cannot listen");
        }
    }
    port = listener->port();
    const std::string callback =
        "GET /cloudkit-sign-in?ckWebAuthToken=browser%2Btoken HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const bool browserFirst = setup & 0x20;
    std::optional<Connection> browser;
    const auto connectBrowser = [&] {
        browser.emplace(Connection{connectTo(listener->port()), callback});
        if (!sendAll(browser->fd, callback, 0)) fail("cannot send");
    };
    if (browserFirst) connectBrowser();
    std::vector<Connection> connections;
    for (int n = 0; n < (setup & 0x07) % 5; ++n) {
        const std::uint8_t mode = input.byte() % 4;
        const auto bytes = input.bytes(std::size_t{input.byte()} * 8);
        Connection connection{connectTo(listener->port()), std::string(bytes.begin(), bytes.end())};
        if (mode == 3) connection.sent.clear();
        if (!sendAll(connection.fd, connection.sent, MSG_DONTWAIT)) fail("cannot send");
        if (mode == 1) ::shutdown(connection.fd, SHUT_WR);
        if (mode == 2) {
            ::close(connection.fd);
            connection.fd = -1;
        }
        connections.push_back(std::move(connection));
    }
    if (setup & 0x10) {
        // More than the listener reads at once, so that it must let some go.
        const int burst = 17 + input.byte() % 16;
        for (int n = 0; n < burst; ++n) connections.push_back({connectTo(listener->port()), {}});
    }
    if (!browserFirst) connectBrowser();
    connections.push_back(*browser);

    if (setup & 0x40) {
        // Out of descriptors: the limit at the lowest free one, so that accepting fails, for a
        // wait too short to see its rest end; then the limit back and the real wait.
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) fail("cannot read the descriptor limit");
        const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (lowest < 0) fail("cannot find the lowest free descriptor");
        ::close(lowest);
        rlimit out = limit;
        out.rlim_cur = static_cast<rlim_t>(lowest);
        if (::setrlimit(RLIMIT_NOFILE, &out) != 0) fail("cannot lower the descriptor limit");
        const auto early = listener->waitForToken(std::chrono::milliseconds(1));
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) fail("cannot restore the descriptor limit");
        if (early) fail("a token accepted while out of descriptors");
    }

    const auto token = listener->waitForToken(std::chrono::seconds(30));
    if (!token || token->empty()) fail("no token: the browser's callback was held up");
    int answered = 0;
    bool resetCouldSignIn = false;  // a reset connection's answer cannot be read
    for (auto& connection : connections) {
        if (connection.fd < 0) {
            resetCouldSignIn = resetCouldSignIn || couldSignIn(connection.sent);
            continue;
        }
        const std::string answer = answerOn(connection.fd);
        ::close(connection.fd);
        if (answer.starts_with("HTTP/1.1 200 OK\r\n")) {
            ++answered;
            const bool isBrowser = &connection == &connections.back();
            if (isBrowser ? *token != "browser+token" : !couldSignIn(connection.sent))
                fail("200 OK to another than the token's");
        } else if (!answer.empty() && !answer.starts_with("HTTP/1.1 404 Not Found\r\n")) {
            fail("an answer of no known form");
        }
    }
    if (answered > 1) fail("more than one connection signed in");
    if (answered == 0 && (*token == "browser+token" || !resetCouldSignIn))
        fail("the token's connection was not answered");
    // One use: the port takes nothing more.
    const int late = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(listener->port());
    if (::connect(late, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        fail("accepted after its token");
    ::close(late);
    return 0;
}
