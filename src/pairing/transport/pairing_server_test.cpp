#include "pairing/transport/pairing_server.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/base64.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/testing/descriptors.h"
#include "base/testing/expect.h"
#include "pairing/transport/pairing_error.h"
#include "pairing/transport/testing/pairing_test_client.h"
#include "pairing/transport/pairing_tls.h"

namespace tovrelin::pairing::transport {
namespace {

using testing::RawTlsClient;
using Outcome = RawTlsClient::Outcome;
using namespace std::chrono_literals;

constexpr const char* kLoopback = "127.0.0.1";

Bytes lengthPrefix(std::uint32_t length) {
    return Bytes{std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8),
                 std::uint8_t(length)};
}

// A server on loopback whose handler answers through `answer`, counting the requests it saw.
class PairingServerTest : public ::testing::Test {
protected:
    static const PairingIdentity& identity() {
        static const PairingIdentity made = PairingIdentity::make();
        return made;
    }

    // The server draws its port at random and fails, by design, when that port is in use (this
    // suite's own connections keep many loopback ports busy): a drawn port is tried a few times.
    void start(PairingServer::Options options = {}) {
        for (int attempt = 1;; ++attempt) {
            try {
                startOnce(options);
                return;
            } catch (const PairingError& error) {
                if (options.port || attempt == 5 || error.errorCase() != PairingErrorCase::unavailable) throw;
            }
        }
    }

    void startOnce(const PairingServer::Options& options) {
        server = std::make_unique<PairingServer>(
            identity(), kLoopback,
            [this](const std::string& host) {
                std::lock_guard lock(mutex);
                peers.push_back(host);
                return accept.load();
            },
            [this](Bytes request, PairingServer::Reply reply) {
                std::lock_guard lock(mutex);
                requests.push_back(request);
                if (holdReplies) {
                    held.push_back(std::move(reply));
                } else {
                    reply(answer(request));
                }
            },
            options);
    }

    // Each source of its own (all of 127/8 is loopback), so that one client's failure, which
    // penalises its source, does not decide how the next one fares.
    RawTlsClient& connected(RawTlsClient& client, std::optional<std::string> source = std::nullopt) {
        EXPECT_TRUE(client.connect(kLoopback, server->port(), source));
        EXPECT_TRUE(client.handshake());
        return client;
    }

    std::size_t requestCount() {
        std::lock_guard lock(mutex);
        return requests.size();
    }

