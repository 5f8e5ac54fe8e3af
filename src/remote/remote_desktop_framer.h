#pragma once
// Turns the byte stream of one connection direction into messages. A frame is a 4-byte big-endian
// length (1 to maximumFrame) and that many bytes of JSON.

#include <cstddef>
#include <vector>

#include "base/bytes.h"
#include "remote/remote_desktop_message.h"

namespace tovrelin::remote {

class RemoteDesktopFramer {
public:
    static constexpr std::size_t maximumFrame = RemoteDesktopMessage::maximumFrame;
    static constexpr std::size_t maximumChunk = maximumFrame + 4;              // larger chunks are refused
    static constexpr std::size_t maximumBuffered = maximumFrame + 4 + 65'536;  // never buffered beyond this
    static constexpr std::size_t maximumMessagesPerCall = 64;

    // Appends the chunk and returns every message completed by it, in order. Throws
    // RemoteDesktopError::invalid for a chunk or buffer over its limit (the buffer is then unchanged),
    // a frame length of 0 or above maximumFrame (checked as soon as the 4 length bytes are in), or a
    // 65th message in one call; a body that is not a valid message throws the decoder's JsonError.
    // After a failure no message is returned and the framer is not to be used again: frames taken
    // before the fault stay consumed, so the buffer starts with the frame that failed (after a 65th
    // message, with what follows it).
    std::vector<RemoteDesktopMessage> receive(ByteView chunk);

    const Bytes& bytes() const { return bytes_; }

private:
    // How many whole frames of a length the framer takes `bytes` begin with, counted up to one
    // past the most one call may return.
    static std::size_t wholeFrames(ByteView bytes);

    Bytes bytes_;
};

}  // namespace tovrelin::remote
