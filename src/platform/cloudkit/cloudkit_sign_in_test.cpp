#include "platform/cloudkit/cloudkit_sign_in.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "base/testing/descriptors.h"
#include "platform/cloudkit/cloudkit_records.h"
#include "platform/cloudkit/loopback_peer.h"
#include "platform/cloudkit/testing/cloudkit_test_server.h"
#include "platform/http/http_client.h"

namespace tovrelin::cloud {
namespace {

http::HttpResponse get(const std::string& url) {
    http::CurlHttpClient client;
    http::HttpRequest request;
    request.url = url;
    request.timeout = std::chrono::milliseconds(10000);
    return client.perform(request);
}

TEST(CloudKitSignInListener, TakesOneTokenFromTheBrowserAndCloses) {
    CloudKitSignInListener listener;
    EXPECT_TRUE(listener.redirectURL().starts_with("http://127.0.0.1:"));
    const std::string token = "1+ab/cd==";
    auto waiting = std::async(std::launch::async, [&] { return listener.waitForToken(std::chrono::seconds(20)); });
    struct Case {
        const char* name;
        std::string url;
    };
    // What a browser may ask first, and requests that carry no usable token, are waited past.
    const Case ignored[] = {
        {"an icon", listener.redirectURL().substr(0, listener.redirectURL().rfind('/')) + "/favicon.ico"},
        {"no token", listener.redirectURL() + "?other=1"},
        {"an empty token", listener.redirectURL() + "?ckWebAuthToken="},
        {"a bad escape", listener.redirectURL() + "?ckWebAuthToken=%zz"},
    };
    for (const auto& c : ignored) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(get(c.url).status, 404);
    }
    const auto answer = get(listener.redirectURL() + "?a=b&ckWebAuthToken=" + cloudkit::percentEncode(token));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(waiting.get(), token);
    EXPECT_THROW(get(listener.redirectURL() + "?ckWebAuthToken=again"), http::HttpError) << "one use only";
}

// Another local program's connection to the listener: connected, sent what the case says, then
// left open.
class LocalConnection {
public:
    explicit LocalConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~LocalConnection() { ::close(fd_); }
    LocalConnection(const LocalConnection&) = delete;
    LocalConnection& operator=(const LocalConnection&) = delete;

