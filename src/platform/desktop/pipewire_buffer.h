#pragma once
// What one buffer of a screen-cast stream holds: the picture in its shared memory and the pointer
// in its cursor metadata. The producer is another process (the compositor, a portal backend, any
// node of the daemon), so every offset, size and stride it wrote is checked against the memory
// it mapped before anything is read; a picture that does not fit is dropped, not the stream.

#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>

#include <cstdint>
#include <optional>

#include "platform/desktop/pipewire_frame.h"

namespace tovrelin::desktop {

class PipeWireBufferReader {
public:
    // The largest pointer image taken, in pixels per edge.
    static constexpr int kCursorEdge = 1024;

    struct Reading {
        std::optional<PipeWireFrame> frame;    // a picture where it lies, with the pointer of the same buffer
        std::optional<PipeWireCursor> cursor;  // the pointer alone, when no picture came with it
    };

    // The stream's negotiated format (size and pixel order of the pictures).
    void setFormat(const spa_video_info_raw& format);

    // Reads `buffer`. Nothing for a buffer the producer marked as damaged; only the pointer when
    // the buffer has no picture, or a picture that does not fit its memory (counted and logged).
    // The picture is read where it lies, so it lasts only as long as the buffer is ours.
    Reading take(const spa_buffer& buffer);

    // Reads only the pointer of a buffer passed over for a newer one. The producer sends each
    // image once and then positions alone, so a new image or a hidden pointer there comes with
    // the next buffer taken, unless that one brings its own.
    void pass(const spa_buffer& buffer);

    // Pictures and pointer images dropped so far because they did not fit their memory.
    std::uint64_t dropped() const { return dropped_; }

private:
    struct Place {
        std::uint64_t offset;  // of the first row in the mapped memory
        std::ptrdiff_t stride;
    };
    std::optional<Place> placeOf(const spa_data& plane, const spa_chunk& chunk) const;
    std::optional<PipeWireCursor> cursorOf(const spa_buffer& buffer);
    static bool corrupted(const spa_buffer& buffer);
    static std::optional<std::uint64_t> pixelsOf(std::uint64_t bitmapAt, const spa_meta_bitmap& bitmap,
                                                 std::uint64_t metaSize);
    void drop(const char* what);

    std::uint32_t formatID_ = 0;  // a spa_video_format
    std::uint32_t width_ = 0, height_ = 0;
    std::uint64_t dropped_ = 0;
    std::optional<PipeWireCursor> passedShape_;  // the newest image or hiding in buffers passed over
};

}  // namespace tovrelin::desktop
