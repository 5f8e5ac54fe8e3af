#include "punch/direct_punch_tcp.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <asio.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

namespace tovrelin::punch {

namespace {

class TcpConnection final : public quic::Connection, public std::enable_shared_from_this<TcpConnection> {
public:
    TcpConnection(asio::io_context& loop, asio::ip::tcp::socket socket, std::optional<asio::ip::tcp::endpoint> target)
        : loop_(loop), socket_(std::move(socket)), target_(target), tailTimer_(loop) {}

    void setStateHandler(StateHandler handler) override { stateHandler_ = std::move(handler); }

    void start() override {
        if (started_) return;
        started_ = true;
        if (!target_) return report(quic::ConnectionState::ready, "");
        // Holds the connection until the connect ends, so bytes queued before a cancel still go out.
        socket_.async_connect(*target_, [self = shared_from_this()](const asio::error_code& error) {
            if (self->closed_) return;
            if (error) {
                if (self->cancelled_) return self->close();
                return self->report(quic::ConnectionState::failed, error.message());
            }
            asio::error_code ignored;
            self->socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
            self->connected_ = true;
            if (!self->cancelled_) self->report(quic::ConnectionState::ready, "");
            self->writeNext();
        });
    }

    // Reads into one buffer kept for the connection and hands out only what came: a fresh
    // zero-filled buffer of the full size per read cost more than the copy of the bytes read.
    void receive(std::size_t, std::size_t maximum, ReceiveHandler handler) override {
        maximum = std::max<std::size_t>(maximum, 1);
        if (readCapacity_ < maximum) {
            readBuffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(maximum);
            readCapacity_ = maximum;
        }
        socket_.async_read_some(
            asio::buffer(readBuffer_.get(), maximum),
            [weak = weak_from_this(), handler = std::move(handler)](const asio::error_code& error, std::size_t count) {
                auto self = weak.lock();
                if (!self || self->cancelled_) return;
                Bytes data = count >= kSpareRead ? quic::SpareBuffers::take(count) : Bytes();
                data.assign(self->readBuffer_.get(), self->readBuffer_.get() + count);
                if (error == asio::error::eof) return handler(std::move(data), true, std::nullopt);
                if (error) return handler(std::move(data), false, error.message());
                handler(std::move(data), false, std::nullopt);
            });
    }

    // Reads straight into a block that is handed on: no copy, and no clearing of the block first.
    // A small read (ssh's window updates and keystrokes) is copied out into a block of its size,
    // and the large one serves the next read: a quarter MiB held for a few bytes until the peer
    // acknowledged them ran the spares dry.
    void receiveBlock(std::size_t maximum, BlockHandler handler) override {
        maximum = std::max<std::size_t>(maximum, 1);
        quic::ByteBlock block = readBlock_.capacity >= maximum ? std::move(readBlock_) : quic::ByteBlock::take(maximum);
        readBlock_ = {};
        const auto target = asio::buffer(block.data(), maximum);
        socket_.async_read_some(target,
                                [weak = weak_from_this(), block = std::move(block), handler = std::move(handler)](
                                    const asio::error_code& error, std::size_t count) mutable {
                                    auto self = weak.lock();
                                    if (!self || self->cancelled_) return;
                                    block.size = count;
                                    if (count < kSpareRead) {
                                        quic::ByteBlock small = quic::ByteBlock::make(count);
                                        if (count > 0) std::memcpy(small.data(), block.data(), count);
                                        small.size = count;
                                        self->readBlock_ = std::move(block);
                                        block = std::move(small);
                                    }
                                    if (error == asio::error::eof) return handler(std::move(block), true, std::nullopt);
                                    if (error) return handler(std::move(block), false, error.message());
                                    handler(std::move(block), false, std::nullopt);
                                });
    }

    // Held until connected, then written in order: at once as far as the socket takes them.
    void send(Bytes data, SendCompletion completion) override {
        outbox_.push_back({std::move(data), std::move(completion)});
        if (connected_ || !target_) writeNext();
    }

    // Bytes already handed over still reach the other side: a stream whose peer sends its last
    // data and its close back to back must not lose the tail.
    // The tail gets a bounded time only: a stranger that opens streams, sends and closes them at
    // once must not leave a socket per stream behind while the door's backlog is full (a connect
    // then hangs in SYN-SENT for minutes) or while nobody reads the far end.
    void cancel() override {
        if (cancelled_) return;
        cancelled_ = true;
        report(quic::ConnectionState::cancelled, "");
        if (outbox_.empty()) return close();
        // writeNext closes once the queued bytes are out; the timer ends a tail that cannot go.
        holdTail();
    }

private:
    struct Item {
        Bytes data;
        SendCompletion completion;
    };

    // Armed again by every write that moves the tail on: a far side that reads slowly still gets
    // it all; one that takes nothing for the hold loses it.
    void holdTail() {
        tailTimer_.expires_after(kTailHold);
        tailTimer_.async_wait([weak = weak_from_this()](const asio::error_code& error) {
            auto self = weak.lock();
            if (!error && self && !self->closed_) self->fail("cancelled");
        });
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        asio::error_code ignored;
        socket_.shutdown(asio::socket_base::shutdown_both, ignored);
        socket_.close(ignored);
        tailTimer_.cancel();
        for (auto& item : outbox_) {
            if (item.completion) asio::post(loop_, [done = std::move(item.completion)] { done("cancelled"); });
        }
        outbox_.clear();
    }