    void send(const std::string& bytes) {
        EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    // What the listener sends until it lets go of the connection; a generous bound, never a
    // measure of time.
    std::string readToEnd() {
        timeval bound{60, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        std::string got;
        char buffer[1024];
        for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, std::size_t(n));
        return got;
    }

private:
    int fd_;
};

// A local program that connects first and then says nothing (or only part of a request), and
// holds its connection open, does not hold up the browser's callback behind it; nor do more such
// connections than the listener serves at once.
TEST(CloudKitSignInListener, SilentLocalConnectionsDoNotHoldUpTheBrowser) {
    struct Case {
        const char* name;
        int connections;
        std::string sent;
    };
    const Case cases[] = {
        {"one silent connection", 1, ""},
        {"a request line never finished", 1, "GET /cloudkit-sign-in?ckWebAuthToken=early"},
        {"more silent connections than it serves at once", 40, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each connection's own wait outlasts the test: only serving them apart lets the
        // callback through.
        CloudKitSignInListener listener(0, std::chrono::minutes(10));
        auto waiting = std::async(std::launch::async, [&] { return listener.waitForToken(std::chrono::minutes(10)); });
        std::vector<std::unique_ptr<LocalConnection>> silent;
        for (int i = 0; i < c.connections; ++i) {
            silent.push_back(std::make_unique<LocalConnection>(listener.port()));
            if (!c.sent.empty()) silent.back()->send(c.sent);
        }
        const auto answer = get(listener.redirectURL() + "?ckWebAuthToken=the-token");
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(waiting.get(), "the-token");
        // With the token taken, the listener holds none of them any longer.
        for (auto& connection : silent) EXPECT_EQ(connection->readToEnd().find("200 OK"), std::string::npos);
    }
}

// A burst of local connections, more than the listener reads at once, right behind the browser's
// whole callback: the callback is read, not pushed out unread, and all of them are taken from the
// system's backlog rather than dropped there.
TEST(CloudKitSignInListener, ABurstOfConnectionsDoesNotPushOutTheBrowsersCallback) {
    CloudKitSignInListener listener(0, std::chrono::minutes(10));
    LocalConnection browser(listener.port());
    browser.send("GET /cloudkit-sign-in?ckWebAuthToken=the-browsers HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Connected before the listener waits, none of them saying anything; non-blocking, so that a
    // connection beyond the backlog does not hold the test up (it would be dropped and retried).
    std::vector<int> burst;
    for (int i = 0; i < 32; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(listener.port());
        const int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        EXPECT_TRUE(connected == 0 || errno == EINPROGRESS) << std::strerror(errno);
        burst.push_back(fd);
    }
    EXPECT_EQ(listener.waitForToken(std::chrono::seconds(20)), "the-browsers");
    EXPECT_NE(browser.readToEnd().find("200 OK"), std::string::npos);
    for (int fd : burst) ::close(fd);
}

// Another local user's program that brings its own account's token before the browser does is
// refused and waited past; the callback from this user's own browser signs in. The other end's
// owner is what the kernel says, asked both ways.
TEST(CloudKitSignInListener, TakesTheCallbackOnlyFromThisUsersOwnPrograms) {
    if (::geteuid() != 0) GTEST_SKIP() << "a client of another user needs root to switch to that user";
    // No account of the machine: only the number matters to the kernel.
    constexpr uid_t kOther = 61234;
    CloudKitSignInListener listener(0, std::chrono::minutes(10));
    auto waiting = std::async(std::launch::async, [&] { return listener.waitForToken(std::chrono::minutes(10)); });

    // The other user's program: connects, sends a whole callback and reports what it was answered.
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe calls in the child of a threaded process; the raw system calls
        // switch this process alone.
        ::close(report[0]);
        if (::syscall(SYS_setresgid, kOther, kOther, kOther) != 0 ||
            ::syscall(SYS_setresuid, kOther, kOther, kOther) != 0)
            ::_exit(2);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(listener.port());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
        static const char request[] = "GET /cloudkit-sign-in?ckWebAuthToken=theirs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) != ssize_t(sizeof request - 1)) ::_exit(4);
        char buffer[512];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
            if (::write(report[1], buffer, std::size_t(n)) != n) ::_exit(5);
        }
        ::_exit(0);
    }
    ::close(report[1]);
    std::string theirs;
    char buffer[512];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) theirs.append(buffer, std::size_t(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user's client failed: " << status;
    EXPECT_TRUE(theirs.starts_with("HTTP/1.1 403 Forbidden\r\n")) << theirs;
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "another user's callback ended the wait";

    EXPECT_EQ(get(listener.redirectURL() + "?ckWebAuthToken=mine").status, 200);
    EXPECT_EQ(waiting.get(), "mine");
}

// Connections waiting in the listening socket's backlog, not yet accepted (what the kernel
// shows in /proc/net/tcp as the listening entry's receive queue).
std::size_t unaccepted(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    char local[64], remote[64], state[8], queues[64];
    while (std::getline(table, line)) {
        if (std::sscanf(line.c_str(), "%*s %63s %63s %7s %63s", local, remote, state, queues) != 4) continue;
        unsigned listening = 0;
        unsigned long received = 0;
        if (std::string_view(state) == "0A" && std::sscanf(std::strchr(local, ':') + 1, "%x", &listening) == 1 &&
            listening == port && std::sscanf(std::strchr(queues, ':') + 1, "%lx", &received) == 1)
            return received;
    }
    return 0;
}

// A flood from another local user, many more connections than the listener reads at once, each
// having sent a byte and held open, arrives while this user's browser has connected but not yet
// sent its callback: the other user's connections cost the browser's no place, and the callback
// signs in.
TEST(CloudKitSignInListener, AnotherUsersFloodDoesNotPushOutTheBrowsersConnection) {
    if (::geteuid() != 0) GTEST_SKIP() << "a client of another user needs root to switch to that user";
    constexpr uid_t kOther = 61234;
    constexpr int kFlood = 64;
    CloudKitSignInListener listener(0, std::chrono::minutes(10));
    // Connected first, and accepted first: the oldest connection that has sent nothing.
    LocalConnection browser(listener.port());

    int ready[2], hold[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ::close(hold[1]);
        if (::syscall(SYS_setresgid, kOther, kOther, kOther) != 0 ||
            ::syscall(SYS_setresuid, kOther, kOther, kOther) != 0)
            ::_exit(2);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(listener.port());
        for (int i = 0; i < kFlood; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
            if (::send(fd, "G", 1, MSG_NOSIGNAL) != 1) ::_exit(4);
        }
        if (::write(ready[1], "r", 1) != 1) ::_exit(5);
        // Held open until the test lets go.
        char byte;
        [[maybe_unused]] const auto got = ::read(hold[0], &byte, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other user's connections";
    ::close(ready[0]);

    auto waiting = std::async(std::launch::async, [&] { return listener.waitForToken(std::chrono::minutes(10)); });
    // Every connection taken in, the flood's after the browser's, before the browser speaks.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (unaccepted(listener.port()) > 0 && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(unaccepted(listener.port()), 0u);
    browser.send("GET /cloudkit-sign-in?ckWebAuthToken=the-browsers HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string answered = browser.readToEnd();
    EXPECT_TRUE(answered.starts_with("HTTP/1.1 200 OK\r\n")) << answered;
    if (!answered.starts_with("HTTP/1.1 200 OK\r\n")) listener.cancel();
    EXPECT_EQ(waiting.get(), std::optional<std::string>("the-browsers"));

    ::close(hold[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user's client failed: " << status;
}

// Both ways of asking the kernel name the owner of the other end, for a connection of this user
// and of another; a connection whose other end is gone is nobody's.
TEST(LoopbackPeerOwner, NamesTheOwnerOfTheOtherEnd) {
    const bool root = ::geteuid() == 0;
    const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening, 8), 0);
    ASSERT_EQ(::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // A client of `uid`, made by a child that hands its socket back and ends: the socket keeps
    // the owner it was made with.
    const auto clientOf = [&](uid_t uid) {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            if (::syscall(SYS_setresuid, uid, uid, uid) != 0) ::_exit(2);
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
            char control[CMSG_SPACE(sizeof(int))] = {};
            char byte = 0;
            iovec data{&byte, 1};
            msghdr message{};
            message.msg_iov = &data;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
            ::_exit(::sendmsg(pair[1], &message, 0) == 1 ? 0 : 4);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ::close(pair[1]);
        char control[CMSG_SPACE(sizeof(int))] = {};
        char byte = 0;
        iovec data{&byte, 1};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        int fd = -1;
        if (::recvmsg(pair[0], &message, 0) == 1 && CMSG_FIRSTHDR(&message))
            std::memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof fd);
        ::close(pair[0]);
        return fd;
    };
    struct Case {
        const char* name;
        uid_t owner;
        bool needsRoot;
    };
    const Case cases[] = {{"this user", ::geteuid(), false}, {"another user", 61234, true}};
    const std::pair<const char*, std::optional<uid_t> (*)(int)> ways[] = {
        {"socket diagnostics", &loopbackPeerOwnerFromSocketDiagnostics},
        {"/proc/net/tcp", [](int fd) { return loopbackPeerOwnerFromTable(fd); }},
        {"either", &loopbackPeerOwner},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root) continue;
        const int client = clientOf(c.owner);
        ASSERT_GE(client, 0);
        const int accepted = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(accepted, 0);
        for (const auto& [way, ask] : ways) {
            SCOPED_TRACE(way);
            EXPECT_EQ(ask(accepted), c.owner);
        }
        // Reset: the other end is gone at once, not lingering.
        const linger reset{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(client);
        for (const auto& [way, ask] : ways) {
            SCOPED_TRACE(std::string(way) + ", the other end gone");
            EXPECT_EQ(ask(accepted), std::nullopt);
        }
        ::close(accepted);
    }
    ::close(listening);
}

// A connection that brings no whole request within its own wait is answered and closed, and the
// listener goes on waiting for the browser. A request line cut short is no sign-in, even where
// what came of it looks like one.
TEST(CloudKitSignInListener, LetsGoOfAConnectionThatBringsNoRequestInItsWait) {
    CloudKitSignInListener listener(0, std::chrono::milliseconds(50));
    auto waiting = std::async(std::launch::async, [&] { return listener.waitForToken(std::chrono::minutes(10)); });
    for (const std::string sent : {"", "GET /cloudkit-sign-in?ckWebAuthToken=cut"}) {
        SCOPED_TRACE(sent);
        LocalConnection connection(listener.port());
        if (!sent.empty()) connection.send(sent);
        EXPECT_NE(connection.readToEnd().find("404 Not Found"), std::string::npos);
    }
    EXPECT_EQ(get(listener.redirectURL() + "?ckWebAuthToken=whole").status, 200);
    EXPECT_EQ(waiting.get(), "whole");
}

// Out of descriptors, a connection waiting to be accepted does not make the listener spin; once
// they are back, it is served.
TEST(CloudKitSignInListener, RestsWhileOutOfDescriptors) {
    CloudKitSignInListener listener;
    auto waiting = std::async(std::launch::async, [&] { return listener.waitForToken(std::chrono::minutes(10)); });
    const int browser = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(listener.port());
    int connected = -1;
    const double cpu = tovrelin::testing::cpuSecondsOutOfDescriptors(
        [&] { connected = ::connect(browser, reinterpret_cast<sockaddr*>(&address), sizeof address); },
        std::chrono::seconds(1));
    ASSERT_EQ(connected, 0);
    EXPECT_LT(cpu, 0.3) << "the accept loop spun on EMFILE";
    const std::string request = "GET /cloudkit-sign-in?ckWebAuthToken=later HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    EXPECT_EQ(::send(browser, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    EXPECT_EQ(waiting.get(), "later");
    ::close(browser);
}

TEST(CloudKitSignInListener, GivesUpAfterItsTimeOrWhenCancelled) {
    CloudKitSignInListener listener;
    EXPECT_EQ(listener.waitForToken(std::chrono::milliseconds(50)), std::nullopt);
    EXPECT_FALSE(listener.cancelled());

    auto waiting = std::async(std::launch::async, [&] { return listener.waitForToken(std::chrono::minutes(5)); });
    listener.cancel();
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a cancel ends the wait";
    EXPECT_EQ(waiting.get(), std::nullopt);
    EXPECT_TRUE(listener.cancelled());
    EXPECT_EQ(listener.waitForToken(std::chrono::minutes(5)), std::nullopt) << "and any wait after it";
}

// The sign-in port is fixed: a sign-in right after another listens on it again, although the
// connections the first one served and closed still linger on it.
TEST(CloudKitSignInListener, ListensAgainRightAfterASignIn) {
    std::uint16_t port = 0;
    {
        CloudKitSignInListener first;
        port = first.port();
        auto waiting = std::async(std::launch::async, [&] { return first.waitForToken(std::chrono::seconds(20)); });
        EXPECT_EQ(get(first.redirectURL() + "?ckWebAuthToken=one").status, 200);
        EXPECT_EQ(waiting.get(), "one");
    }
    CloudKitSignInListener second(port);
    auto waiting = std::async(std::launch::async, [&] { return second.waitForToken(std::chrono::seconds(20)); });
    EXPECT_EQ(get(second.redirectURL() + "?ckWebAuthToken=two").status, 200);
    EXPECT_EQ(waiting.get(), "two");
}

TEST(CloudKitSignInListener, APortInUseIsAClearError) {
    CloudKitSignInListener first;
    try {
        CloudKitSignInListener taken(first.port());
        ADD_FAILURE() << "two listeners on one port";
    } catch (const CloudError& error) {
        EXPECT_NE(std::string(error.what()).find("cannot listen for the cloud sign-in"), std::string::npos);
    }
}

// The whole sign-in: the browser is shown the service's address, the sign-in page sends it back
// to the listener with a token, and the database is signed in; the subscribers hear of it. The
// token holds "+", "/" and "="; the page may send it escaped or as it is, and a raw "+" is part
// of the token, not a space.
TEST(CloudKitSignInListener, ABrowserSignInSignsTheDatabaseIn) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> form;
    };
    const Case cases[] = {
        {"escaped", [](const std::string& token) { return cloudkit::percentEncode(token); }},
        {"raw", [](const std::string& token) { return token; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::CloudKitTestServer server;
        auto tokens = std::make_shared<MemoryWebAuthTokenStore>();
        CloudKitWebDatabase database(server.configuration(), tokens);
        int changes = 0;
        auto subscription = database.onAccountChanged([&] { ++changes; });
        EXPECT_EQ(database.accountStatus(), CloudAccountStatus::noAccount);

        CloudKitSignInListener listener;
        std::future<http::HttpResponse> browser;
        const std::string token = server.issueToken("_user-a");
        ASSERT_NE(token.find('+'), std::string::npos);
        const bool signedIn = signInThroughBrowser(
            database, listener,
            [&](const std::string& url) {
                EXPECT_EQ(url, testing::CloudKitTestServer::kSignInPage);
                const std::string back = listener.redirectURL() + "?ckWebAuthToken=" + c.form(token);
                browser = std::async(std::launch::async, [back] { return get(back); });
            },
            std::chrono::seconds(20));
        ASSERT_TRUE(signedIn);
        EXPECT_EQ(browser.get().status, 200);
        EXPECT_EQ(tokens->load(), token) << "the token exactly as sent";
        EXPECT_EQ(changes, 1);
        EXPECT_EQ(database.accountStatus(), CloudAccountStatus::available);
        EXPECT_EQ(database.userRecordID(), "_user-a");
    }
}

TEST(CloudKitSignInListener, ASignInThatNeverComesBackLeavesTheDatabaseSignedOut) {
    testing::CloudKitTestServer server;
    auto tokens = std::make_shared<MemoryWebAuthTokenStore>();
    CloudKitWebDatabase database(server.configuration(), tokens);
    CloudKitSignInListener listener;
    EXPECT_FALSE(signInThroughBrowser(
        database, listener, [](const std::string&) {}, std::chrono::milliseconds(50)));
    EXPECT_EQ(database.accountStatus(), CloudAccountStatus::noAccount);
}

}  // namespace
}  // namespace tovrelin::cloud
