#pragma once
// Local TCP connections in the connection-object shape the multiplexer drives.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/fs.h"
#include "platform/quic/connection.h"

namespace asio {
class io_context;
}

namespace tovrelin::punch {

struct LoopbackConnection {
    std::shared_ptr<quic::Connection> connection;
    std::uint16_t localPort = 0;  // bound before connecting, so a listener can tell it apart
};

// A connection to 127.0.0.1:port, made when started. Nothing when no local port can be bound.
std::optional<LoopbackConnection> makeLoopbackConnection(asio::io_context& loop, std::uint16_t port);

// A connection over an already connected stream socket.
std::shared_ptr<quic::Connection> adoptStreamSocket(asio::io_context& loop, fs::UniqueFd socket);

}  // namespace tovrelin::punch