    std::function<std::optional<Bytes>(const Bytes&)> answer = [](const Bytes& request) {
        Bytes reply = toBytes("re:");
        append(reply, request);
        return reply;
    };
    std::atomic<bool> accept{true};
    bool holdReplies = false;
    std::mutex mutex;
    std::vector<std::string> peers;
    std::vector<Bytes> requests;
    std::vector<PairingServer::Reply> held;
    // Outlives the server: connections may still be closing on its queue after a test body ends.
    ManualClock clock_;
    std::unique_ptr<PairingServer> server;
};

TEST_F(PairingServerTest, AnswersOneFramedRequest) {
    start();
    EXPECT_GE(server->port(), 49152);
    RawTlsClient client;
    connected(client);
    Bytes request = PairingTLS::frame(toBytes("hello"));
    append(request, toBytes("ignored trailing bytes"));
    ASSERT_TRUE(client.send(request));
    EXPECT_EQ(client.readFrame(), toBytes("re:hello"));
    EXPECT_EQ(client.awaitClose(), Outcome::closed);
    EXPECT_EQ(requestCount(), 1u);
    std::lock_guard lock(mutex);
    EXPECT_EQ(peers, std::vector<std::string>{kLoopback});
}

TEST_F(PairingServerTest, GathersAFrameSentInPieces) {
    answer = [](const Bytes& request) { return request; };
    start();
    const Bytes body(PairingTLS::maximumMessage, 0x5A);
    const Bytes framed = PairingTLS::frame(body);
    RawTlsClient client;
    connected(client);
    // Every TLS record is a separate read on the server: split inside the prefix and the body.
    ASSERT_TRUE(client.send(ByteView(framed).subspan(0, 1)));
    ASSERT_TRUE(client.send(ByteView(framed).subspan(1, 2)));
    ASSERT_TRUE(client.send(ByteView(framed).subspan(3, 100)));
    ASSERT_TRUE(client.send(ByteView(framed).subspan(103)));
    EXPECT_EQ(client.readFrame(), body);
}

TEST_F(PairingServerTest, BadFramesCloseWithoutCallingTheHandler) {
    start();
    struct Case {
        const char* what;
        Bytes bytes;
    };
    Bytes truncated = lengthPrefix(100);
    append(truncated, Bytes(50, 1));
    const Case cases[] = {
        {"length 0", lengthPrefix(0)},
        {"length 8193", lengthPrefix(8193)},
        {"huge length", lengthPrefix(0xFFFFFFFF)},
        {"closed mid-prefix", Bytes{0x00, 0x00}},
        {"closed mid-body", truncated},
    };
    int next = 10;
    for (const Case& c : cases) {
        RawTlsClient client;
        connected(client, "127.0.0." + std::to_string(next++));
        ASSERT_TRUE(client.send(c.bytes));
        client.socket().shutdown(asio::ip::tcp::socket::shutdown_send);
        EXPECT_EQ(client.awaitClose(), Outcome::closed) << c.what;
    }
    EXPECT_EQ(requestCount(), 0u);
}

TEST_F(PairingServerTest, MissingOrUnframeableRepliesCloseUnanswered) {
    for (const std::optional<Bytes>& reply :
         {std::optional<Bytes>(), std::optional<Bytes>(Bytes()), std::optional<Bytes>(Bytes(8193, 1))}) {
        answer = [reply](const Bytes&) { return reply; };
        start();
        RawTlsClient client;
        connected(client);
        ASSERT_TRUE(client.send(PairingTLS::frame(toBytes("x"))));
        EXPECT_EQ(client.awaitClose(), Outcome::closed);
        server.reset();
    }
}

TEST_F(PairingServerTest, ConnectionLifetimeCutsOffLateReplies) {
    holdReplies = true;
    PairingServer::Options options;
    // Long enough for the handshake and the request on a loaded machine: the request must be in
    // before the lifetime ends for its reply to be late.
    options.connectionLifetime = 2s;
    start(options);
    RawTlsClient client;
    connected(client);
    ASSERT_TRUE(client.send(PairingTLS::frame(toBytes("x"))));
    EXPECT_EQ(client.awaitClose(), Outcome::closed);
    EXPECT_EQ(server->openConnections(), 0u);
    std::lock_guard lock(mutex);
    ASSERT_EQ(held.size(), 1u);
    held[0](toBytes("too late"));  // must do nothing
    held[0](toBytes("twice"));
}

TEST_F(PairingServerTest, RepliesFromAnotherThreadAreSent) {
    holdReplies = true;
    start();
    RawTlsClient client;
    connected(client);
    ASSERT_TRUE(client.send(PairingTLS::frame(toBytes("x"))));
    for (int i = 0; i < 500 && requestCount() == 0; ++i) std::this_thread::sleep_for(10ms);
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(held.size(), 1u);
        std::thread([reply = held[0]] { reply(toBytes("answer")); }).join();
    }
    EXPECT_EQ(client.readFrame(), toBytes("answer"));
}

TEST_F(PairingServerTest, FourOpenConnectionsAtMost) {
    PairingServer::Options options;
    options.connectionLifetime = 1500ms;
    start(options);
    // The device (127.0.0.1) exchanged once; three strangers and the device fill the four slots.
    RawTlsClient device;
    ASSERT_TRUE(connected(device).send(PairingTLS::frame(toBytes("x"))));
    EXPECT_EQ(device.readFrame(), toBytes("re:x"));
    std::vector<std::unique_ptr<RawTlsClient>> idle;
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.1"}) {
        idle.push_back(std::make_unique<RawTlsClient>());
        ASSERT_TRUE(idle.back()->connect(kLoopback, server->port(), source));
    }
    for (int i = 0; i < 500 && server->openConnections() < 4; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server->openConnections(), 4u);
    RawTlsClient fifth;
    ASSERT_TRUE(fifth.connect(kLoopback, server->port(), "127.0.0.1"));
    EXPECT_EQ(fifth.awaitRawClose(1000ms), Outcome::closed);
    EXPECT_EQ(server->openConnections(), 4u);
    // Each idle one is cut off by its own deadline.
    for (auto& client : idle) EXPECT_EQ(client->awaitRawClose(5000ms), Outcome::closed);
    EXPECT_EQ(server->openConnections(), 0u);
}

