#include "platform/quic/quic.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio.hpp>

#include "base/crypto.h"
#include "base/testing/openssl_cli.h"

namespace tovrelin::quic {
namespace {

using testing::TempDir;

// A self-signed identity made by the real openssl, as the punch listener's is.
TlsIdentity makeIdentity() {
    TempDir work;
    const auto key = (work / "key.pem").string();
    const auto cert = (work / "cert.pem").string();
    const auto bundle = (work / "id.p12").string();
    EXPECT_EQ(testing::runCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                   "/CN=test", "-keyout", key, "-out", cert})
                  .exitCode,
              0);
    EXPECT_EQ(testing::runCommand({"openssl", "pkcs12", "-export", "-inkey", key, "-in", cert, "-out", bundle,
                                   "-passout", "pass:secret"})
                  .exitCode,
              0);
    return TlsIdentity::fromPKCS12(testing::readFile(bundle), "secret");
}

fs::UniqueFd loopbackUdp(const char* address = "127.0.0.1") {
    fs::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &local.sin_addr);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local);
    return fd;
}

std::uint16_t portOf(int fd) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

// One datagram within a second, or nothing.
std::optional<Bytes> receiveDatagram(int fd) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 1000) != 1) return std::nullopt;
    Bytes data(65536);
    const ssize_t size = ::recv(fd, data.data(), data.size(), 0);
    if (size < 0) return std::nullopt;
    data.resize(std::size_t(size));
    return data;
}

// Reads the stream on until it fails, appending what comes to `received`.
void collect(QuicStream& stream, Bytes& received) {
    stream.receive(1, 65536, [&stream, &received](Bytes data, bool, std::optional<std::string> error) {
        received.insert(received.end(), data.begin(), data.end());
        if (!error) collect(stream, received);
    });
}

void sendDatagram(int fd, const Bytes& data, std::uint16_t port) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
}

// A relay between a client and the listener that drops chosen datagrams, as a lossy path would.
class LossyRelay {
public:
    LossyRelay(asio::io_context& loop, std::uint16_t serverPort)
        : socket_(loop, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)),
          server_(asio::ip::address_v4::loopback(), serverPort) {
        read();
    }
    // A datagram already read when the relay goes sits in the loop's queue with no error, so
    // its handler must learn from elsewhere that the relay is gone.
    ~LossyRelay() { *alive_ = false; }
    std::uint16_t port() const { return socket_.local_endpoint().port(); }
    // Of every `period` datagrams either way, the last `burst` are lost, from now on (0: none).
    std::size_t period = 0;
    std::size_t burst = 1;
    // Every datagram from the listener is lost while set.
    bool blackout = false;
    // The next datagram from the listener is lost.
    bool dropNextFromServer = false;
    std::size_t dropped = 0;

