#include "remote/remote_desktop_framer.h"

#include <algorithm>

#include "remote/remote_desktop_error.h"

namespace tovrelin::remote {

namespace {
constexpr std::size_t kReserveAfter = 65'536;

// A frame's length: its first four bytes, most significant first.
std::size_t frameLength(const std::uint8_t* header) {
    return (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) | (std::size_t{header[2]} << 8) |
           std::size_t{header[3]};
}
// A frame this small gets room for all of it as soon as its length is in.
constexpr std::size_t kSmallFrame = 4096;

// Room for the frame `bytes` begin with (its length is in) when it is small; otherwise what is
// there, the rest coming as the buffer grows.
std::size_t roomFor(ByteView bytes) {
    const std::size_t whole = 4 + frameLength(bytes.data());
    return whole <= kSmallFrame ? std::max(bytes.size(), whole) : bytes.size();
}
}  // namespace

std::size_t RemoteDesktopFramer::wholeFrames(ByteView bytes) {
    std::size_t count = 0;
    for (std::size_t at = 0; bytes.size() - at >= 4 && count <= maximumMessagesPerCall; ++count) {
        const std::size_t length = frameLength(bytes.data() + at);
        if (length == 0 || length > maximumFrame || bytes.size() - at - 4 < length) break;
        at += 4 + length;
    }
    return count;
}

std::vector<RemoteDesktopMessage> RemoteDesktopFramer::receive(ByteView chunk) {
    // Both limits are checked before anything is buffered, so a refused chunk leaves no trace.
    if (chunk.size() > maximumChunk) throw RemoteDesktopError::invalid();
    if (bytes_.size() + chunk.size() > maximumBuffered) throw RemoteDesktopError::invalid();
    // With nothing buffered, frames are read from the chunk itself and only what follows the
    // last whole one is kept: most chunks hold whole frames, which then are never copied.
    const bool direct = bytes_.empty();
    if (!direct) bytes_.insert(bytes_.end(), chunk.begin(), chunk.end());
    const ByteView source = direct ? chunk : ByteView(bytes_);

    // Sized once for the whole frames that are in: a message is large, and growing the list
    // moves every message taken so far.
    std::vector<RemoteDesktopMessage> messages;
    if (const auto whole = wholeFrames(source); whole > 0) messages.reserve(whole);
    // Frames taken are cut off the buffer once, on the way out, also when a later one is refused
    // (a guard, so that the refusal passes through once rather than being caught and thrown
    // again). They are zeroed before they are cut off, so that what they carried (an unlock
    // password) is not left behind in the buffer's spare capacity. Read from the chunk, only the
    // rest is buffered.
    struct DropConsumed {
        Bytes& bytes;
        ByteView chunk;
        bool direct;
        std::size_t consumed = 0;
        ~DropConsumed() {
            if (direct) {
                const ByteView rest = chunk.subspan(consumed);
                if (rest.size() >= 4) bytes.reserve(roomFor(rest));
                bytes.assign(rest.begin(), rest.end());
                return;
            }
            const auto end = bytes.begin() + static_cast<std::ptrdiff_t>(consumed);
            std::fill(bytes.begin(), end, std::uint8_t{0});
            bytes.erase(bytes.begin(), end);
        }
    };
    {
        DropConsumed taken{bytes_, chunk, direct};
        while (source.size() - taken.consumed >= 4) {
            const std::uint8_t* header = source.data() + taken.consumed;
            const std::size_t length = frameLength(header);
            // Refused before the body arrives, so no one can make us wait for 4 GiB.
            if (length == 0 || length > maximumFrame) throw RemoteDesktopError::invalid();
            if (source.size() - taken.consumed - 4 < length) break;
            messages.push_back(RemoteDesktopMessage::decode(ByteView(header + 4, length)));
            taken.consumed += 4 + length;
            if (messages.size() > maximumMessagesPerCall) throw RemoteDesktopError::invalid();
        }
    }
    // Room for the whole frame once a good part of it is in, so a large frame arriving in small
    // reads is not moved each time the buffer grows. Not on the 4 length bytes alone: those would
    // let any peer commit 12 MiB per connection for free. The length was checked above.
    // A small frame is not moved as it grows either.
    if (bytes_.size() >= kReserveAfter) {
        bytes_.reserve(4 + frameLength(bytes_.data()));
    } else if (bytes_.size() >= 4) {
        bytes_.reserve(roomFor(bytes_));
    }
    return messages;
}

}  // namespace tovrelin::remote
