#include "punch/direct_punch_tcp.h"

#include <gtest/gtest.h>

#include <asio.hpp>

namespace tovrelin::punch {
namespace {

// A stream whose peer sends its last data and its close back to back: the local connection is
// cancelled right after the bytes were handed to it, and they must still all arrive.
TEST(DirectPunchTcpTest, CancelAfterSendStillDeliversWhatWasHandedOver) {
    asio::io_context loop;
    asio::ip::tcp::acceptor acceptor(loop, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto made = makeLoopbackConnection(loop, acceptor.local_endpoint().port());
    ASSERT_TRUE(made);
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

}  // namespace
}  // namespace tovrelin::punch
