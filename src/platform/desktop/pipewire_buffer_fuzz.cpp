// Buffers of a screen-cast stream as another process may fill them: read by the stream's buffer
// reader, and the pointer then drawn into the picture the way the GNOME capture draws it (the
// newest image, its corner at the position less the hot spot). The input is a series of buffers
// read by one reader, as one stream reads them. Each buffer starts with a byte of flags:
//   bit 0 the picture is shaped: a chunk laid out to fit, whose edges the next bytes move
//   bit 1 the cursor metadata is shaped: a bitmap laid out to fit, likewise
//   bit 2 no data planes          bit 3 the header metadata marks the buffer damaged
//   bit 4 the chunk is flagged corrupted
//   bit 5 the negotiated size is taken raw (two 4-byte numbers) instead of 1 to 64
// (numbers of the input are big-endian; raw metadata bytes are laid out as the machine lays them)
// then the format, the size, the picture's layout and the cursor metadata (raw bytes unless
// shaped). Layouts as PipeWire's headers give them: spa/buffer/buffer.h (spa_buffer, spa_data,
// spa_chunk), spa/buffer/meta.h (spa_meta, spa_meta_header, spa_meta_cursor, spa_meta_bitmap),
// spa/param/video/raw.h (spa_video_info_raw). Each memory block is an allocation of exactly the
// size declared for it, so a read outside is caught.
// Checked: what is read fits what was asked for, a layout that fits is never dropped, and what
// is drawn stays inside the picture (the address checks see to that).

#include <spa/buffer/meta.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "base/testing/fuzz_input.h"
#include "platform/desktop/pipewire_buffer.h"
#include "platform/desktop/pipewire_capture.h"

using namespace tovrelin;
using namespace tovrelin::desktop;

namespace {

[[noreturn]] void fail(const char* what) { tovrelin::testing::invariantBroken(what); }

std::uint32_t u32(testing::FuzzInput& input) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | input.byte();
    return value;
}
std::int32_t i32(testing::FuzzInput& input) { return static_cast<std::int32_t>(u32(input)); }
std::uint32_t u16(testing::FuzzInput& input) { return std::uint32_t{input.byte()} << 8 | input.byte(); }

// A format id as a producer may send it: one of ours, or any other number.
std::uint32_t formatOf(std::uint8_t pick) {
    switch (pick % 5) {
        case 0: return SPA_VIDEO_FORMAT_BGRx;
        case 1: return SPA_VIDEO_FORMAT_BGRA;
        case 2: return SPA_VIDEO_FORMAT_RGBx;
        case 3: return SPA_VIDEO_FORMAT_RGBA;
        default: return pick;
    }
}

bool fourBytesPerPixel(std::uint32_t format) {
    return format == SPA_VIDEO_FORMAT_BGRx || format == SPA_VIDEO_FORMAT_BGRA || format == SPA_VIDEO_FORMAT_RGBx ||
           format == SPA_VIDEO_FORMAT_RGBA;
}