private:
    void read() {
        socket_.async_receive_from(
            asio::buffer(buffer_), from_, [this, alive = alive_](const asio::error_code& error, std::size_t size) {
                if (error || !*alive) return;
                const bool fromServer = from_ == server_;
                if (!fromServer) client_ = from_;
                ++count_;
                const std::size_t place = period > 0 ? count_ % period : 0;
                bool drop = period > 0 && (place == 0 || place + burst > period);
                drop = drop || (fromServer && blackout);
                if (fromServer && dropNextFromServer) {
                    dropNextFromServer = false;
                    drop = true;
                }
                if (drop) {
                    ++dropped;
                } else if (fromServer || client_) {
                    asio::error_code ignored;
                    socket_.send_to(asio::buffer(buffer_.data(), size), fromServer ? *client_ : server_, 0, ignored);
                }
                read();
            });
    }

    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint server_;
    asio::ip::udp::endpoint from_;
    std::optional<asio::ip::udp::endpoint> client_;
    std::array<std::uint8_t, 65536> buffer_{};
    std::size_t count_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class QuicTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { identity = new TlsIdentity(makeIdentity()); }
    static void TearDownTestSuite() { delete identity; }

    QuicOptions serverOptions() const {
        QuicOptions options;
        options.alpn = "tovrelin-test-1";
        options.identity = *identity;
        return options;
    }
    QuicOptions clientOptions(std::optional<Bytes> pin = std::nullopt) const {
        QuicOptions options;
        options.alpn = "tovrelin-test-1";
        options.pinnedCertificateSHA256 = pin ? *pin : crypto::sha256(identity->certificateDER());
        return options;
    }
    // A client from `address`; one that expects no answer gives up after a second.
    std::unique_ptr<QuicClient> connect(const QuicListener& listener, std::optional<std::optional<std::string>>& result,
                                        const char* address = "127.0.0.1", bool answered = true) {
        QuicOptions options = clientOptions();
        if (!answered) options.idleTimeout = std::chrono::milliseconds(1000);
        auto client = std::make_unique<QuicClient>(loop, loopbackUdp(address), "127.0.0.1", listener.port(), options);
        client->connect([&result](std::optional<std::string> error) { result = error; });
        return client;
    }
    // The limit only ends a hang; a loaded machine may need much of it for a lossy download.
    bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            loop.restart();
            loop.run_for(std::chrono::milliseconds(20));
        }
        return done();
    }

    // A listener that keeps the stream it is given, and a client connected to it with a stream open.
    struct Pair {
        std::unique_ptr<QuicListener> listener;
        std::shared_ptr<QuicStream> accepted;
        std::unique_ptr<LossyRelay> relay;  // between the two, when asked for
        std::unique_ptr<QuicClient> client;
        std::shared_ptr<QuicStream> stream;
    };
    // False when the handshake did not complete.
    bool connectPair(Pair& pair, bool throughRelay = false) {
        pair.listener = std::make_unique<QuicListener>(loop, 0, serverOptions());
        pair.listener->setStreamHandler([&pair](std::shared_ptr<QuicStream> stream) { pair.accepted = stream; });
        pair.listener->start();
        std::uint16_t port = pair.listener->port();
        if (throughRelay) {
            pair.relay = std::make_unique<LossyRelay>(loop, port);
            port = pair.relay->port();
        }
        pair.client = std::make_unique<QuicClient>(loop, loopbackUdp(), "127.0.0.1", port, clientOptions());
        std::optional<std::optional<std::string>> connected;
        pair.client->connect([&](std::optional<std::string> error) { connected = error; });
        if (!runUntil([&] { return connected.has_value(); }) || *connected) return false;
        pair.stream = pair.client->openStream();
        return pair.stream != nullptr;
    }

    static TlsIdentity* identity;
    asio::io_context loop;
};
TlsIdentity* QuicTest::identity = nullptr;

TEST_F(QuicTest, StreamCarriesBytesBothWaysWithThePeerAddress) {
    QuicListener listener(loop, 0, serverOptions());
    std::shared_ptr<QuicStream> accepted;
    listener.setStreamHandler([&](std::shared_ptr<QuicStream> stream) { accepted = stream; });
    listener.start();
    auto socket = loopbackUdp();
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length);
    QuicClient client(loop, std::move(socket), "127.0.0.1", listener.port(), clientOptions());
    std::optional<std::optional<std::string>> connected;
    client.connect([&](std::optional<std::string> error) { connected = error; });
    ASSERT_TRUE(runUntil([&] { return connected.has_value(); }));
    ASSERT_FALSE(*connected) << **connected;

    auto stream = client.openStream();
    ASSERT_TRUE(stream);
    const Bytes big(3 << 20, 0x61);  // more than one stream window
    bool sent = false;
    stream->send(big, [&](std::optional<std::string> error) { sent = !error; });
    ASSERT_TRUE(runUntil([&] { return accepted != nullptr; }));
    EXPECT_EQ(accepted->remoteHost(), "127.0.0.1");
    EXPECT_EQ(accepted->remotePort(), ntohs(local.sin_port));

    Bytes received;
    collect(*accepted, received);
    ASSERT_TRUE(runUntil([&] { return received.size() == big.size(); }));
    EXPECT_TRUE(sent);
    EXPECT_EQ(received, big);

    Bytes answer;
    accepted->send(toBytes("pong"), nullptr);
    stream->receive(1, 100, [&](Bytes data, bool, std::optional<std::string>) { answer = data; });
    ASSERT_TRUE(runUntil([&] { return !answer.empty(); }));
    EXPECT_EQ(toString(answer), "pong");
}

