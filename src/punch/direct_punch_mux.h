#pragma once
// The stream multiplexer: many byte streams over one QUIC stream. The opening side (the phone)
// attaches local connections under odd identifiers; the accepting side (the Mac) gets a local
// connection from onOpen for each stream the peer opens. Frames: type (1 open, 2 data, 3 close),
// 32-bit identifier, 32-bit length, payload; big-endian, back to back.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "platform/quic/connection.h"

namespace asio {
class io_context;
}

namespace tovrelin::punch {

struct DirectPunchMuxFrame {
    enum class Kind : std::uint8_t { open = 1, data = 2, close = 3 };
    static constexpr std::uint32_t maximumPayload = 262144;
    static constexpr std::size_t headerSize = 9;

    Kind kind = Kind::open;
    std::uint32_t id = 0;
    Bytes payload;

    static DirectPunchMuxFrame open(std::uint32_t id) { return {Kind::open, id, {}}; }
    static DirectPunchMuxFrame data(std::uint32_t id, Bytes bytes) { return {Kind::data, id, std::move(bytes)}; }
    static DirectPunchMuxFrame close(std::uint32_t id) { return {Kind::close, id, {}}; }

    Bytes encoded() const;
    bool operator==(const DirectPunchMuxFrame&) const = default;
};

// Each payload byte is copied once, straight from the input into its frame's payload: the relayed
// bytes are not first gathered in a buffer of their own.
class DirectPunchMuxDecoder {
public:
    // Every frame the chunk completes, in order; nothing at all when the input holds a bad frame
    // (and from then on).
    std::optional<std::vector<DirectPunchMuxFrame>> feed(ByteView data);
    std::size_t buffered() const { return headerHave_ + payload_.size(); }

private:
    std::uint8_t header_[DirectPunchMuxFrame::headerSize] = {};
    std::size_t headerHave_ = 0;
    std::uint32_t length_ = 0;  // the current frame's payload length, once its header is in
    Bytes payload_;             // the current frame's payload so far
    bool failed_ = false;
};

struct DirectPunchMuxOptions {
    // Bytes handed to one local connection and not yet taken by it, past which the endpoint stops
    // reading the QUIC stream (and so stops granting the peer flow-control credit).
    std::size_t maximumPendingPerStream = 1 << 20;
    // Close frames handed to the QUIC stream and not yet taken by it, past which the endpoint
    // handles no more frames and stops reading: a peer that opens without end and never reads
    // its answers cannot make us queue replies without end.
    std::size_t maximumUnsentReplies = 1024;
};

class DirectPunchMuxEndpoint : public std::enable_shared_from_this<DirectPunchMuxEndpoint> {
public:
    using Connection = quic::Connection;
    using OnOpen = std::function<std::shared_ptr<Connection>(std::uint32_t id)>;

    static constexpr std::size_t maximumStreams = 64;
    // As much as a QUIC stream's window lets the peer send ahead: a read then takes everything
    // that came as one buffer, where a smaller one had the rest copied out piece by piece.
    static constexpr std::size_t transportReadSize = 2u << 20;
    // One read of a local connection fills one data frame.
    static constexpr std::size_t localReadSize = DirectPunchMuxFrame::maximumPayload;

    // The transport must already be started. Schedules the first read; the endpoint keeps itself
    // alive only through its creator's reference.
    static std::shared_ptr<DirectPunchMuxEndpoint> make(std::shared_ptr<Connection> transport, asio::io_context& queue,
                                                        OnOpen onOpen, DirectPunchMuxOptions options = {});
    ~DirectPunchMuxEndpoint();

    void setOnClose(std::function<void()> onClose);  // on the queue
    // Told on the queue of every read from the transport and every send to it.
    void setOnTraffic(std::function<void()> onTraffic);
    void close();                                         // any thread, any number of times
    void attach(std::shared_ptr<Connection> connection);  // any thread; the opening side only

    // For tests and the responder's status: on the queue.
    bool isClosed() const { return closed_; }
    std::size_t streamCount() const { return streams_.size(); }
    bool isReadingPaused() const { return paused_; }

    DirectPunchMuxEndpoint(std::shared_ptr<Connection> transport, asio::io_context& queue, OnOpen onOpen,
                           DirectPunchMuxOptions options);

private:
    struct Stream {
        std::shared_ptr<Connection> connection;
        std::size_t pending = 0;  // bytes handed to the connection and not yet taken
    };

    void read();
    void handle(DirectPunchMuxFrame frame);
    void send(const DirectPunchMuxFrame& frame, std::function<void()> completion);
    void sendData(std::uint32_t id, quic::ByteBlock payload, std::function<void()> completion);
    void transmit(Bytes bytes, std::function<void()> completion);
    Connection::SendCompletion sent(std::function<void()> completion);
    void start(std::shared_ptr<Connection> connection, std::uint32_t id);
    void pump(std::shared_ptr<Connection> connection, std::uint32_t id);
    void finish(std::uint32_t id, bool notify);
    void shutdown();
    void post(std::function<void(DirectPunchMuxEndpoint&)> work);
    void resumeIfDrained();
    void handleQueued();
    void resumeOrPause();
    bool blocked() const;
    void sendReply(std::uint32_t id);

    std::shared_ptr<Connection> transport_;
    asio::io_context& queue_;
    OnOpen onOpen_;
    DirectPunchMuxOptions options_;
    DirectPunchMuxDecoder decoder_;
    std::map<std::uint32_t, Stream> streams_;
    std::uint32_t nextID_ = 1;
    std::function<void()> onTraffic_;
    bool closed_ = false;
    bool paused_ = false;                        // a stream is over its pending cap, or too many replies wait: no read
    bool readWanted_ = false;                    // the read that the pause held back
    bool draining_ = false;                      // handleQueued is running (a close it handles must not start another)
    std::deque<DirectPunchMuxFrame> unhandled_;  // decoded frames held back by the reply bound
    std::size_t unsentReplies_ = 0;
    std::function<void()> onClose_;
};

}  // namespace tovrelin::punch
