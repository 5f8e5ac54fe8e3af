/*
 * Checks CurlHttpClient over real loopback sockets instead of a mocked libcurl. Two small servers
 * each run their accept loop on a thread of their own: one serves a single request with a canned
 * answer or silence, the other keeps connections alive and drops its second request. A test builds
 * the server first, sends requests to its url(), then looks at the response, the HttpErrorCase
 * thrown, or what the server recorded. Recorded request text is read only after the answer came
 * back, when the server thread no longer changes it. Server destructors shut the listener down to
 * release a blocked accept() and then join the thread.
 */
#include "platform/http/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "base/testing/expect.h"

namespace tovrelin::http {
namespace {

// A one-shot HTTP/1.1 server on 127.0.0.1: reads one request, keeps it, answers with `answer`
// (or nothing, when `answer` is empty, until the test ends).
class OneShotServer {
public:
    explicit OneShotServer(std::string answer) : answer_(std::move(answer)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, so the kernel picks a free one; getsockname() then writes the real
        // port back into the same struct. That lets several servers exist at once without agreeing
        // on numbers.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last: serve() uses the listener and the other members, so they have to be ready
        // before the thread runs.
        thread_ = std::thread([this] { serve(); });
    }
    ~OneShotServer() {
        ::shutdown(listener_, SHUT_RDWR);
        // Releases a serve() that is holding a silent connection open; without it the join below
        // would wait forever when the answer is empty.
        done_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    const std::string& request() const { return request_; }
    // Ready once the whole request has come in.
    std::shared_future<void> received() const { return received_; }

private:
    void serve() {
        const int connection = ::accept(listener_, nullptr, nullptr);
        // Reached when the destructor shuts the listener down before a client came. The promise
        // then stays unset, which is how a test can tell that no request arrived.
        if (connection < 0) return;
        char buffer[4096];
        // TCP may deliver the head in pieces, or the head together with part of the body, so
        // everything is collected until the blank line shows up.
        while (request_.find("\r\n\r\n") == std::string::npos) {
            const ssize_t count = ::read(connection, buffer, sizeof buffer);
            if (count <= 0) break;
            request_.append(buffer, static_cast<size_t>(count));
        }
        const auto headerEnd = request_.find("\r\n\r\n");
        const auto lengthAt = request_.find("Content-Length: ");
        // The length counts only when it stands before the blank line; the same words inside a
        // body are ignored.
        if (headerEnd != std::string::npos && lengthAt != std::string::npos && lengthAt < headerEnd) {
            const size_t bodyLength = std::stoul(request_.substr(lengthAt + 16));
            // The 4 is the blank line's "\r\n\r\n". For a head ending at offset 150 and a 10-byte
            // body, reading goes on until 164 bytes are in.
            while (request_.size() < headerEnd + 4 + bodyLength) {
                const ssize_t count = ::read(connection, buffer, sizeof buffer);
                if (count <= 0) break;
                request_.append(buffer, static_cast<size_t>(count));
            }
        }
        // From here on request_ no longer changes, and the answer is written only afterwards, so a
        // client that has its answer can read request() without a lock.
        receivedPromise_.set_value();
        if (answer_.empty()) {
            while (!done_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else {
            size_t sent = 0;
            // write() may take only part of a long answer, so it is repeated from the first byte
            // not yet sent.
            while (sent < answer_.size()) {
                const ssize_t count = ::write(connection, answer_.data() + sent, answer_.size() - sent);
                if (count <= 0) break;
                sent += static_cast<size_t>(count);
            }
        }
        ::close(connection);
    }

    std::string answer_;
    int listener_ = -1;
    int port_ = 0;
    std::string request_;
    // Set by the destructor on the test's thread and polled by serve() on the server's, hence
    // atomic.
    std::atomic<bool> done_{false};
    std::promise<void> receivedPromise_;
    // Must stay declared after receivedPromise_, since members are initialised in declaration
    // order and this one takes its future from the promise.
    std::shared_future<void> received_ = receivedPromise_.get_future().share();
    std::thread thread_;
};

// Content-Length is computed from the body, so the client knows when the answer is complete, and
// "Connection: close" announces what serve() does after its one answer.
std::string answerWith(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

TEST(HttpClientTest, PostsHeadersAndBodyAndReadsTheAnswer) {
    OneShotServer server(answerWith(201, R"({"ok":true})"));
    CurlHttpClient client;
    HttpRequest request;
    request.method = "POST";
    request.url = server.url("/3/device/abc");
    request.headers = {{"apns-topic", "dev.example"}, {"authorization", "bearer x.y.z"}};
    request.body = R"({"aps":{}})";
    const HttpResponse response = client.perform(request);
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.httpMajorVersion, 1);
    EXPECT_EQ(response.body, R"({"ok":true})");
    // The odd spelling is deliberate: names are stored in lower case on arrival and header()
    // lowers the name asked for, so any mix of cases matches.
    EXPECT_EQ(response.header("CONTENT-type"), "application/json");
    EXPECT_NE(server.request().find("POST /3/device/abc HTTP/1.1\r\n"), std::string::npos);
    EXPECT_NE(server.request().find("apns-topic: dev.example\r\n"), std::string::npos);
    EXPECT_NE(server.request().find("authorization: bearer x.y.z\r\n"), std::string::npos);
    // Looking for the blank line and the body as one string shows that the body follows the head
    // directly and unchanged.
    EXPECT_NE(server.request().find("\r\n\r\n{\"aps\":{}}"), std::string::npos);
    // perform() adds an empty "Expect:" entry to its header list, which keeps libcurl from sending
    // that header.
    EXPECT_EQ(server.request().find("Expect:"), std::string::npos);
}

TEST(HttpClientTest, OmittedHeadersAreLeftOut) {
    // The run without omission is the control: it proves that the header would be there, so its
    // absence in the second run is due to omittedHeaders.
    for (bool omit : {false, true}) {
        OneShotServer server(answerWith(200, ""));
        CurlHttpClient client;
        HttpRequest request{.method = "POST", .url = server.url("/"), .body = "{}"};
        if (omit) request.omittedHeaders = {"content-type"};
        client.perform(request);
        // libcurl adds a form content type to a posted body unless told not to.
        EXPECT_EQ(server.request().find("Content-Type:") == std::string::npos, omit) << server.request();
    }
    // The name is refused before any transfer starts, so nothing has to listen on this port.
    HttpRequest bad{.url = "http://127.0.0.1:1/", .omittedHeaders = {"content-type:\r\nx"}};
    try {
        CurlHttpClient().perform(bad);
        ADD_FAILURE() << "a header name with a line break was taken";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.errorCase(), HttpErrorCase::invalidRequest);
    }
}

TEST(HttpClientTest, ErrorStatusesAreAnswersNotErrors) {
    OneShotServer server(answerWith(500, "oops"));
    CurlHttpClient client;
    const HttpResponse response = client.perform({.url = server.url("/")});
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "oops");
}

TEST(HttpClientTest, AnswerPastTheLimitIsRefused) {
    // 5000 bytes against a limit of 4096: writeBody() refuses the chunk that would pass the limit.
    // The comparison is strict, so a body of exactly 4096 bytes would still be accepted.
    OneShotServer server(answerWith(200, std::string(5000, 'a')));
    CurlHttpClient client;
    testing::expectCase([&] { client.perform({.url = server.url("/"), .maxResponseBytes = 4096}); },
                        HttpErrorCase::tooLarge);
}

TEST(HttpClientTest, SilentServerTimesOut) {
    // The empty answer makes the server read the request and then stay silent, so the time limit
    // runs out while waiting for an answer, not while connecting.
    OneShotServer server("");
    CurlHttpClient client;
    testing::expectCase([&] { client.perform({.url = server.url("/"), .timeout = std::chrono::milliseconds(300)}); },
                        HttpErrorCase::timeout);
}

// Quitting while a request waits for its answer: cancelling ends it at once, well inside its time
// limit, and every later request fails without going out.
TEST(HttpClientTest, CancellingEndsTheRequestOnItsWayAndEveryLaterOne) {
    OneShotServer server("");
    CurlHttpClient client;
    // Carries the outcome from the waiting thread to the test; an empty optional means that
    // perform() returned an answer, which would fail the comparison below.
    std::promise<std::optional<HttpErrorCase>> ended;
    std::thread waiting([&] {
        try {
            // Ten minutes is far longer than the test should take, so the request's own time limit
            // cannot be what ends it.
            client.perform({.url = server.url("/"), .timeout = std::chrono::minutes(10)});
            ended.set_value(std::nullopt);
        } catch (const HttpError& error) {
            ended.set_value(error.errorCase());
        }
    });
    server.received().wait();  // the request is out; no answer will come
    // With the default grace of zero the end time has already come when the transfer loop wakes,
    // so it stops there and perform() reports the cancellation.
    client.cancelAll();
    const auto outcome = ended.get_future().get();
    waiting.join();
    EXPECT_EQ(outcome, std::optional<HttpErrorCase>(HttpErrorCase::cancelled));
    OneShotServer other(answerWith(200, "late"));
    testing::expectCase([&] { client.perform({.url = other.url("/")}); }, HttpErrorCase::cancelled);
    // A zero wait just polls the future: it is still not ready because the server never read a
    // request, so the refused call did not reach the network.
    EXPECT_EQ(other.received().wait_for(std::chrono::seconds(0)), std::future_status::timeout);
}

TEST(HttpClientTest, RefusesWhatCannotBeSentSafely) {
    CurlHttpClient client;
    // Each entry breaks one of the checks at the top of perform(), which throw before libcurl is
    // used, so the addresses need no listener.
    const struct {
        const char* name;
        HttpRequest request;
    } cases[] = {
        {"file scheme", {.url = "file:///etc/passwd"}},
        {"no scheme", {.url = "127.0.0.1/"}},
        {"header with line break", {.url = "http://127.0.0.1:1/", .headers = {{"x", "a\r\nevil: 1"}}}},
        {"header name with colon", {.url = "http://127.0.0.1:1/", .headers = {{"a:b", "c"}}}},
        {"method with blank", {.method = "GET /x", .url = "http://127.0.0.1:1/"}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        testing::expectCase([&] { client.perform(entry.request); }, HttpErrorCase::invalidRequest);
    }
}

// A kept-alive HTTP/1.1 server on 127.0.0.1 that answers every request except the second, whose
// connection it closes once the request is read: the answer is lost after the request went out.
class LosesSecondAnswerServer {
public:
    LosesSecondAnswerServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LosesSecondAnswerServer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    int requests() const { return requests_; }

private:
    void serve() {
        for (;;) {
            const int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0) return;
            std::string pending;
            // Bytes read past one request stay in pending for the next call, so it lives as long
            // as the connection.
            while (readRequest(connection, pending)) {
                // The count covers all connections and equals 2 just once. Request 1 is answered,
                // request 2 ends its connection unanswered, and request 3 is answered again on a
                // new connection.
                if (++requests_ == 2) break;
                // Without "Connection: close" the client keeps the connection for its next
                // request, which is what puts the second request on a reused one.
                const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
                if (::write(connection, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) break;
            }
            ::close(connection);
        }
    }
    // Reads one request (head and Content-Length body) off the connection; false when it closed.
    static bool readRequest(int connection, std::string& pending) {
        char buffer[4096];
        auto more = [&] {
            const ssize_t count = ::read(connection, buffer, sizeof buffer);
            if (count > 0) pending.append(buffer, static_cast<size_t>(count));
            return count > 0;
        };
        // No read is needed when an earlier call already left a whole head in pending.
        while (pending.find("\r\n\r\n") == std::string::npos)
            if (!more()) return false;
        const size_t headEnd = pending.find("\r\n\r\n") + 4;
        size_t bodyLength = 0;
        const auto lengthAt = pending.find("Content-Length: ");
        if (lengthAt != std::string::npos && lengthAt < headEnd) bodyLength = std::stoul(pending.substr(lengthAt + 16));
        while (pending.size() < headEnd + bodyLength)
            if (!more()) return false;
        // Removes just the request that was read: a 120-byte head with a 7-byte body takes 127
        // bytes off the front.
        pending.erase(0, headEnd + bodyLength);
        return true;
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// A request with a body whose answer is lost on a kept-alive connection is not sent again on a
// fresh one: the first may have taken effect (a spent token, a write), so the caller hears that
// the answer was lost and decides for itself.
TEST(HttpClientTest, ARequestWithABodyIsSentOnceWhenItsAnswerIsLost) {
    for (const char* method : {"POST", "PUT"}) {
        SCOPED_TRACE(method);
        LosesSecondAnswerServer server;
        // Declared after the server so that it is destroyed first. That closes the kept-alive
        // connection, which gets serve() out of its blocking read and lets the server's destructor
        // join the thread.
        CurlHttpClient client;
        const HttpRequest request{.method = method, .url = server.url(), .body = R"({"n":1})"};
        EXPECT_EQ(client.perform(request).status, 200);
        testing::expectCase([&] { client.perform(request); }, HttpErrorCase::answerLost);
        // A resend by libcurl would have reached the server as a third request, so a count of 2
        // shows that the body went out once per call.
        EXPECT_EQ(server.requests(), 2) << "the lost request was sent again";
        EXPECT_EQ(client.perform(request).status, 200) << "the next request goes out on a fresh connection";
    }
}

TEST(HttpClientTest, NothingListeningIsATransportError) {
    // Bind and close a port so that nothing listens on it.
    int port = 0;
    {
        OneShotServer server(answerWith(200, ""));
        port = std::stoi(server.url("").substr(17));
        // Gives the one-shot server its single request, so its thread runs to the end before the
        // block closes the listener.
        CurlHttpClient().perform({.url = server.url("/")});
    }
    CurlHttpClient client;
    testing::expectCase([&] { client.perform({.url = "http://127.0.0.1:" + std::to_string(port) + "/"}); },
                        HttpErrorCase::transport);
}

}  // namespace
}  // namespace tovrelin::http