TEST_F(QuicTest, UnreadStreamWithholdsCreditFromTheSender) {
    Pair pair;
    ASSERT_TRUE(connectPair(pair));
    auto& stream = pair.stream;
    auto& accepted = pair.accepted;
    int completed = 0;
    for (int i = 0; i < 64; ++i) {
        stream->send(Bytes(65536, 1), [&](std::optional<std::string> error) { completed += error ? 0 : 1; });
    }
    ASSERT_TRUE(runUntil([&] { return accepted != nullptr; }));
    loop.restart();
    loop.run_for(std::chrono::milliseconds(300));
    // Nobody reads: the sender takes at most one stream window (2 MiB) plus its own send buffer
    // (1 MiB) before it holds back completions.
    EXPECT_LE(completed, 49);
    EXPECT_GT(completed, 0);
    std::size_t read = 0;
    std::function<void()> drain = [&] {
        accepted->receive(1, 1 << 20, [&](Bytes data, bool, std::optional<std::string> error) {
            read += data.size();
            if (!error) drain();
        });
    };
    drain();
    ASSERT_TRUE(runUntil([&] { return completed == 64 && read == 64u * 65536; }));
}

// A reader that starts late finds a full window waiting: it takes less than all of it (the rest
// stays in order for the next read), most of it, or all of it at once.
TEST_F(QuicTest, ReadsOfAnySizeGetEveryByteInOrder) {
    Bytes pattern(5 << 20);
    for (std::size_t index = 0; index < pattern.size(); ++index) pattern[index] = std::uint8_t(index * 31 % 251);
    for (const std::size_t maximum : {std::size_t(65536), std::size_t(3) << 19, std::size_t(4) << 20}) {
        SCOPED_TRACE(maximum);
        Pair pair;
        ASSERT_TRUE(connectPair(pair));
        auto& stream = pair.stream;
        auto& accepted = pair.accepted;
        for (std::size_t offset = 0; offset < pattern.size(); offset += 100000) {
            const auto end = pattern.begin() + std::ptrdiff_t(std::min(pattern.size(), offset + 100000));
            stream->send(Bytes(pattern.begin() + std::ptrdiff_t(offset), end), nullptr);
        }
        ASSERT_TRUE(runUntil([&] { return accepted != nullptr; }));
        loop.restart();
        loop.run_for(std::chrono::milliseconds(300));
        Bytes received;
        std::size_t largest = 0;
        std::function<void()> read = [&] {
            accepted->receive(1, maximum, [&](Bytes data, bool, std::optional<std::string> error) {
                largest = std::max(largest, data.size());
                received.insert(received.end(), data.begin(), data.end());
                if (!error) read();
            });
        };
        read();
        ASSERT_TRUE(runUntil([&] { return received.size() == pattern.size(); }));
        EXPECT_TRUE(received == pattern);
        EXPECT_LE(largest, maximum);
    }
}

TEST_F(QuicTest, WrongPinOrAlpnFailsTheHandshake) {
    QuicListener listener(loop, 0, serverOptions());
    listener.start();
    {
        QuicClient client(loop, loopbackUdp(), "127.0.0.1", listener.port(), clientOptions(Bytes(32, 0)));
        std::optional<std::optional<std::string>> connected;
        client.connect([&](std::optional<std::string> error) { connected = error; });
        ASSERT_TRUE(runUntil([&] { return connected.has_value(); }));
        EXPECT_TRUE(*connected);
        EXPECT_FALSE(client.openStream());
    }
    {
        QuicOptions other = clientOptions();
        other.alpn = "something-else";
        QuicClient client(loop, loopbackUdp(), "127.0.0.1", listener.port(), other);
        std::optional<std::optional<std::string>> connected;
        client.connect([&](std::optional<std::string> error) { connected = error; });
        ASSERT_TRUE(runUntil([&] { return connected.has_value(); }));
        EXPECT_TRUE(*connected);
    }
}

