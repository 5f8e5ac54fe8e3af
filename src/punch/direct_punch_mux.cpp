/*
 * Carries many local connections over one transport by cutting their bytes into frames tagged with
 * a stream identifier. Transport reads pass through the decoder into a queue of frames, and
 * handling them opens, feeds or closes local connections; in the other direction each local
 * connection is pumped block by block into data frames. The stream table and counters belong to
 * the queue's thread, which is why attach and close post their work there. Bytes not yet taken by
 * a local connection and close replies not yet taken by the transport both hold back the next
 * transport read. Callbacks keep weak references and look their stream up again, as it may have
 * ended meanwhile.
 */
#include "punch/direct_punch_mux.h"

#include <algorithm>

#include <asio/post.hpp>
#include <asio/io_context.hpp>

namespace tovrelin::punch {

namespace {
// Writes the highest byte first, the cast keeping the low 8 bits of each shift: 258 becomes 0, 0,
// 1, 2.
void putBigEndian(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}
// Each byte is widened before its shift; as a plain int, a first byte of 128 or more would be
// shifted into the sign bit.
std::uint32_t readBigEndian(const std::uint8_t* bytes) {
    return (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8) |
           bytes[3];
}
}  // namespace

// A data frame for stream 3 with two payload bytes takes 11 bytes: 2, then 0 0 0 3, then 0 0 0 2,
// then the payload.
Bytes DirectPunchMuxFrame::encoded() const {
    Bytes out;
    out.reserve(headerSize + payload.size());
    out.push_back(static_cast<std::uint8_t>(kind));
    putBigEndian(out, id);
    putBigEndian(out, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Header and payload progress survive between calls, so a chunk may end anywhere. An open frame
// cut into 4 and 5 bytes gives an empty list first and one frame on the second call. A bad frame
// also discards the good ones found before it in the same call.
std::optional<std::vector<DirectPunchMuxFrame>> DirectPunchMuxDecoder::feed(ByteView data) {
    if (failed_) return std::nullopt;
    std::vector<DirectPunchMuxFrame> frames;
    const std::uint8_t* next = data.data();
    std::size_t left = data.size();
    for (;;) {
        if (headerHave_ < DirectPunchMuxFrame::headerSize) {
            const std::size_t take = std::min(DirectPunchMuxFrame::headerSize - headerHave_, left);
            std::copy_n(next, take, header_ + headerHave_);
            headerHave_ += take;
            next += take;
            left -= take;
            if (headerHave_ < DirectPunchMuxFrame::headerSize) return frames;
            const std::uint32_t id = readBigEndian(header_ + 1);
            length_ = readBigEndian(header_ + 5);
            // Checked as soon as the 9 header bytes are in and before room is made for the
            // payload, so a length field can never claim more than 262144 bytes.
            if (id == 0 || length_ > DirectPunchMuxFrame::maximumPayload) {
                failed_ = true;
                return std::nullopt;
            }
            payload_.clear();
        }
        // With a length of 0 nothing is taken and the frame counts as complete at once, even when
        // the chunk ended with its header.
        const std::size_t take = std::min<std::size_t>(length_ - payload_.size(), left);
        if (take > 0) {
            // Room for the whole payload at once, so a frame cut across chunks is not regrown.
            if (payload_.empty() && payload_.capacity() < length_) {
                payload_ = length_ >= 16384 ? quic::SpareBuffers::take(length_) : Bytes();
                payload_.reserve(length_);
            }
            payload_.insert(payload_.end(), next, next + take);
            next += take;
            left -= take;
        }
        if (payload_.size() < length_) return frames;
        // The type is judged only once the whole frame is there.
        const std::uint32_t id = readBigEndian(header_ + 1);
        // A break leads to the failure below the switch, while continue goes on to the next frame.
        // So an unknown type fails, and so does an open or close that carries a payload.
        switch (header_[0]) {
            case 1:
                if (length_ != 0) break;
                frames.push_back(DirectPunchMuxFrame::open(id));
                headerHave_ = 0;
                continue;
            case 2:
                frames.push_back(DirectPunchMuxFrame::data(id, std::move(payload_)));
                payload_ = Bytes();
                headerHave_ = 0;
                continue;
            case 3:
                if (length_ != 0) break;
                frames.push_back(DirectPunchMuxFrame::close(id));
                headerHave_ = 0;
                continue;
            default: break;
        }
        failed_ = true;
        return std::nullopt;
    }
}

std::shared_ptr<DirectPunchMuxEndpoint> DirectPunchMuxEndpoint::make(std::shared_ptr<Connection> transport,
                                                                     asio::io_context& queue, OnOpen onOpen,
                                                                     DirectPunchMuxOptions options) {
    auto endpoint = std::make_shared<DirectPunchMuxEndpoint>(std::move(transport), queue, std::move(onOpen), options);
    // The first read waits until here because weak_from_this gives nothing useful inside the
    // constructor, before a shared_ptr owns the object.
    endpoint->post([](DirectPunchMuxEndpoint& self) { self.read(); });
    return endpoint;
}

DirectPunchMuxEndpoint::DirectPunchMuxEndpoint(std::shared_ptr<Connection> transport, asio::io_context& queue,
                                               OnOpen onOpen, DirectPunchMuxOptions options)
    : transport_(std::move(transport)), queue_(queue), onOpen_(std::move(onOpen)), options_(options) {}

// Cancels without calling the close handler. Weak references no longer lock at this point, so late
// callbacks do nothing.
DirectPunchMuxEndpoint::~DirectPunchMuxEndpoint() {
    if (closed_) return;
    for (auto& [id, stream] : streams_) stream.connection->cancel();
    transport_->cancel();
}

// The work is dropped if the endpoint is gone by the time it runs; otherwise the locked reference
// keeps the endpoint alive until the work returns. Callbacks also use this to act after their
// caller has returned.
void DirectPunchMuxEndpoint::post(std::function<void(DirectPunchMuxEndpoint&)> work) {
    asio::post(queue_, [weak = weak_from_this(), work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

void DirectPunchMuxEndpoint::setOnClose(std::function<void()> onClose) { onClose_ = std::move(onClose); }

void DirectPunchMuxEndpoint::setOnTraffic(std::function<void()> onTraffic) { onTraffic_ = std::move(onTraffic); }

void DirectPunchMuxEndpoint::close() {
    // Keeps the endpoint alive until the shutdown has run.
    asio::post(queue_, [self = shared_from_this()] { self->shutdown(); });
}

void DirectPunchMuxEndpoint::attach(std::shared_ptr<Connection> connection) {
    asio::post(queue_, [weak = weak_from_this(), connection = std::move(connection)] {
        auto self = weak.lock();
        // Identifiers run 1, 3, 5 and so on. The last one given out is 4294967291; the next value,
        // 4294967293, is refused, so the counter never wraps round to identifiers already used. A
        // refused connection is cancelled here, as nothing else will end it.
        if (!self || self->closed_ || self->nextID_ > 4294967292u) {
            connection->cancel();
            return;
        }
        const std::uint32_t id = self->nextID_;
        self->nextID_ += 2;
        // The stream is entered before the connection starts, because its callbacks look it up
        // here. The open frame goes out before the start too, so that no data frame can precede
        // it.
        self->streams_[id] = Stream{connection};
        self->send(DirectPunchMuxFrame::open(id), nullptr);
        self->start(connection, id);
    });
}

void DirectPunchMuxEndpoint::read() {
    transport_->receive(1, transportReadSize,
                        [weak = weak_from_this()](Bytes data, bool complete, std::optional<std::string> error) {
                            auto self = weak.lock();
                            if (!self || self->closed_) return;
                            if (!data.empty()) {
                                if (self->onTraffic_) self->onTraffic_();
                                auto frames = self->decoder_.feed(data);
                                quic::SpareBuffers::giveBack(std::move(data));
                                // After a bad frame the next frame boundary can't be found, so the
                                // whole endpoint ends and not just one stream.
                                if (!frames) return self->shutdown();
                                for (auto& frame : *frames) self->unhandled_.push_back(std::move(frame));
                            }
                            if (complete || error) {
                                // Frames that came with the end of the transport still get their
                                // turn, up to the reply bound, before everything is cancelled.
                                self->handleQueued();
                                return self->shutdown();
                            }
                            self->readWanted_ = true;
                            self->resumeOrPause();
                        });
}

bool DirectPunchMuxEndpoint::blocked() const {
    // The two bounds differ at the edge: 1024 unsent replies already block, while a stream with
    // exactly 1048576 pending bytes does not. One slow stream holds up all the others, since they
    // share the transport's single read.
    if (unsentReplies_ >= options_.maximumUnsentReplies) return true;
    for (const auto& [id, stream] : streams_) {
        if (stream.pending > options_.maximumPendingPerStream) return true;
    }
    return false;
}

void DirectPunchMuxEndpoint::handleQueued() {
    // The conditions are tested again for each frame, because handling one may shut the endpoint
    // down or add the reply that reaches the bound.
    while (!unhandled_.empty() && !closed_ && unsentReplies_ < options_.maximumUnsentReplies) {
        auto frame = std::move(unhandled_.front());
        unhandled_.pop_front();
        handle(std::move(frame));
    }
}

// Handles what the reply bound held back, then reads on unless a bound still holds: reading stops
// (and with it the peer's credit) until the local side drains or the peer takes our replies.
void DirectPunchMuxEndpoint::resumeOrPause() {
    // Handling a close frame can lead back here through resumeIfDrained. The flag turns that inner
    // call away, so frames are handled by one loop, in order.
    if (closed_ || draining_) return;
    draining_ = true;
    handleQueued();
    draining_ = false;
    if (closed_) return;
    // The wanted read stays noted while paused, so that the drain which lifts the pause can start
    // it.
    if (!unhandled_.empty() || blocked()) {
        paused_ = true;
        return;
    }
    paused_ = false;
    if (readWanted_) {
        // Cleared before reading, so that another resume before the data arrives doesn't start a
        // second read.
        readWanted_ = false;
        read();
    }
}

void DirectPunchMuxEndpoint::resumeIfDrained() {
    if (paused_) resumeOrPause();
}

// The count falls only when the transport has taken the close frame. A failed send skips the
// completion and shuts the endpoint down instead, so the count no longer matters then.
void DirectPunchMuxEndpoint::sendReply(std::uint32_t id) {
    ++unsentReplies_;
    send(DirectPunchMuxFrame::close(id), [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        --self->unsentReplies_;
        self->resumeIfDrained();
    });
}

void DirectPunchMuxEndpoint::handle(DirectPunchMuxFrame frame) {
    const std::uint32_t id = frame.id;
    switch (frame.kind) {
        case DirectPunchMuxFrame::Kind::open: {
            std::shared_ptr<Connection> connection;
            // An even identifier, a 65th stream or an onOpen that returns null leaves the
            // connection empty, and the peer gets a close frame as its answer.
            if (onOpen_ && (id % 2) == 1 && !streams_.contains(id) && streams_.size() < maximumStreams) {
                connection = onOpen_(id);
            }
            if (!connection) return sendReply(id);
            streams_[id] = Stream{connection};
            start(connection, id);
            return;
        }
        case DirectPunchMuxFrame::Kind::data: {
            auto found = streams_.find(id);
            // Data for an unknown stream is dropped without a reply: the peer may have sent it
            // before our close frame reached it.
            if (found == streams_.end()) return;
            const std::size_t size = frame.payload.size();
            found->second.pending += size;
            std::weak_ptr<Connection> target = found->second.connection;
            found->second.connection->send(std::move(frame.payload), [weak = weak_from_this(), id, size,
                                                                      target](std::optional<std::string> error) {
                auto self = weak.lock();
                if (!self) return;
                auto stream = self->streams_.find(id);
                // The connection is compared as well as the identifier, so that a late completion
                // doesn't lower the count of a newer stream under the same number.
                if (stream == self->streams_.end() || stream->second.connection != target.lock()) return;
                stream->second.pending -= std::min(size, stream->second.pending);
                if (error) {
                    // Posted, so that the connection is not cancelled from inside its own send
                    // completion; the stream is looked up again because it may have changed by
                    // then.
                    self->post([id, target](DirectPunchMuxEndpoint& endpoint) {
                        auto again = endpoint.streams_.find(id);
                        if (again != endpoint.streams_.end() && again->second.connection == target.lock()) {
                            endpoint.finish(id, true);
                        }
                    });
                }
                self->resumeIfDrained();
            });
            return;
        }
        case DirectPunchMuxFrame::Kind::close: {
            auto found = streams_.find(id);
            if (found == streams_.end()) return;
            auto connection = found->second.connection;
            // Erased before the cancel, so that the cancelled state finds no stream and sends no
            // close frame back to a peer that has just closed. The resume follows because this
            // stream's pending bytes may have been what held up reading.
            streams_.erase(found);
            connection->cancel();
            resumeIfDrained();
            return;
        }
    }
}

void DirectPunchMuxEndpoint::send(const DirectPunchMuxFrame& frame, std::function<void()> completion) {
    transmit(frame.encoded(), std::move(completion));
}

// The header and the payload go as two sends, which the transport puts back to back on the wire:
// the same bytes as one encoded frame, without copying the payload behind a header.
void DirectPunchMuxEndpoint::sendData(std::uint32_t id, quic::ByteBlock payload, std::function<void()> completion) {
    Bytes header;
    header.reserve(DirectPunchMuxFrame::headerSize);
    header.push_back(static_cast<std::uint8_t>(DirectPunchMuxFrame::Kind::data));
    putBigEndian(header, id);
    putBigEndian(header, static_cast<std::uint32_t>(payload.size));
    // Nothing may be sent between header and payload, or the peer would read it as payload. The
    // completion hangs on the payload alone, as that is the last part to go. The size fits a frame
    // because pump reads at most localReadSize.
    transmit(std::move(header), nullptr);
    transport_->sendBlock(std::move(payload), sent(std::move(completion)));
}

void DirectPunchMuxEndpoint::transmit(Bytes bytes, std::function<void()> completion) {
    if (onTraffic_) onTraffic_();
    transport_->send(std::move(bytes), sent(std::move(completion)));
}

// A failed send ends the endpoint; a completed one runs what waited for it.
quic::Connection::SendCompletion DirectPunchMuxEndpoint::sent(std::function<void()> completion) {
    return [weak = weak_from_this(), completion = std::move(completion)](std::optional<std::string> error) {
        auto self = weak.lock();
        if (!self) return;
        if (error) return self->post([](DirectPunchMuxEndpoint& endpoint) { endpoint.shutdown(); });
        if (completion) completion();
    };
}

void DirectPunchMuxEndpoint::start(std::shared_ptr<Connection> connection, std::uint32_t id) {
    std::weak_ptr<Connection> weakConnection = connection;
    // Set before the start, so that no state change is missed. The handler holds its connection
    // weakly; a strong reference would have the connection keep itself alive.
    connection->setStateHandler(
        [weak = weak_from_this(), weakConnection, id](quic::ConnectionState state, const std::string&) {
            auto self = weak.lock();
            if (!self) return;
            auto connection = weakConnection.lock();
            if (state == quic::ConnectionState::ready) {
                if (connection) self->pump(connection, id);
            } else if (state == quic::ConnectionState::failed || state == quic::ConnectionState::cancelled) {
                self->post([id, weakConnection](DirectPunchMuxEndpoint& endpoint) {
                    auto found = endpoint.streams_.find(id);
                    // A late report of a connection whose identifier was given to a new stream meanwhile
                    // must not end that stream.
                    if (found != endpoint.streams_.end() && found->second.connection == weakConnection.lock()) {
                        endpoint.finish(id, true);
                    }
                });
            }
        });
    connection->start();
}

void DirectPunchMuxEndpoint::pump(std::shared_ptr<Connection> connection, std::uint32_t id) {
    std::weak_ptr<Connection> weakConnection = connection;
    // The next block is asked for only once the transport has taken this one. A slow transport
    // therefore slows the local side, and each stream has at most one block of 262144 bytes under
    // way.
    connection->receiveBlock(localReadSize, [weak = weak_from_this(), weakConnection, id](
                                                quic::ByteBlock data, bool complete, std::optional<std::string> error) {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        auto found = self->streams_.find(id);
        auto connection = weakConnection.lock();
        if (found == self->streams_.end() || !connection || found->second.connection != connection) return;
        // The end may arrive together with the last bytes. Those are sent first and the stream is
        // finished in their completion, so the close frame follows the data; an empty last block
        // finishes at once.
        const bool ends = complete || error.has_value();
        if (data.size == 0) {
            if (ends) return self->finish(id, true);
            return self->pump(connection, id);
        }
        self->sendData(id, std::move(data), [weak, weakConnection, id, ends] {
            auto self = weak.lock();
            if (!self || self->closed_) return;
            auto found = self->streams_.find(id);
            auto connection = weakConnection.lock();
            if (found == self->streams_.end() || !connection || found->second.connection != connection) return;
            if (ends) return self->finish(id, true);
            self->pump(connection, id);
        });
    });
}

// May be called more than once for a stream: the first call erases it and later ones find nothing,
// so they send no second close frame.
void DirectPunchMuxEndpoint::finish(std::uint32_t id, bool notify) {
    auto found = streams_.find(id);
    if (found == streams_.end()) return;
    auto connection = found->second.connection;
    // Gone from the table before the cancel, whose state report then has nothing left to finish.
    streams_.erase(found);
    connection->cancel();
    if (notify && !closed_) sendReply(id);
    resumeIfDrained();
}

void DirectPunchMuxEndpoint::shutdown() {
    if (closed_) return;
    // Set first, so that callbacks set off by the cancels below see a closed endpoint. The streams
    // are moved out so that such a callback can't change the map during the loop.
    closed_ = true;
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, stream] : streams) stream.connection->cancel();
    transport_->cancel();
    // Taken out of the member before the call, so it runs at most once and may safely replace the
    // member. It is set to null because a moved-from std::function has no promised state.
    if (auto onClose = std::move(onClose_)) {
        onClose_ = nullptr;
        onClose();
    }
}

}  // namespace tovrelin::punch