TEST_F(PairingServerTest, RateWindowCountsEveryArrival) {
    ManualClock& clock = clock_;
    PairingServer::Options options;
    options.clock = &clock;
    accept = false;  // refused connections count too
    start(options);
    // From many sources: each refusal also penalises its source, which is then not even counted.
    int next = 0;
    const auto arrive = [&] {
        RawTlsClient client;
        ++next;
        EXPECT_TRUE(client.connect(kLoopback, server->port(), "127.0.1." + std::to_string(next)));
        EXPECT_EQ(client.awaitRawClose(), Outcome::closed);
    };
    const auto considered = [&] {
        std::lock_guard lock(mutex);
        return peers.size();
    };
    for (int i = 0; i < 92; ++i) arrive();
    EXPECT_EQ(considered(), 90u);
    clock.advance(59.9);
    arrive();
    EXPECT_EQ(considered(), 90u);
    clock.advance(0.1);
    arrive();  // opens a new window and counts as its first
    EXPECT_EQ(considered(), 91u);
    accept = true;
    RawTlsClient client;
    connected(client);
    ASSERT_TRUE(client.send(PairingTLS::frame(toBytes("x"))));
    EXPECT_EQ(client.readFrame(), toBytes("re:x"));
}

TEST_F(PairingServerTest, SourceWithoutAnExchangeIsPenalisedAndLoggedOncePerPenalty) {
    ManualClock& clock = clock_;
    PairingServer::Options options;
    options.clock = &clock;
    start(options);
    LogCapture log;
    const auto considered = [&] {
        std::lock_guard lock(mutex);
        return peers.size();
    };
    const auto penaltyLines = [&] {
        int count = 0;
        for (const auto& entry : log.entries()) count += entry.message.find("source penalized") == 0 ? 1 : 0;
        return count;
    };
    // Garbage from .5: closed each time; its penalties accrue (2 + 4 + 8 s) and the fourth passes the
    // threshold: .5 is refused for all 30 s it accrued.
    for (int i = 0; i < 4; ++i) {
        RawTlsClient client;
        ASSERT_TRUE(connected(client, "127.0.0.5").send(lengthPrefix(0)));
        EXPECT_EQ(client.awaitClose(), Outcome::closed);
        ASSERT_TRUE(tovrelin::testing::eventually([&] { return server->openConnections() == 0; }, 5s));
        EXPECT_EQ(considered(), std::size_t(i + 1));
        EXPECT_EQ(penaltyLines(), i < 3 ? 0 : 1);
    }
    EXPECT_TRUE(log.contains("source penalized source=127.0.0.5 seconds=30"));
    // While penalised it is refused before anything else: not counted, not asked about, not logged.
    for (int i = 0; i < 5; ++i) {
        RawTlsClient again;
        ASSERT_TRUE(again.connect(kLoopback, server->port(), "127.0.0.5"));
        EXPECT_EQ(again.awaitRawClose(), Outcome::closed);
    }
    EXPECT_EQ(considered(), 4u);
    EXPECT_EQ(penaltyLines(), 1);
    // Another source is not affected; and .5 is heard again once its penalty ran out.
    RawTlsClient other;
    ASSERT_TRUE(connected(other, "127.0.0.6").send(PairingTLS::frame(toBytes("y"))));
    EXPECT_EQ(other.readFrame(), toBytes("re:y"));
    clock.advance(30);
    RawTlsClient back;
    ASSERT_TRUE(connected(back, "127.0.0.5").send(PairingTLS::frame(toBytes("z"))));
    EXPECT_EQ(back.readFrame(), toBytes("re:z"));
    EXPECT_EQ(penaltyLines(), 1);

    // .6 completed an exchange: a stranger behind the same address sending garbage again and again
    // accrues a second a time and does not shut the device out.
    for (int i = 0; i < 8; ++i) {
        RawTlsClient stranger;
        ASSERT_TRUE(connected(stranger, "127.0.0.6").send(lengthPrefix(0)));
        EXPECT_EQ(stranger.awaitClose(), Outcome::closed);
        ASSERT_TRUE(tovrelin::testing::eventually([&] { return server->openConnections() == 0; }, 5s));
    }
    RawTlsClient device;
    ASSERT_TRUE(connected(device, "127.0.0.6").send(PairingTLS::frame(toBytes("w"))));
    EXPECT_EQ(device.readFrame(), toBytes("re:w"));
    EXPECT_EQ(penaltyLines(), 1);
}

