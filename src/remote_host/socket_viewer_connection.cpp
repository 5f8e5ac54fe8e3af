#include <algorithm>
#include <array>
#include <openssl/crypto.h>

#include <asio.hpp>

#include "remote_host/viewer_connection.h"
#include "remote_host/viewer_write_queue.h"

namespace tovrelin::remote_host {
namespace {

class SocketViewerConnection final : public ViewerConnection,
                                     public std::enable_shared_from_this<SocketViewerConnection> {
public:
    SocketViewerConnection(asio::ip::tcp::socket socket, std::size_t maximumQueuedBytes)
        : socket_(std::move(socket)), queue_(maximumQueuedBytes) {}
    ~SocketViewerConnection() override { closeSocket(); }

    void start(Handlers handlers) override { handlers_ = std::make_shared<const Handlers>(std::move(handlers)); }

    void read() override {
        if (closed_ || reading_) return;
        reading_ = true;
        // The handlers hold the connection so that the buffers outlive the operations.
        socket_.async_read_some(asio::buffer(buffer_),
                                [self = shared_from_this()](const asio::error_code& error, std::size_t count) {
                                    if (self->closed_) return;
                                    self->reading_ = false;
                                    if (error || count == 0) {
                                        self->end();
                                        return;
                                    }
                                    // The bytes move out of the read buffer before the next read can reuse it, and are
                                    // zeroed once handled: nothing a viewer sent (a password) stays behind here.
                                    Bytes chunk(self->buffer_.data(), self->buffer_.data() + count);
                                    std::fill_n(self->buffer_.data(), count, std::uint8_t{0});
                                    // The handler may close this connection; the local reference keeps what it
                                    // captured.
                                    if (auto handlers = self->handlers_; handlers && handlers->received) {
                                        handlers->received(ByteView(chunk.data(), chunk.size()));
                                    }
                                    OPENSSL_cleanse(chunk.data(), chunk.size());
                                });
    }

    bool send(Bytes frame) override {
        if (closed_) return false;
        if (!queue_.push(std::move(frame))) return false;
        if (!writing_) writeNext();
        return true;
    }

    std::size_t queuedBytes() const override { return queue_.queuedBytes(); }

    void close() override {
        if (closed_) return;
        closed_ = true;
        handlers_.reset();              // a handler running now holds its own reference
        if (!writing_) queue_.clear();  // a write in flight still reads its frame until it is aborted
        closeSocket();
    }

private:
    void writeNext() {
        if (queue_.empty()) {
            if (auto handlers = handlers_; handlers && handlers->drained) handlers->drained();
            return;
        }
        writing_ = true;
        const auto& frame = queue_.front();
        asio::async_write(socket_, asio::buffer(frame.data(), frame.size()),
                          [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                              if (self->closed_) return;
                              self->writing_ = false;
                              if (error) {
                                  self->end();
                                  return;
                              }
                              self->queue_.pop();
                              self->writeNext();
                          });
    }

    void end() {
        auto handlers = handlers_;
        close();
        if (handlers && handlers->ended) handlers->ended();
    }

    void closeSocket() {
        asio::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    asio::ip::tcp::socket socket_;
    ViewerWriteQueue queue_;
    // Shared so that closing from inside a handler cannot free the handler while it runs.
    std::shared_ptr<const Handlers> handlers_;
    std::array<std::uint8_t, kReadSize> buffer_{};
    bool reading_ = false;
    bool writing_ = false;
    bool closed_ = false;
};

}  // namespace

std::shared_ptr<ViewerConnection> makeSocketViewerConnection(asio::io_context&, void* connectedSocket,
                                                             std::size_t maximumQueuedBytes) {
    auto* socket = static_cast<asio::ip::tcp::socket*>(connectedSocket);
    return std::make_shared<SocketViewerConnection>(std::move(*socket), maximumQueuedBytes);
}

}  // namespace tovrelin::remote_host
