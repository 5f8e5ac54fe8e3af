#pragma once
// A raw TLS client for tests of the pairing server: it can send any bytes, in any pieces, and
// reports what the server does, with every wait bounded. Test-only.

#include <cstddef>  // before asio: see pairing_tls_client.cpp

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <openssl/ssl.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/bytes.h"

namespace tovrelin::pairing::transport::testing {

class RawTlsClient {
public:
    enum class Outcome { data, closed, timedOut };

    explicit RawTlsClient(int maximumVersion = TLS1_3_VERSION)
        : tls_(asio::ssl::context::tls_client), stream_(io_, tls_) {
        // The stream's SSL object already exists: settings go on it, not on the context.
        SSL_set_max_proto_version(stream_.native_handle(), maximumVersion);
        stream_.set_verify_mode(asio::ssl::verify_none);
    }

    asio::ip::tcp::socket& socket() { return stream_.next_layer(); }

    bool connect(const std::string& host, std::uint16_t port, std::optional<std::string> bindAddress = std::nullopt) {
        std::error_code error;
        const asio::ip::tcp::endpoint remote(asio::ip::make_address(host), port);
        socket().open(remote.protocol());
        if (bindAddress) socket().bind(asio::ip::tcp::endpoint(asio::ip::make_address(*bindAddress), 0));
        socket().async_connect(remote, [&](const std::error_code& e) { error = e; });
        return wait() && !error;
    }

    bool handshake() {
        std::error_code error = asio::error::timed_out;
        stream_.async_handshake(asio::ssl::stream_base::client, [&](const std::error_code& e) { error = e; });
        wait();
        return !error;
    }

    bool send(ByteView bytes) {
        std::error_code error = asio::error::timed_out;
        asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                          [&](const std::error_code& e, std::size_t) { error = e; });
        wait();
        return !error;
    }

    // One frame from the server, or nothing when it closes or stays silent.
    std::optional<Bytes> readFrame(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        Bytes header(4);
        if (read(header, limit) != Outcome::data) return std::nullopt;
        const std::size_t length =
            (std::size_t(header[0]) << 24) | (std::size_t(header[1]) << 16) | (std::size_t(header[2]) << 8) | header[3];
        Bytes body(length);
        if (read(body, limit) != Outcome::data) return std::nullopt;
        return body;
    }

    // Waits for the server to end the connection (end of stream or reset) without sending data.
    Outcome awaitClose(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        Bytes one(1);
        return read(one, limit);
    }

    // The same for a connection that never got to TLS.
    Outcome awaitRawClose(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::uint8_t byte = 0;
        std::optional<std::error_code> result;
        socket().async_read_some(asio::buffer(&byte, 1), [&](const std::error_code& e, std::size_t) { result = e; });
        return await(result, limit);
    }

private:
    Outcome read(Bytes& into, std::chrono::milliseconds limit) {
        std::optional<std::error_code> result;
        asio::async_read(stream_, asio::buffer(into), [&](const std::error_code& e, std::size_t) { result = e; });
        return await(result, limit);
    }

    // Runs the pending read for at most `limit`; a read still pending then is cancelled.
    Outcome await(const std::optional<std::error_code>& result, std::chrono::milliseconds limit) {
        io_.restart();
        io_.run_for(limit);
        if (!result) {
            socket().cancel();
            io_.restart();
            io_.run();
            return Outcome::timedOut;
        }
        return *result ? Outcome::closed : Outcome::data;
    }

    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        io_.restart();
        io_.run_for(limit);
        if (!io_.stopped()) {
            socket().cancel();
            io_.restart();
            io_.run();
            return false;
        }
        return true;
    }

    asio::io_context io_;
    asio::ssl::context tls_;
    asio::ssl::stream<asio::ip::tcp::socket> stream_;
};

}  // namespace tovrelin::pairing::transport::testing