TEST_F(PairingServerTest, StrangersLeaveASlotForASourceThatCompletedAnExchange) {
    ManualClock& clock = clock_;  // still: nobody's connection grows stale here
    PairingServer::Options options;
    options.clock = &clock;
    start(options);
    RawTlsClient device;
    ASSERT_TRUE(connected(device).send(PairingTLS::frame(toBytes("join"))));
    EXPECT_EQ(device.readFrame(), toBytes("re:join"));

    // Two from one stranger at most; three strangers in all at most.
    std::vector<std::unique_ptr<RawTlsClient>> strangers;
    // Whether the stranger is turned away: a refusal is waited for as long as a busy machine may
    // take, one that is kept is seen open a moment later.
    const auto turnedAway = [&](const char* source, bool expected) {
        strangers.push_back(std::make_unique<RawTlsClient>());
        EXPECT_TRUE(strangers.back()->connect(kLoopback, server->port(), source));
        return strangers.back()->awaitRawClose(expected ? 10s : 500ms) == Outcome::closed;
    };
    EXPECT_FALSE(turnedAway("127.0.0.2", false));
    EXPECT_FALSE(turnedAway("127.0.0.2", false));
    EXPECT_TRUE(turnedAway("127.0.0.2", true));
    EXPECT_FALSE(turnedAway("127.0.0.3", false));
    EXPECT_TRUE(turnedAway("127.0.0.4", true));
    EXPECT_EQ(server->openConnections(), 3u);
    RawTlsClient poll;
    ASSERT_TRUE(connected(poll).send(PairingTLS::frame(toBytes("poll"))));
    EXPECT_EQ(poll.readFrame(), toBytes("re:poll"));
}

TEST_F(PairingServerTest, OutOfDescriptorsTheListenerRestsAndThenAcceptsAgain) {
    start();
    // Made before the descriptors run out; the kernel completes the connection in the backlog.
    fs::UniqueFd waiting(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(waiting);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(server->port());
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int connected = -1;
    const double cpu = tovrelin::testing::cpuSecondsOutOfDescriptors(
        [&] { connected = ::connect(waiting.get(), reinterpret_cast<sockaddr*>(&target), sizeof target); }, 1s);
    ASSERT_EQ(connected, 0);
    EXPECT_LT(cpu, 0.3) << "the accept loop spun on EMFILE";
    // Descriptors are back: the connection that waited is taken.
    EXPECT_TRUE(tovrelin::testing::eventually([&] { return server->openConnections() == 1; }, 10s));
}

TEST_F(PairingServerTest, SilentStrangerMakesWayWhenTheServerIsFull) {
    ManualClock& clock = clock_;
    PairingServer::Options options;
    options.clock = &clock;
    holdReplies = true;  // the speaking stranger keeps its slot while its answer is pending
    start(options);
    RawTlsClient silent;
    ASSERT_TRUE(silent.connect(kLoopback, server->port(), "127.0.0.2"));
    ASSERT_TRUE(tovrelin::testing::eventually([&] { return server->openConnections() == 1; }, 5s));
    clock.advance(0.1);
    RawTlsClient speaking;
    ASSERT_TRUE(connected(speaking, "127.0.0.3").send(PairingTLS::frame(toBytes("x"))));
    RawTlsClient late;
    ASSERT_TRUE(late.connect(kLoopback, server->port(), "127.0.0.4"));
    ASSERT_TRUE(
        tovrelin::testing::eventually([&] { return requestCount() == 1 && server->openConnections() == 3; }, 5s));

    // Not yet stale: a fourth stranger is refused.
    clock.advance(1.85);
    RawTlsClient early;
    ASSERT_TRUE(early.connect(kLoopback, server->port(), "127.0.0.5"));
    EXPECT_EQ(early.awaitRawClose(10s), Outcome::closed);
    // Stale: the oldest silent one goes (penalised), the newcomer is served; the one whose request
    // is being answered stays.
    clock.advance(0.05);
    RawTlsClient newcomer;
    ASSERT_TRUE(connected(newcomer, "127.0.0.6").send(PairingTLS::frame(toBytes("y"))));
    EXPECT_EQ(silent.awaitRawClose(10s), Outcome::closed);
    EXPECT_TRUE(tovrelin::testing::eventually([&] { return requestCount() == 2; }, 5s));
    EXPECT_EQ(server->openConnections(), 3u);
    EXPECT_NE(late.awaitRawClose(200ms), Outcome::closed);
}

TEST_F(PairingServerTest, RefusedPeersNeverReachTls) {
    accept = false;
    start();
    RawTlsClient client;
    ASSERT_TRUE(client.connect(kLoopback, server->port()));
    EXPECT_FALSE(client.handshake());
    EXPECT_EQ(server->openConnections(), 0u);
}

TEST_F(PairingServerTest, OnlyTls13) {
    start();
    RawTlsClient old(TLS1_2_VERSION);
    ASSERT_TRUE(old.connect(kLoopback, server->port()));
    EXPECT_FALSE(old.handshake());
    RawTlsClient current;
    EXPECT_TRUE(connected(current, "127.0.0.2").send(PairingTLS::frame(toBytes("x"))));
    EXPECT_EQ(current.readFrame(), toBytes("re:x"));
}

TEST_F(PairingServerTest, StopClosesEverything) {
    holdReplies = true;
    start();
    RawTlsClient a;
    RawTlsClient b;
    connected(a);
    connected(b);
    ASSERT_TRUE(a.send(PairingTLS::frame(toBytes("x"))));
    for (int i = 0; i < 500 && requestCount() == 0; ++i) std::this_thread::sleep_for(10ms);
    server->stop();
    EXPECT_EQ(server->openConnections(), 0u);
    EXPECT_EQ(a.awaitClose(), Outcome::closed);
    EXPECT_EQ(b.awaitClose(), Outcome::closed);
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(held.size(), 1u);
        held[0](toBytes("late"));
    }
    RawTlsClient after;
    EXPECT_FALSE(after.connect(kLoopback, server->port()) && after.handshake());
    // The reply callback may outlive the server.
    server.reset();
    std::lock_guard lock(mutex);
    held[0](toBytes("later"));
}