TEST_F(QuicTest, StrangersAndConnectionsPastTheCapAreNotAnswered) {
    QuicOptions options = serverOptions();
    options.onlyPeerHost = "127.0.0.1";
    options.maximumConnections = 2;
    QuicListener listener(loop, 0, options);
    listener.start();

    std::optional<std::optional<std::string>> stranger;
    auto strangerClient = connect(listener, stranger, "127.0.0.2", false);
    std::vector<std::optional<std::optional<std::string>>> peers(3);
    std::vector<std::unique_ptr<QuicClient>> clients;
    for (int i = 0; i < 2; ++i) clients.push_back(connect(listener, peers[i]));
    ASSERT_TRUE(runUntil([&] { return peers[0] && peers[1]; }));
    EXPECT_FALSE(*peers[0]);
    EXPECT_FALSE(*peers[1]);
    clients.push_back(connect(listener, peers[2], "127.0.0.1", false));
    ASSERT_TRUE(runUntil([&] { return stranger && peers[2]; }));
    EXPECT_TRUE(*stranger) << "the stranger's handshake is never answered";
    EXPECT_TRUE(*peers[2]) << "a third connection is past the cap";
    EXPECT_EQ(listener.connectionCount(), 2u);

    // A slot given back is taken again.
    clients[0]->close();
    ASSERT_TRUE(runUntil([&] { return listener.connectionCount() == 1; }));
    std::optional<std::optional<std::string>> again;
    auto next = connect(listener, again);
    ASSERT_TRUE(runUntil([&] { return again.has_value(); }));
    EXPECT_FALSE(*again);
}

// A stranger behind the phone's address, on ports of its own, cannot take the slot kept for the
// port the phone proved.
TEST_F(QuicTest, OtherPortsOfThePeersAddressLeaveASlotForItsValidatedPort) {
    auto phoneSocket = loopbackUdp();
    QuicOptions options = serverOptions();
    options.onlyPeerHost = "127.0.0.1";
    options.maximumConnections = 2;
    options.validatedPeerPort = portOf(phoneSocket.get());
    QuicListener listener(loop, 0, options);
    listener.start();

    std::vector<std::optional<std::optional<std::string>>> others(2);
    std::vector<std::unique_ptr<QuicClient>> clients;
    clients.push_back(connect(listener, others[0]));
    ASSERT_TRUE(runUntil([&] { return others[0].has_value(); }));
    EXPECT_FALSE(*others[0]) << "another port of the address is served while a slot is left for the phone";
    clients.push_back(connect(listener, others[1], "127.0.0.1", false));
    loop.restart();
    loop.run_for(std::chrono::milliseconds(300));  // its handshake would be long done

    std::optional<std::optional<std::string>> phone;
    QuicClient phoneClient(loop, std::move(phoneSocket), "127.0.0.1", listener.port(), clientOptions());
    phoneClient.connect([&](std::optional<std::string> error) { phone = error; });
    ASSERT_TRUE(runUntil([&] { return phone && others[1]; }));
    EXPECT_FALSE(*phone) << "the phone's own port is answered";
    EXPECT_TRUE(*others[1]) << "the kept slot was given to another port";
    EXPECT_EQ(listener.connectionCount(), 2u);
}

TEST_F(QuicTest, AFirstInitialGetsARetryAndNoConnection) {
    QuicListener listener(loop, 0, serverOptions());
    listener.start();
    // The client's first Initial is caught on its way and sent to the listener from another port,
    // as a source that never reads the answer would.
    auto relay = loopbackUdp();
    auto sender = loopbackUdp();
    QuicOptions options = clientOptions();
    QuicClient client(loop, loopbackUdp(), "127.0.0.1", portOf(relay.get()), options);
    client.connect([](std::optional<std::string>) {});
    loop.restart();
    loop.poll();
    const auto initial = receiveDatagram(relay.get());
    ASSERT_TRUE(initial);
    sendDatagram(sender.get(), *initial, listener.port());
    loop.restart();
    loop.run_for(std::chrono::milliseconds(100));
    const auto answer = receiveDatagram(sender.get());
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->empty());
    EXPECT_EQ((*answer)[0] & 0xf0, 0xf0) << "a long-header Retry packet";
    EXPECT_EQ(listener.connectionCount(), 0u);
}