    // Queued bytes are written as soon as they are queued, as far as the socket takes them, in
    // gathered writes (a frame's header and payload arrive as two sends); only the rest waits for
    // the socket to take more. A send never waits for an earlier one's completion to have run:
    // that took a turn of the loop, in which the far side (ssh on the phone, sshd's window update
    // on the host) could have been reading already. Completions are posted, in order, once their
    // bytes are taken.
    void writeNext() {
        if (writing_ || closed_) return;
        std::vector<SendCompletion> taken;
        std::optional<std::string> failure;
        while (!outbox_.empty()) {
            iovec vectors[kMaxGathered];
            std::size_t count = 0;
            for (std::size_t index = 0; index < outbox_.size() && count < kMaxGathered; ++index) {
                const std::size_t skip = index == 0 ? frontWritten_ : 0;
                vectors[count].iov_base = outbox_[index].data.data() + skip;
                vectors[count].iov_len = outbox_[index].data.size() - skip;
                ++count;
            }
            msghdr message{};
            message.msg_iov = vectors;
            message.msg_iovlen = count;
            const ssize_t sent = ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    writing_ = true;
                    socket_.async_wait(asio::socket_base::wait_write,
                                       [self = shared_from_this()](const asio::error_code& error) {
                                           if (self->closed_) return;
                                           self->writing_ = false;
                                           if (error) return self->fail(error.message());
                                           self->writeNext();
                                       });
                    break;
                }
                failure = std::strerror(errno);
                break;
            }
            // Every item the write finished, empty ones included, leaves the queue.
            std::size_t left = static_cast<std::size_t>(sent);
            while (!outbox_.empty() && outbox_.front().data.size() - frontWritten_ <= left) {
                left -= outbox_.front().data.size() - frontWritten_;
                frontWritten_ = 0;
                if (outbox_.front().completion) taken.push_back(std::move(outbox_.front().completion));
                quic::SpareBuffers::giveBack(std::move(outbox_.front().data));
                outbox_.pop_front();
            }
            frontWritten_ += left;
            if (cancelled_ && sent > 0 && !outbox_.empty()) holdTail();
        }
        if (!taken.empty()) {
            asio::post(loop_, [taken = std::move(taken)] {
                for (const auto& completion : taken) completion(std::nullopt);
            });
        }
        if (failure) return fail(*failure);
        if (cancelled_ && outbox_.empty() && !writing_) close();
    }

    // A failed write: what was not written hears why, then the connection closes.
    void fail(const std::string& why) {
        std::vector<SendCompletion> lost;
        for (auto& item : outbox_) {
            if (item.completion) lost.push_back(std::move(item.completion));
        }
        outbox_.clear();
        if (!lost.empty()) {
            asio::post(loop_, [lost = std::move(lost), why] {
                for (const auto& completion : lost) completion(why);
            });
        }
        close();
    }

    void report(quic::ConnectionState state, const std::string& error) {
        if (!stateHandler_) return;
        asio::post(loop_, [weak = weak_from_this(), state, error] {
            auto self = weak.lock();
            if (self && self->stateHandler_) self->stateHandler_(state, error);
        });
    }

    asio::io_context& loop_;
    asio::ip::tcp::socket socket_;
    std::optional<asio::ip::tcp::endpoint> target_;
    StateHandler stateHandler_;
    std::deque<Item> outbox_;
    asio::steady_timer tailTimer_;
    // A loopback connect is answered at once unless the door is overwhelmed; its first retry
    // comes after 1 s, so the tail has had its chance by then.
    static constexpr std::chrono::seconds kTailHold{2};
    static constexpr std::size_t kMaxGathered = 64;   // within any system's limit on one write's buffers
    std::size_t frontWritten_ = 0;                    // bytes of the first queued item already written
    static constexpr std::size_t kSpareRead = 16384;  // reads this big fill a spare buffer
    std::unique_ptr<std::uint8_t[]> readBuffer_;      // only one read is outstanding at a time
    quic::ByteBlock readBlock_;                       // kept from a small read for the next one
    std::size_t readCapacity_ = 0;
    bool started_ = false;
    bool connected_ = false;
    bool writing_ = false;  // waiting for the socket to take more
    bool cancelled_ = false;
    bool closed_ = false;
};

}  // namespace

std::optional<LoopbackConnection> makeLoopbackConnection(asio::io_context& loop, std::uint16_t port) {
    asio::ip::tcp::socket socket(loop);
    asio::error_code error;
    socket.open(asio::ip::tcp::v4(), error);
    if (!error) ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    if (!error) socket.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0), error);
    if (error) return std::nullopt;
    const auto local = socket.local_endpoint(error);
    if (error) return std::nullopt;
    auto connection = std::make_shared<TcpConnection>(loop, std::move(socket),
                                                      asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    return LoopbackConnection{std::move(connection), local.port()};
}

std::shared_ptr<quic::Connection> adoptStreamSocket(asio::io_context& loop, fs::UniqueFd fd) {
    asio::ip::tcp::socket socket(loop);
    asio::error_code error;
    socket.assign(asio::ip::tcp::v4(), fd.get(), error);
    if (error) return nullptr;
    fd.release();
    socket.set_option(asio::ip::tcp::no_delay(true), error);
    return std::make_shared<TcpConnection>(loop, std::move(socket), std::nullopt);
}

}  // namespace tovrelin::punch
