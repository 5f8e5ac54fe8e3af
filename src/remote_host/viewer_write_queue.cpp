/*
 * Keeps queuedBytes_ equal to the total size of frames_; pop and take need a non-empty queue.
 */
#include "remote_host/viewer_write_queue.h"

#include <utility>

namespace tovrelin::remote_host {

bool ViewerWriteQueue::push(Bytes frame) {
    // Clamping keeps the unsigned subtraction from wrapping: cap 100 with 150 queued leaves room
    // 0.
    if (!frames_.empty() && frame.size() > maximumBytes_ - std::min(queuedBytes_, maximumBytes_)) return false;
    queuedBytes_ += frame.size();
    frames_.push_back(std::move(frame));
    return true;
}

void ViewerWriteQueue::pop() {
    queuedBytes_ -= frames_.front().size();
    frames_.pop_front();
}

Bytes ViewerWriteQueue::take() {
    Bytes frame = std::move(frames_.front());
    // Measured on the moved-out frame, as the deque's slot may now be empty.
    queuedBytes_ -= frame.size();
    frames_.pop_front();
    return frame;
}

void ViewerWriteQueue::clear() {
    frames_.clear();
    queuedBytes_ = 0;
}

}  // namespace tovrelin::remote_host
