#include "punch/direct_punch_tcp.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <numeric>

#include "base/fs.h"

namespace tovrelin::punch {
namespace {

// A stream whose peer sends its last data and its close back to back: the local connection is
// cancelled right after the bytes were handed to it, and they must still all arrive.
// A loopback listener and a connection to it, made but not yet started.
class DirectPunchTcpTest : public ::testing::Test {
protected:
    void SetUp() override {
        made = makeLoopbackConnection(loop, acceptor.local_endpoint().port());
        ASSERT_TRUE(made);
    }

    // Runs the loop until the condition holds or the time is up, also when it ran out of work.
    void runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            if (loop.stopped()) loop.restart();
            loop.run_one_for(std::chrono::milliseconds(10));
        }
    }

    asio::io_context loop;
    asio::ip::tcp::acceptor acceptor{loop, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::optional<LoopbackConnection> made;
};

TEST_F(DirectPunchTcpTest, CancelAfterSendStillDeliversWhatWasHandedOver) {
    auto connection = made->connection;
    std::vector<quic::ConnectionState> states;
    connection->setStateHandler([&](quic::ConnectionState state, const std::string&) { states.push_back(state); });
    connection->start();
    const Bytes payload(3 << 20, 0x42);
    connection->send(payload, nullptr);
    connection->cancel();
    connection.reset();  // the multiplexer lets go of a cancelled connection at once

    asio::ip::tcp::socket server(loop);
    acceptor.accept(server);
    EXPECT_EQ(server.remote_endpoint().port(), made->localPort) << "the port was known before connecting";
    Bytes received;
    std::array<std::uint8_t, 65536> buffer;
    std::function<void()> read = [&] {
        server.async_read_some(asio::buffer(buffer), [&](const asio::error_code& error, std::size_t count) {
            received.insert(received.end(), buffer.begin(), buffer.begin() + std::ptrdiff_t(count));
            if (!error) read();
        });
    };
    read();
    loop.run_for(std::chrono::seconds(10));
    EXPECT_EQ(received.size(), payload.size());
    EXPECT_EQ(received, payload);
    EXPECT_EQ(states, std::vector<quic::ConnectionState>{quic::ConnectionState::cancelled});
}

// A stream that sent bytes and closed at once while the door's backlog is full: the connect
// hangs in SYN-SENT, retried for minutes, and the connection must not keep its socket that long.
// A stranger opening and closing streams this way otherwise piles up a socket per stream.
TEST_F(DirectPunchTcpTest, ACancelledConnectionThatCannotConnectLetsGoOfItsSocket) {
    fs::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(listener.get(), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    // Fill the accept queue, which nobody drains: later SYNs are dropped and retried.
    std::vector<fs::UniqueFd> fillers;
    for (int index = 0; index < 4; ++index) {
        fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        ::connect(fillers.back().get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }

    auto stuck = makeLoopbackConnection(loop, ntohs(address.sin_port));
    ASSERT_TRUE(stuck);
    std::weak_ptr<quic::Connection> watched = stuck->connection;
    std::optional<std::string> completion;
    stuck->connection->start();
    stuck->connection->send(Bytes(100, 0x53),
                            [&](std::optional<std::string> error) { completion = error.value_or("sent"); });
    stuck->connection->cancel();
    stuck->connection.reset();
    stuck.reset();
    runUntil([&] { return watched.expired() && completion.has_value(); }, std::chrono::seconds(20));
    EXPECT_TRUE(watched.expired()) << "a cancelled connection still holds its connecting socket";
    EXPECT_EQ(completion, std::optional<std::string>("cancelled")) << "the bytes that could not go hear why";
}

// Sends queued before the connection is up, more than one write takes, of mixed sizes (empty
// ones too, as a frame's header and payload come as two): the bytes arrive in order, and every
// completion comes once, in order, after its bytes were taken.
TEST_F(DirectPunchTcpTest, QueuedSendsArriveInOrderAndCompleteInOrder) {
    auto connection = made->connection;
    Bytes expected;
    std::vector<int> completed;
    int failures = 0;
    for (int index = 0; index < 150; ++index) {
        const std::size_t size = index % 7 == 0 ? 0 : (index % 3 == 0 ? 200000 : 9 + index);
        Bytes chunk(size);
        for (std::size_t at = 0; at < size; ++at) chunk[at] = static_cast<std::uint8_t>(index + at);
        append(expected, chunk);
        connection->send(std::move(chunk), [&, index](std::optional<std::string> error) {
            if (error) ++failures;
            completed.push_back(index);
        });
    }
    connection->start();

    asio::ip::tcp::socket server(loop);
    acceptor.accept(server);
    Bytes received;
    std::array<std::uint8_t, 65536> buffer;
    std::function<void()> read = [&] {
        server.async_read_some(asio::buffer(buffer), [&](const asio::error_code& error, std::size_t count) {
            received.insert(received.end(), buffer.begin(), buffer.begin() + std::ptrdiff_t(count));
            if (!error && received.size() < expected.size()) read();
        });
    };
    read();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((received.size() < expected.size() || completed.size() < 150) &&
           std::chrono::steady_clock::now() < deadline) {
        loop.run_one_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size() << " bytes, or not in order";
    std::vector<int> order(150);
    std::iota(order.begin(), order.end(), 0);
    EXPECT_EQ(completed, order);
    EXPECT_EQ(failures, 0);
    connection->cancel();
}

// Sends made back to back, before the loop has run again, reach the far side at once: the second
// does not wait for the first one's completion to have run. That wait cost a turn of the loop for
// every write (ssh's data on the phone, sshd's window update on the host). Their completions still
// come on the loop, in order, never inside send. Both kinds of local connection: a loopback TCP
// connection made by us (the host's), and an adopted Unix stream socket (the phone tool's).
TEST_F(DirectPunchTcpTest, BackToBackSendsLeaveWithoutWaitingForTheLoop) {
    for (const bool unix : {false, true}) {
        SCOPED_TRACE(unix ? "adopted Unix socket" : "loopback TCP");
        std::shared_ptr<quic::Connection> connection;
        fs::UniqueFd peer;
        asio::ip::tcp::socket server(loop);
        if (unix) {
            int pair[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            peer = fs::UniqueFd(pair[1]);
            connection = adoptStreamSocket(loop, fs::UniqueFd(pair[0]));
        } else {
            connection = made->connection;
        }
        ASSERT_TRUE(connection);
        bool ready = false;
        connection->setStateHandler([&](quic::ConnectionState state, const std::string&) {
            ready = ready || state == quic::ConnectionState::ready;
        });
        connection->start();
        if (!unix) {
            acceptor.accept(server);
            peer = fs::UniqueFd(::dup(server.native_handle()));
        }
        runUntil([&] { return ready; });
        ASSERT_TRUE(ready);

        const std::vector<Bytes> pieces = {Bytes(9, 0x02), Bytes(12000, 0x5a), Bytes(1, 0x03), Bytes(300, 0x77)};
        Bytes expected;
        std::vector<int> completed;
        for (std::size_t index = 0; index < pieces.size(); ++index) {
            append(expected, pieces[index]);
            connection->send(pieces[index], [&, index](std::optional<std::string> error) {
                EXPECT_FALSE(error);
                completed.push_back(static_cast<int>(index));
            });
        }
        EXPECT_TRUE(completed.empty()) << "a completion ran inside send";

        // Read without running the loop: only what the sends themselves wrote can arrive.
        Bytes received;
        std::uint8_t buffer[65536];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (received.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
            pollfd entry{peer.get(), POLLIN, 0};
            if (::poll(&entry, 1, 100) != 1) continue;
            const ssize_t count = ::read(peer.get(), buffer, sizeof buffer);
            if (count <= 0) break;
            received.insert(received.end(), buffer, buffer + count);
        }
        EXPECT_EQ(received.size(), expected.size()) << "bytes that waited for the loop";
        EXPECT_TRUE(received == expected);

        runUntil([&] { return completed.size() == pieces.size(); });
        EXPECT_EQ(completed, (std::vector<int>{0, 1, 2, 3}));
        connection->cancel();
        runUntil([] { return false; }, std::chrono::milliseconds(50));
    }
}

// Reads into blocks, each kept until the end: a small read's bytes are copied out of the block
// that the next read fills, a large read's block is handed over whole. Every block must still
// hold its own bytes when the later reads are done, and the end of the stream must come after
// the last of them.
TEST_F(DirectPunchTcpTest, BlockReadsKeepTheirBytesWhateverTheNextReadFills) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    fs::UniqueFd peer(pair[1]);
    auto connection = adoptStreamSocket(loop, fs::UniqueFd(pair[0]));
    ASSERT_TRUE(connection);
    connection->start();

    const std::size_t sizes[] = {10, 40000, 5, 70000, 1, 16384, 16383, 3};
    std::vector<quic::ByteBlock> blocks;
    Bytes expected;
    bool ended = false;
    std::uint8_t fill = 1;
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        Bytes piece(size);
        for (auto& byte : piece) byte = fill++;
        append(expected, piece);
        ASSERT_EQ(::write(peer.get(), piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
        std::size_t got = 0;
        while (got < size) {
            bool done = false;
            connection->receiveBlock(65536,
                                     [&](quic::ByteBlock block, bool complete, std::optional<std::string> error) {
                                         EXPECT_FALSE(error);
                                         EXPECT_FALSE(complete);
                                         got += block.size;
                                         blocks.push_back(std::move(block));
                                         done = true;
                                     });
            runUntil([&] { return done; });
            ASSERT_TRUE(done);
        }
        EXPECT_EQ(got, size);
    }
    peer.reset();
    bool done = false;
    connection->receiveBlock(65536, [&](quic::ByteBlock block, bool complete, std::optional<std::string>) {
        ended = complete && block.size == 0;
        done = true;
    });
    runUntil([&] { return done; });
    EXPECT_TRUE(ended);

    Bytes received;
    for (const auto& block : blocks) {
        EXPECT_LE(block.size, block.capacity);
        received.insert(received.end(), block.data(), block.data() + block.size);
    }
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
    connection->cancel();
}

}  // namespace
}  // namespace tovrelin::punch