constexpr std::uint32_t kLargestMapping = 1u << 16;
constexpr std::uint32_t kLargestMeta = 1u << 14;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    testing::FuzzInput input(data, size);
    PipeWireBufferReader reader;
    std::optional<CursorImage> lastImage;  // what the capture keeps between buffers
    media::PixelBuffer scratch;
    for (int n = 0; n < 8 && !input.empty(); ++n) {
        const std::uint8_t flags = input.byte();
        spa_video_info_raw format{};
        // Stored as the format parser stores the id it was sent, whatever its number.
        const std::uint32_t formatID = formatOf(input.byte());
        std::memcpy(&format.format, &formatID, sizeof formatID);
        if (flags & 0x20) {
            format.size = {u32(input), u32(input)};
        } else {
            format.size = {1u + input.byte() % 64, 1u + input.byte() % 64};
        }
        reader.setFormat(format);

        // The picture's memory and its chunk.
        std::vector<std::uint8_t> memory;
        spa_chunk chunk{};
        bool fits = false;  // a layout that fits, which must be read
        if (flags & 0x01) {
            const std::uint64_t width = format.size.width, height = format.size.height;
            const std::uint32_t offset = input.byte();
            const std::uint64_t stride = width * 4 + input.byte() % 16;
            const int slack = static_cast<std::int8_t>(input.byte());
            const int sizeSlack = static_cast<std::int8_t>(input.byte());
            const std::int64_t needed = std::int64_t((height - 1) * stride + width * 4);
            const std::int64_t maxsize = offset + needed + slack;
            if (maxsize < 0 || maxsize > kLargestMapping || stride > INT32_MAX) continue;
            memory.resize(std::size_t(maxsize));
            const std::int64_t chunkSize = std::max<std::int64_t>(0, needed + sizeSlack);
            chunk = {offset, std::uint32_t(chunkSize), std::int32_t(stride), 0};
            fits = slack >= 0 && sizeSlack >= 0 && width >= 1 && height >= 1 &&
                   width <= media::PixelBuffer::kMaximumEdge && height <= media::PixelBuffer::kMaximumEdge &&
                   fourBytesPerPixel(formatID);
        } else {
            memory.resize(std::min(u16(input), kLargestMapping));
            chunk = {u32(input), u32(input), i32(input), 0};
        }
        if (flags & 0x10) chunk.flags = SPA_CHUNK_FLAG_CORRUPTED;
        if (!memory.empty()) std::memset(memory.data(), 0x5a, memory.size());

        // The cursor metadata.
        std::vector<std::uint8_t> meta;
        bool imageFits = false;
        spa_meta_cursor cursor{};
        if (flags & 0x02) {
            cursor.id = 1;
            cursor.position = {i32(input), i32(input)};
            cursor.hotspot = {i32(input), i32(input)};
            cursor.bitmap_offset = sizeof(spa_meta_cursor);
            spa_meta_bitmap bitmap{};
            bitmap.format = input.byte() % 2 ? SPA_VIDEO_FORMAT_RGBA : SPA_VIDEO_FORMAT_BGRA;
            bitmap.size = {1u + input.byte() % 32, 1u + input.byte() % 32};
            bitmap.stride = std::int32_t(bitmap.size.width * 4 + input.byte() % 8);
            bitmap.offset = sizeof(spa_meta_bitmap);
            const int slack = static_cast<std::int8_t>(input.byte());
            const std::int64_t wanted = std::int64_t(sizeof cursor + sizeof bitmap) +
                                        std::int64_t(bitmap.size.height - 1) * bitmap.stride + bitmap.size.width * 4 +
                                        slack;
            meta.resize(std::size_t(std::clamp<std::int64_t>(wanted, 0, kLargestMeta)));
            imageFits = slack >= 0;
            if (!meta.empty()) std::memcpy(meta.data(), &cursor, std::min(sizeof cursor, meta.size()));
            if (meta.size() > sizeof cursor) {
                std::memcpy(meta.data() + sizeof cursor, &bitmap, std::min(sizeof bitmap, meta.size() - sizeof cursor));
            }
            for (std::size_t i = sizeof cursor + sizeof bitmap; i < meta.size(); ++i) {
                meta[i] = static_cast<std::uint8_t>(i * 13);
            }
        } else {
            const auto bytes = input.bytes(std::min<std::uint32_t>(input.byte() * 2u, kLargestMeta));
            meta.assign(bytes.begin(), bytes.end());
            if (meta.size() >= sizeof cursor) std::memcpy(&cursor, meta.data(), sizeof cursor);
        }

        spa_meta_header header{};
        header.flags = flags & 0x08 ? SPA_META_HEADER_FLAG_CORRUPTED : 0;
        spa_meta metas[2] = {{SPA_META_Header, sizeof header, &header},
                             {SPA_META_Cursor, std::uint32_t(meta.size()), meta.empty() ? nullptr : meta.data()}};
        spa_data plane{};
        plane.type = SPA_DATA_MemFd;
        plane.maxsize = std::uint32_t(memory.size());
        plane.data = memory.empty() ? nullptr : memory.data();
        plane.chunk = &chunk;
        spa_buffer buffer{};
        buffer.n_metas = 2;
        buffer.metas = metas;
        buffer.n_datas = flags & 0x04 ? 0 : 1;
        buffer.datas = flags & 0x04 ? nullptr : &plane;

        auto reading = reader.take(buffer);
        const bool damaged = flags & 0x18;
        if (reading.frame && reading.cursor) fail("a picture and a separate pointer at once");
        if (fits && !damaged && !(flags & 0x04) && !reading.frame) fail("a picture that fits was dropped");
        if (reading.frame && (std::uint32_t(reading.frame->picture.pixels.width) != format.size.width ||
                              std::uint32_t(reading.frame->picture.pixels.height) != format.size.height)) {
            fail("a picture of another size");
        }
        const auto& pointer = reading.frame ? reading.frame->cursor : reading.cursor;
        if ((flags & 0x02) && imageFits && !(flags & 0x08) && !(pointer && pointer->image)) {
            fail("a pointer image that fits was dropped");
        }
        if (pointer) {
            if (pointer->x != cursor.position.x || pointer->y != cursor.position.y) fail("the pointer moved");
            if (pointer->image) {
                const auto& image = *pointer->image;
                if (image.width < 1 || image.height < 1 || image.width > PipeWireBufferReader::kCursorEdge ||
                    image.height > PipeWireBufferReader::kCursorEdge ||
                    image.argb.size() != std::size_t(image.width * image.height * 4)) {
                    fail("a pointer image of no sound size");
                }
                lastImage = image;
            }
        }
        // Drawn as the GNOME capture draws it: the display's position of the pointer less the
        // image's hot spot, the display at the origin; into the picture read where it lies (at an
        // even size), or into a copy of it (scaled frames).
        if (reading.frame) {
            const auto& pixels = reading.frame->picture.pixels;
            const bool drawn = lastImage && pointer;
            const DesktopPoint corner =
                drawn ? DesktopPoint{pointer->x - lastImage->hotspotX, pointer->y - lastImage->hotspotY}
                      : DesktopPoint{};
            if (pixels.width % 2 == 0 && pixels.height % 2 == 0) {
                media::PixelBuffer nv12(media::PixelFormat::nv12, pixels.width, pixels.height);
                convertWithPointer(pixels, drawn ? &*lastImage : nullptr, corner, scratch, nv12);
            }
            auto picture = copyPicture(reading.frame->picture);
            if (drawn) drawPointer(picture, *lastImage, corner);
        }
    }
    return 0;
}
