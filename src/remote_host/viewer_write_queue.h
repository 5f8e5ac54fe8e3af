#pragma once
// The outgoing frames of one viewer connection. Replies, stream frames, pointer updates and sound
// all go through it, so one write is on the wire at a time and frames leave in the order they were
// queued. The queued bytes are capped: a viewer that stops reading fills it, and the frame that
// would take it past the cap is refused (the connection is then closed by its owner).

#include <cstddef>
#include <deque>

#include "base/bytes.h"

namespace tovrelin::remote_host {

class ViewerWriteQueue {
public:
    explicit ViewerWriteQueue(std::size_t maximumBytes) : maximumBytes_(maximumBytes) {}

    // False, with nothing queued, when the frame would take the queue past the cap. A frame on
    // its own is always taken by an empty queue, so the cap can never make a large frame unsendable.
    bool push(Bytes frame);

    bool empty() const { return frames_.empty(); }
    // The frame being written, or to be written next.
    const Bytes& front() const { return frames_.front(); }
    void pop();
    // Pops the next frame and hands it over, for a writer that passes the bytes on whole.
    Bytes take();

    std::size_t queuedBytes() const { return queuedBytes_; }
    std::size_t maximumBytes() const { return maximumBytes_; }
    std::size_t size() const { return frames_.size(); }
    void clear();

private:
    std::size_t maximumBytes_;
    std::size_t queuedBytes_ = 0;
    std::deque<Bytes> frames_;
};

}  // namespace tovrelin::remote_host
