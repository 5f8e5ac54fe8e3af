#pragma once
// One viewer's byte stream as the screen service sees it: reads it asks for one at a time, and
// frames it queues for writing. The socket implementation runs on the main loop; an in-memory one
// lets tests and the fuzz target drive a whole session without a network.

#include <cstddef>
#include <functional>
#include <memory>

#include "base/bytes.h"

namespace asio {
class io_context;
}

namespace tovrelin::remote_host {

class ViewerConnection {
public:
    static constexpr std::size_t kReadSize = 16384;

    struct Handlers {
        // Bytes of one read (1 to kReadSize); the next read is asked for with read().
        std::function<void(ByteView)> received;
        // End of stream or a read or write error; nothing more is delivered afterwards.
        std::function<void()> ended;
        // Everything queued has been handed to the network.
        std::function<void()> drained;
    };

    virtual ~ViewerConnection() = default;
    virtual void start(Handlers handlers) = 0;
    virtual void read() = 0;  // arms one read; ignored while one is pending or after close
    // Queues a frame; false when the queue's cap refused it.
    virtual bool send(Bytes frame) = 0;
    virtual std::size_t queuedBytes() const = 0;
    // Drops the handlers and closes; callbacks already on their way do nothing.
    virtual void close() = 0;
};

// `socket` is a connected asio::ip::tcp::socket moved into a heap cell by the listener; this keeps
// asio out of the header.
std::shared_ptr<ViewerConnection> makeSocketViewerConnection(asio::io_context& context, void* connectedSocket,
                                                             std::size_t maximumQueuedBytes);

}  // namespace tovrelin::remote_host
