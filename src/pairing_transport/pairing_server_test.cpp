#include "pairing_transport/pairing_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/base64.h"
#include "pairing_transport/pairing_error.h"
#include "pairing_transport/pairing_test_client.h"
#include "pairing_transport/pairing_tls.h"

namespace tovrelin::pairing_transport {
namespace {

using testing::RawTlsClient;
using Outcome = RawTlsClient::Outcome;
using namespace std::chrono_literals;

constexpr const char* kLoopback = "127.0.0.1";

Bytes lengthPrefix(std::uint32_t length) {
    return Bytes{std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8), std::uint8_t(length)};
}

// A server on loopback whose handler answers through `answer`, counting the requests it saw.
class PairingServerTest : public ::testing::Test {
protected:
    static const PairingIdentity& identity() {
        static const PairingIdentity made = PairingIdentity::make();
        return made;
    }

    void start(PairingServer::Options options = {}) {
        // The server draws its port from a range that the machine also hands out to outgoing
        // connections; beside a parallel test run the draw can land on a taken one. Draw again then.
        for (int attempt = 1;; ++attempt) {
            try {
                make(options);
                return;
            } catch (const PairingError&) {
                if (options.port || attempt == 5) throw;
            }
        }
    }

    void make(const PairingServer::Options& options) {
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

    RawTlsClient& connected(RawTlsClient& client) {
        EXPECT_TRUE(client.connect(kLoopback, server->port()));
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
    for (const Case& c : cases) {
        RawTlsClient client;
        connected(client);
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
    options.connectionLifetime = 300ms;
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
    std::vector<std::unique_ptr<RawTlsClient>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<RawTlsClient>());
        ASSERT_TRUE(idle.back()->connect(kLoopback, server->port()));
    }
    for (int i = 0; i < 500 && server->openConnections() < 4; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server->openConnections(), 4u);
    RawTlsClient fifth;
    ASSERT_TRUE(fifth.connect(kLoopback, server->port()));
    EXPECT_EQ(fifth.awaitRawClose(1000ms), Outcome::closed);
    EXPECT_EQ(server->openConnections(), 4u);
    // Each idle one is cut off by its own deadline.
    for (auto& client : idle) EXPECT_EQ(client->awaitRawClose(5000ms), Outcome::closed);
    EXPECT_EQ(server->openConnections(), 0u);
}

TEST_F(PairingServerTest, RateWindowCountsEveryArrival) {
    ManualClock clock;
    PairingServer::Options options;
    options.clock = &clock;
    accept = false;  // refused connections count too
    start(options);
    const auto arrive = [&] {
        RawTlsClient client;
        EXPECT_TRUE(client.connect(kLoopback, server->port()));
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
    EXPECT_TRUE(connected(current).send(PairingTLS::frame(toBytes("x"))));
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
    start();
    try {
        PairingTLS::exchangeDataValidated(toBytes("x"), kLoopback, server->port(), identity().certificateSHA256);
        FAIL();
    } catch (const PairingError& error) {
        EXPECT_EQ(error.errorCase(), PairingErrorCase::invalid) << "no reply frame";
    }
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_THROW(PairingTLS::exchangeDataValidated(toBytes("x"), kLoopback, server->port(),
                                                   identity().certificateSHA256, stopped.get_token()),
                 CancellationError);

    // Cancelled while waiting for a reply that never comes.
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
}  // namespace tovrelin::pairing_transport