TEST_F(PairingServerTest, OccupiedPortFailsWithoutRetry) {
    asio::io_context io;
    asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::make_address(kLoopback), 0));
    PairingServer::Options options;
    options.port = taken.local_endpoint().port();
    const auto before = std::chrono::steady_clock::now();
    try {
        start(options);
        FAIL() << "started on a taken port";
    } catch (const PairingError& error) {
        EXPECT_EQ(error.errorCase(), PairingErrorCase::unavailable);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before, 4500ms);
    EXPECT_THROW(PairingServer(identity(), "192.0.2.1", nullptr, nullptr), PairingError);  // not an address here
    EXPECT_THROW(PairingServer(identity(), "localhost", nullptr, nullptr), PairingError);
}

// The device side against a real server on loopback (loopback is not a private LAN address, so the
// checked entry point refuses it; the unchecked one runs the same exchange).
TEST_F(PairingServerTest, DeviceExchangePinsTheCertificate) {
    start();
    const Bytes reply =
        PairingTLS::exchangeDataValidated(toBytes("join"), kLoopback, server->port(), identity().certificateSHA256);
    EXPECT_EQ(reply, toBytes("re:join"));

    const std::string otherPin = base64Encode(crypto::sha256(toBytes("another certificate")));
    try {
        PairingTLS::exchangeDataValidated(toBytes("join"), kLoopback, server->port(), otherPin);
        FAIL() << "accepted a certificate that does not match the pin";
    } catch (const PairingError& error) {
        EXPECT_EQ(error.errorCase(), PairingErrorCase::unavailable);
    }
    EXPECT_EQ(requestCount(), 1u) << "nothing is sent to an unpinned server";
}

