#include "platform/quic/quic.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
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

fs::UniqueFd loopbackUdp() {
    fs::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local);
    return fd;
}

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
    bool runUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            loop.restart();
            loop.run_for(std::chrono::milliseconds(20));
        }
        return done();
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
    std::function<void()> read = [&] {
        accepted->receive(1, 65536, [&](Bytes data, bool, std::optional<std::string> error) {
            received.insert(received.end(), data.begin(), data.end());
            if (!error) read();
        });
    };
    read();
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
    QuicListener listener(loop, 0, serverOptions());
    std::shared_ptr<QuicStream> accepted;
    listener.setStreamHandler([&](std::shared_ptr<QuicStream> stream) { accepted = stream; });
    listener.start();
    QuicClient client(loop, loopbackUdp(), "127.0.0.1", listener.port(), clientOptions());
    std::optional<std::optional<std::string>> connected;
    client.connect([&](std::optional<std::string> error) { connected = error; });
    ASSERT_TRUE(runUntil([&] { return connected.has_value(); }));
    auto stream = client.openStream();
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

}  // namespace
}  // namespace tovrelin::quic