// A listener that takes over a bound socket (the punch spray's) reads what was queued on it before
// it existed: a phone's first Initial that came right after the spray is answered, not lost until
// the phone sends it again a second later. Stray datagrams before it are ignored.
TEST_F(QuicTest, AListenerOnATakenSocketAnswersWhatWasQueuedBeforeIt) {
    auto taken = loopbackUdp("0.0.0.0");
    const auto port = portOf(taken.get());
    auto relay = loopbackUdp();
    auto sender = loopbackUdp();
    QuicClient client(loop, loopbackUdp(), "127.0.0.1", portOf(relay.get()), clientOptions());
    client.connect([](std::optional<std::string>) {});
    loop.restart();
    loop.poll();
    const auto initial = receiveDatagram(relay.get());
    ASSERT_TRUE(initial);
    sendDatagram(sender.get(), toBytes("TVP1 a leftover punch packet"), port);
    sendDatagram(sender.get(), *initial, port);

    QuicListener listener(loop, std::move(taken), serverOptions());
    EXPECT_EQ(listener.port(), port);
    listener.start();
    loop.restart();
    loop.run_for(std::chrono::milliseconds(100));
    const auto answer = receiveDatagram(sender.get());
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->empty());
    EXPECT_EQ((*answer)[0] & 0xf0, 0xf0) << "a long-header Retry packet";

    EXPECT_THROW(QuicListener(loop, fs::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), serverOptions()),
                 QuicError)
        << "a socket that is not bound";
}

TEST_F(QuicTest, ClosingTheConnectionFromAStreamEndsThePeersConnection) {
    QuicListener listener(loop, 0, serverOptions());
    std::shared_ptr<QuicStream> accepted;
    listener.setStreamHandler([&](std::shared_ptr<QuicStream> stream) { accepted = stream; });
    listener.start();
    std::optional<std::optional<std::string>> connected;
    auto client = connect(listener, connected);
    ASSERT_TRUE(runUntil([&] { return connected.has_value(); }));
    auto stream = client->openStream();
    ASSERT_TRUE(stream);
    stream->send(toBytes("hello"), nullptr);
    ASSERT_TRUE(runUntil([&] { return accepted != nullptr; }));
    std::optional<std::string> ended;
    stream->receive(1, 100, [&](Bytes, bool, std::optional<std::string> error) { ended = error.value_or("ended"); });
    accepted->closeConnection();
    ASSERT_TRUE(runUntil([&] { return ended.has_value() && listener.connectionCount() == 0; }));
    EXPECT_FALSE(client->openStream());
}

// Lost packets are found and sent again by the connection's own timers: a transfer with one
// datagram in ten lost arrives whole, and a lone answer whose only packet is lost (no later
// packet reveals the loss) still arrives.
TEST_F(QuicTest, LostPacketsAreSentAgain) {
    Pair pair;
    ASSERT_TRUE(connectPair(pair, true));
    LossyRelay& relay = *pair.relay;
    std::shared_ptr<QuicStream>& accepted = pair.accepted;
    auto stream = pair.stream;

    relay.period = 10;
    Bytes big(1 << 20);
    for (std::size_t at = 0; at < big.size(); ++at) big[at] = static_cast<std::uint8_t>(at * 7 + at / 1000);
    stream->send(big, nullptr);
    ASSERT_TRUE(runUntil([&] { return accepted != nullptr; }));
    Bytes received;
    collect(*accepted, received);
    ASSERT_TRUE(runUntil([&] { return received.size() == big.size(); })) << received.size();
    EXPECT_TRUE(received == big);
    EXPECT_GT(relay.dropped, 0u);

    relay.period = 0;
    // Whatever acknowledgements were still due go first, so the next datagram from the listener
    // is the answer's.
    loop.restart();
    loop.run_for(std::chrono::milliseconds(300));
    relay.dropNextFromServer = true;
    const std::size_t droppedBefore = relay.dropped;
    Bytes answer;
    accepted->send(toBytes("pong"), nullptr);
    stream->receive(1, 100, [&](Bytes data, bool, std::optional<std::string>) { answer = data; });
    ASSERT_TRUE(runUntil([&] { return !answer.empty(); }));
    EXPECT_EQ(toString(answer), "pong");
    EXPECT_EQ(relay.dropped, droppedBefore + 1);
}