TEST_F(PairingServerTest, DeviceExchangeOutcomes) {
    answer = [](const Bytes&) { return std::nullopt; };
    ManualClock& clock = clock_;
    PairingServer::Options options;
    options.clock = &clock;
    start(options);
    try {
        PairingTLS::exchangeDataValidated(toBytes("x"), kLoopback, server->port(), identity().certificateSHA256);
        FAIL();
    } catch (const PairingError& error) {
        EXPECT_EQ(error.errorCase(), PairingErrorCase::invalid) << "no reply frame";
    }
    clock.advance(2);  // the unanswered exchange penalised this source for 2 s
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_THROW(PairingTLS::exchangeDataValidated(toBytes("x"), kLoopback, server->port(),
                                                   identity().certificateSHA256, stopped.get_token()),
                 CancellationError);

    // Cancelled while waiting for a reply that never comes.
    // A cancelled attempt that got as far as connecting ends unanswered too, a second strike: let it
    // land (if it comes at all) before the clock moves past it.
    tovrelin::testing::eventually(
        [&] {
            std::lock_guard lock(mutex);
            return peers.size() == 2;
        },
        1s);
    ASSERT_TRUE(tovrelin::testing::eventually([&] { return server->openConnections() == 0; }, 5s));
    clock.advance(4);
    holdReplies = true;
    std::stop_source source;
    std::thread canceller([&] {
        for (int i = 0; i < 500 && requestCount() < 2; ++i) std::this_thread::sleep_for(10ms);
        source.request_stop();
    });
    EXPECT_THROW(PairingTLS::exchangeDataValidated(toBytes("y"), kLoopback, server->port(),
                                                   identity().certificateSHA256, source.get_token()),
                 CancellationError);
    canceller.join();
}

TEST(PairingTLSTest, DeviceArgumentsAreCheckedBeforeConnecting) {
    const std::string pin = base64Encode(Bytes(32, 3));
    std::string nonCanonical = pin;
    nonCanonical[42] = 'B';
    struct Case {
        std::string host;
        std::uint16_t port;
        std::string pin;
        Bytes request;
    };
    const Case cases[] = {
        {"172.32.0.1", 50000, pin, toBytes("x")},
        {"8.8.8.8", 50000, pin, toBytes("x")},
        {"192.168.1.01", 50000, pin, toBytes("x")},
        {"192.168.1.2", 1023, pin, toBytes("x")},
        {"192.168.1.2", 50000, base64Encode(Bytes(31, 3)), toBytes("x")},
        {"192.168.1.2", 50000, nonCanonical, toBytes("x")},
        {"192.168.1.2", 50000, pin, Bytes()},
        {"192.168.1.2", 50000, pin, Bytes(8193, 1)},
    };
    for (const Case& c : cases) {
        try {
            PairingTLS::exchangeData(c.request, c.host, c.port, c.pin);
            ADD_FAILURE() << c.host;
        } catch (const PairingError& error) {
            EXPECT_EQ(error.errorCase(), PairingErrorCase::invalid) << c.host << " " << c.port;
        }
    }
}

TEST(PairingTLSTest, FrameAndReader) {
    EXPECT_THROW(PairingTLS::frame(Bytes()), PairingError);
    EXPECT_THROW(PairingTLS::frame(Bytes(8193, 0)), PairingError);
    const Bytes framed = PairingTLS::frame(Bytes(8192, 7));
    EXPECT_EQ(Bytes(framed.begin(), framed.begin() + 4), (Bytes{0x00, 0x00, 0x20, 0x00}));

    PairingTLS::FrameReader reader;
    EXPECT_EQ(reader.wanted(), 4u);
    reader.feed(ByteView(framed).subspan(0, 3));
    EXPECT_EQ(reader.wanted(), 1u);
    reader.feed(ByteView(framed).subspan(3, 1));
    EXPECT_EQ(reader.wanted(), 8192u);
    EXPECT_EQ(reader.feed(ByteView(framed).subspan(4)), PairingTLS::FrameReader::State::complete);
    EXPECT_EQ(reader.body(), Bytes(8192, 7));
    EXPECT_EQ(reader.wanted(), 0u);

    PairingTLS::FrameReader tooLong;
    EXPECT_EQ(tooLong.feed(lengthPrefix(8193)), PairingTLS::FrameReader::State::failed);
    EXPECT_EQ(tooLong.wanted(), 0u) << "no body byte is asked for";
    PairingTLS::FrameReader empty;
    EXPECT_EQ(empty.feed(lengthPrefix(0)), PairingTLS::FrameReader::State::failed);
    PairingTLS::FrameReader overfed;
    EXPECT_EQ(overfed.feed(Bytes(5, 0)), PairingTLS::FrameReader::State::failed);
    PairingTLS::FrameReader cut;
    cut.feed(lengthPrefix(3));
    cut.fail();
    EXPECT_EQ(cut.state(), PairingTLS::FrameReader::State::failed);
}

}  // namespace
}  // namespace tovrelin::pairing::transport
