#pragma once
// Reading one frame from an asio stream. Only the pairing transport's own sources include this
// header, so asio stays out of everything else.

#include <cstddef>  // before asio: see pairing_tls_client.cpp

#include <asio.hpp>

#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "pairing/transport/pairing_tls.h"

namespace tovrelin::pairing::transport::detail {

// Reads exactly one frame from `stream`, asking for no byte beyond it, and calls `completion` once
// with the body or with nothing on any failure (bad length, short read, error, end of stream).
// `keepAlive` holds whatever owns the stream until the read is over.
template <class Stream>
void receiveFrame(Stream& stream, std::shared_ptr<void> keepAlive,
                  std::function<void(std::optional<Bytes>)> completion) {
    struct Read {
        PairingTLS::FrameReader reader;
        std::array<std::uint8_t, 4096> buffer;
    };
    auto read = std::make_shared<Read>();
    auto step = std::make_shared<std::function<void()>>();
    *step = [&stream, read, keepAlive, completion, weakStep = std::weak_ptr<std::function<void()>>(step)]() {
        const std::size_t count = std::min(read->reader.wanted(), read->buffer.size());
        stream.async_read_some(
            asio::buffer(read->buffer.data(), count),
            [read, keepAlive, completion, step = weakStep.lock()](const std::error_code& error, std::size_t got) {
                if (got > 0) read->reader.feed(ByteView(read->buffer.data(), got));
                if (read->reader.state() == PairingTLS::FrameReader::State::reading && error) read->reader.fail();
                switch (read->reader.state()) {
                    case PairingTLS::FrameReader::State::complete: completion(read->reader.body()); return;
                    case PairingTLS::FrameReader::State::failed: completion(std::nullopt); return;
                    case PairingTLS::FrameReader::State::reading: (*step)(); return;
                }
            });
    };
    (*step)();
}

}  // namespace tovrelin::pairing::transport::detail
