#pragma once
// A viewer connection without a network, for tests, the fuzz target and benchmarks: the caller
// hands in the viewer's bytes and takes the host's frames.

#include <algorithm>
#include <memory>
#include <vector>

#include "remote_host/remote_desktop_service.h"
#include "remote_host/viewer_connection.h"
#include "remote_host/viewer_write_queue.h"

namespace tovrelin::remote_host::testing {

class MemoryViewerConnection final : public ViewerConnection {
public:
    explicit MemoryViewerConnection(std::size_t maximumQueuedBytes = 2 * (12'582'912 + 4))
        : queue_(maximumQueuedBytes) {}

    void start(Handlers handlers) override { handlers_ = std::make_shared<const Handlers>(std::move(handlers)); }
    void read() override {
        if (!closed_) reading_ = true;
    }
    bool send(Bytes frame) override { return !closed_ && queue_.push(std::move(frame)); }
    std::size_t queuedBytes() const override { return queue_.queuedBytes(); }
    void close() override {
        closed_ = true;
        reading_ = false;
        handlers_.reset();  // a handler running now holds its own reference
    }

    // The viewer's side.
    void deliver(ByteView bytes) { inbox_.insert(inbox_.end(), bytes.begin(), bytes.end()); }
    void deliverEnd() { endPending_ = true; }
    // Hands over what the host asked to read and what it wrote; true while anything moved.
    bool pump() {
        bool moved = false;
        if (!queue_.empty()) {
            while (!queue_.empty()) written_.push_back(queue_.take());
            moved = true;
            if (auto handlers = handlers_; handlers && handlers->drained) handlers->drained();
        }
        if (reading_ && !inbox_.empty()) {
            reading_ = false;
            const auto count = std::min(inbox_.size(), kReadSize);
            // One read buffer, kept from read to read and wiped after each, as a socket connection's.
            chunk_.assign(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(count));
            inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(count));
            if (auto handlers = handlers_; handlers && handlers->received) handlers->received(chunk_);
            std::fill(chunk_.begin(), chunk_.end(), std::uint8_t{0});
            moved = true;
        } else if (reading_ && endPending_) {
            reading_ = false;
            endPending_ = false;
            auto handlers = handlers_;
            close();
            if (handlers && handlers->ended) handlers->ended();
            moved = true;
        }
        return moved;
    }

    bool closed() const { return closed_; }
    std::vector<Bytes>& written() { return written_; }

    // Makes a connection that nothing else holds any more like a new one, keeping the room its
    // buffers have: the fuzz target hands the same two to every input.
    void reuse() {
        queue_.clear();
        handlers_.reset();
        inbox_.clear();
        written_.clear();
        reading_ = false;
        closed_ = false;
        endPending_ = false;
    }
    // Room for `bytes` handed over at once, a read and `frames` frames written, taken now.
    void reserve(std::size_t bytes, std::size_t frames) {
        inbox_.reserve(bytes);
        chunk_.reserve(kReadSize);
        written_.reserve(frames);
    }

private:
    ViewerWriteQueue queue_;
    std::shared_ptr<const Handlers> handlers_;
    Bytes inbox_;
    Bytes chunk_;
    std::vector<Bytes> written_;
    bool reading_ = false;
    bool closed_ = false;
    bool endPending_ = false;
};

}  // namespace tovrelin::remote_host::testing