// A download through paths that lose datagrams in different ways arrives whole: single losses
// found by later acknowledgements, bursts and lost tails that only the loss timer finds, and a
// blackout long enough for probe timeouts. The congestion controller's handling of each kind of
// loss is on this path.
TEST_F(QuicTest, DownloadsSurviveLossOfEveryShape) {
    struct Case {
        const char* name;
        std::size_t period;
        std::size_t burst;
        bool blackout;
    };
    const Case cases[] = {
        {"one in ten", 10, 1, false},
        {"one in fifty", 50, 1, false},
        {"bursts of four in forty", 40, 4, false},
        {"bursts of ten in three hundred", 300, 10, false},
        {"a blackout", 0, 1, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Pair pair;
        ASSERT_TRUE(connectPair(pair, true));
        LossyRelay& relay = *pair.relay;
        pair.stream->send(toBytes("go"), nullptr);
        ASSERT_TRUE(runUntil([&] { return pair.accepted != nullptr; }));

        relay.period = test.period;
        relay.burst = test.burst;
        Bytes big(3 << 20);
        for (std::size_t at = 0; at < big.size(); ++at) big[at] = static_cast<std::uint8_t>(at * 13 + at / 777);
        pair.accepted->send(big, nullptr);
        Bytes received;
        collect(*pair.stream, received);
        if (test.blackout) {
            // Once the download is under way, nothing from the listener gets through for a while.
            ASSERT_TRUE(runUntil([&] { return received.size() > (256u << 10); }));
            relay.blackout = true;
            loop.restart();
            loop.run_for(std::chrono::milliseconds(400));
            relay.blackout = false;
        }
        ASSERT_TRUE(runUntil([&] { return received.size() == big.size(); }, std::chrono::seconds(60)))
            << received.size();
        EXPECT_TRUE(received == big);
        EXPECT_GT(relay.dropped, 0u);
    }
}

// A paced send due within microseconds goes to the next turn of the loop, but never twice in a
// row; every other deadline keeps its timer, and only paced data may have one under the granule.
TEST(QuicTimerWake, NearPacedSendsTakeTheLoopOnceAndEverythingElseTheTimer) {
    constexpr std::uint64_t us = 1000;
    constexpr std::uint64_t now = 5'000'000 * us;
    struct Case {
        const char* name;
        std::uint64_t expiry;
        bool dataWaits;
        bool loopTried;
        TimerWake expected;
    };
    const Case cases[] = {
        {"paced send in 5 us", now + 5 * us, true, false, {true, 0}},
        {"paced send in 19 us", now + 19 * us, true, false, {true, 0}},
        {"paced send in 5 us, the loop already tried", now + 5 * us, true, true, {false, now + 5 * us}},
        {"paced send in 20 us", now + 20 * us, true, false, {false, now + 20 * us}},
        {"paced send in 300 us", now + 300 * us, true, false, {false, now + 300 * us}},
        {"paced data, deadline passed", now - 3 * us, true, false, {false, now + 1000 * us}},
        {"nothing waits, deadline in 5 us", now + 5 * us, false, false, {false, now + 1000 * us}},
        {"nothing waits, deadline passed", now - 3 * us, false, false, {false, now + 1000 * us}},
        {"nothing waits, deadline in 30 ms", now + 30'000 * us, false, false, {false, now + 30'000 * us}},
    };
    for (const auto& c : cases) {
        const TimerWake wake = timerWake(c.expiry, now, c.dataWaits, c.loopTried);
        EXPECT_EQ(wake.onLoop, c.expected.onLoop) << c.name;
        EXPECT_EQ(wake.at, c.expected.at) << c.name;
    }
}

}  // namespace
}  // namespace tovrelin::quic
