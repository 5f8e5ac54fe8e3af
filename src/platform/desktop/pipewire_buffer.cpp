#include "platform/desktop/pipewire_buffer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/log.h"

namespace tovrelin::desktop {

namespace {

// Formats are compared as the numbers the producer sent: one outside the enumeration is no
// value of it.
bool redFirst(std::uint32_t format) { return format == SPA_VIDEO_FORMAT_RGBx || format == SPA_VIDEO_FORMAT_RGBA; }

Logger& log() {
    static Logger logger("dev.tovrelin.remote-desktop", "pipewire");
    return logger;
}

}  // namespace

// Where the metadata holds the bitmap's pixels: the offset of the first byte past the bitmap
// header, or none when they do not lie wholly inside the metadata's own size.
std::optional<std::uint64_t> PipeWireBufferReader::pixelsOf(std::uint64_t bitmapAt, const spa_meta_bitmap& bitmap,
                                                            std::uint64_t metaSize) {
    const std::uint64_t width = bitmap.size.width, height = bitmap.size.height;
    if (bitmap.offset < sizeof(spa_meta_bitmap) || bitmap.stride < 0 || std::uint64_t(bitmap.stride) < width * 4) {
        return std::nullopt;
    }
    const std::uint64_t at = bitmapAt + bitmap.offset;
    const std::uint64_t length = (height - 1) * std::uint64_t(bitmap.stride) + width * 4;
    if (at > metaSize || length > metaSize - at) return std::nullopt;
    return at;
}

std::optional<PipeWireCursor> PipeWireBufferReader::cursorOf(const spa_buffer& buffer) {
    const spa_meta* meta = spa_buffer_find_meta(&buffer, SPA_META_Cursor);
    if (!meta || !meta->data || meta->size < sizeof(spa_meta_cursor)) return std::nullopt;
    // Copied out: the producer places the structures, so they need not be aligned.
    const auto* bytes = static_cast<const std::uint8_t*>(meta->data);
    spa_meta_cursor header;
    std::memcpy(&header, bytes, sizeof header);
    if (!spa_meta_cursor_is_valid(&header)) return std::nullopt;
    PipeWireCursor cursor;
    cursor.x = header.position.x;
    cursor.y = header.position.y;
    // An offset below the cursor's own size brings no bitmap.
    if (header.bitmap_offset < sizeof(spa_meta_cursor)) return cursor;
    cursor.visible = true;
    if (std::uint64_t{header.bitmap_offset} + sizeof(spa_meta_bitmap) > meta->size) {
        drop("a pointer image whose bitmap lies outside its metadata");
        return cursor;
    }
    spa_meta_bitmap bitmap;
    std::memcpy(&bitmap, bytes + header.bitmap_offset, sizeof bitmap);
    const std::uint32_t format = bitmap.format;
    // A bitmap without size or without pixel data (offset 0) hides the pointer.
    if (bitmap.size.width == 0 || bitmap.size.height == 0 || bitmap.offset == 0) {
        cursor.visible = false;
        return cursor;
    }
    if (bitmap.size.width > kCursorEdge || bitmap.size.height > kCursorEdge ||
        (format != SPA_VIDEO_FORMAT_RGBA && format != SPA_VIDEO_FORMAT_BGRA)) {
        return cursor;
    }
    const auto pixelsAt = pixelsOf(header.bitmap_offset, bitmap, meta->size);
    if (!pixelsAt) {
        drop("a pointer image that does not fit its metadata");
        return cursor;
    }
    CursorImage image;
    image.width = bitmap.size.width;
    image.height = bitmap.size.height;
    image.hotspotX = header.hotspot.x;
    image.hotspotY = header.hotspot.y;
    // The metadata's id names the pointer, not its image (the compositor sends one id for every
    // shape): whoever gathers the images numbers them.
    image.serial = 0;
    image.argb.resize(static_cast<std::size_t>(image.width * image.height * 4));
    const std::uint8_t* pixels = bytes + *pixelsAt;
    // Premultiplied ARGB words, little endian: B G R A in memory.
    for (std::int64_t y = 0; y < image.height; ++y) {
        for (std::int64_t x = 0; x < image.width; ++x) {
            const std::uint8_t* p = pixels + y * bitmap.stride + x * 4;
            std::uint8_t* q = image.argb.data() + (y * image.width + x) * 4;
            const unsigned alpha = p[3];
            const unsigned r = format == SPA_VIDEO_FORMAT_RGBA ? p[0] : p[2];
            const unsigned b = format == SPA_VIDEO_FORMAT_RGBA ? p[2] : p[0];
            q[0] = static_cast<std::uint8_t>((b * alpha + 127) / 255);
            q[1] = static_cast<std::uint8_t>((p[1] * alpha + 127) / 255);
            q[2] = static_cast<std::uint8_t>((r * alpha + 127) / 255);
            q[3] = static_cast<std::uint8_t>(alpha);
        }
    }
    cursor.image = std::move(image);
    return cursor;
}

void PipeWireBufferReader::setFormat(const spa_video_info_raw& format) {
    // Read as the number it holds: the parser stores whatever id the producer sent there.
    std::memcpy(&formatID_, &format.format, sizeof formatID_);
    width_ = format.size.width;
    height_ = format.size.height;
}

// Counted, and logged at the 1st, 2nd, 4th, 8th... drop: a producer that keeps sending such
// buffers fills no log.
void PipeWireBufferReader::drop(const char* what) {
    ++dropped_;
    if ((dropped_ & (dropped_ - 1)) == 0) {
        log().error(std::string("dropped ") + what + " (" + std::to_string(dropped_) + " so far)");
    }
}

bool PipeWireBufferReader::corrupted(const spa_buffer& buffer) {
    const spa_meta* meta = spa_buffer_find_meta(&buffer, SPA_META_Header);
    if (!meta || !meta->data || meta->size < sizeof(spa_meta_header)) return false;
    spa_meta_header header;
    std::memcpy(&header, meta->data, sizeof header);
    return header.flags & SPA_META_HEADER_FLAG_CORRUPTED;
}

void PipeWireBufferReader::pass(const spa_buffer& buffer) {
    if (corrupted(buffer)) return;
    auto cursor = cursorOf(buffer);
    if (cursor && cursor->visible.has_value()) passedShape_ = std::move(cursor);
}

PipeWireBufferReader::Reading PipeWireBufferReader::take(const spa_buffer& buffer) {
    Reading reading;
    auto cursor = cursorOf(buffer);
    if (corrupted(buffer)) return reading;
    if (passedShape_) {
        // Read in order, the passed-over shape would stand until this buffer's own.
        if (!cursor) {
            cursor = std::move(passedShape_);
        } else if (!cursor->visible.has_value()) {
            cursor->visible = passedShape_->visible;
            cursor->image = std::move(passedShape_->image);
        }
        passedShape_.reset();
    }
    const spa_data* plane = buffer.n_datas > 0 ? buffer.datas : nullptr;
    const spa_chunk* chunk = plane ? plane->chunk : nullptr;
    const bool picture = plane && plane->data && chunk && chunk->size > 0 && !(chunk->flags & SPA_CHUNK_FLAG_CORRUPTED);
    const auto place = picture ? placeOf(*plane, *chunk) : std::nullopt;
    if (!place) {
        if (picture) drop("a picture that does not fit its buffer, or of a size or format not read");
        reading.cursor = std::move(cursor);
        return reading;
    }
    PipeWireFrame frame;
    frame.picture.pixels = {static_cast<const std::uint8_t*>(plane->data) + place->offset, place->stride,
                            static_cast<int>(width_), static_cast<int>(height_),
                            redFirst(formatID_) ? media::RgbOrder::rgb : media::RgbOrder::bgr};
    frame.picture.opaque = formatID_ == SPA_VIDEO_FORMAT_BGRx || formatID_ == SPA_VIDEO_FORMAT_RGBx;
    frame.cursor = std::move(cursor);
    reading.frame = std::move(frame);
    return reading;
}

// Where the picture lies in the mapped memory: its rows of `stride` bytes from the chunk's offset,
// the last row its own width, all inside both the chunk's valid data and the mapping (`maxsize`).
// None when the negotiated size is no picture or the rows do not fit.
std::optional<PipeWireBufferReader::Place> PipeWireBufferReader::placeOf(const spa_data& plane,
                                                                         const spa_chunk& chunk) const {
    const std::uint64_t width = width_, height = height_;
    const bool fourBytes = formatID_ == SPA_VIDEO_FORMAT_BGRx || formatID_ == SPA_VIDEO_FORMAT_BGRA ||
                           formatID_ == SPA_VIDEO_FORMAT_RGBx || formatID_ == SPA_VIDEO_FORMAT_RGBA;
    if (!fourBytes || width < 1 || height < 1 || width > media::PixelBuffer::kMaximumEdge ||
        height > media::PixelBuffer::kMaximumEdge) {
        return std::nullopt;
    }
    // No stride said: rows follow each other.
    const std::uint64_t stride = chunk.stride > 0 ? std::uint64_t(chunk.stride) : width * 4;
    if (stride < width * 4 || chunk.offset > plane.maxsize) return std::nullopt;
    // The chunk's size counts only up to the end of the mapping.
    const std::uint64_t valid = std::min<std::uint64_t>(chunk.size, plane.maxsize - chunk.offset);
    if ((height - 1) * stride + width * 4 > valid) return std::nullopt;
    return Place{chunk.offset, static_cast<std::ptrdiff_t>(stride)};
}

}  // namespace tovrelin::desktop
