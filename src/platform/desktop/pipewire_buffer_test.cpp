// Buffers of a screen-cast stream as a producer may fill them, well formed or not, read the way
// the stream reads each one it takes, and the pointer then drawn into the picture the way a
// capture draws it. Every buffer and metadata block is its own heap allocation of exactly the
// size the producer declared, so a read outside it is caught by the address checks.

#include "platform/desktop/pipewire_buffer.h"

#include <gtest/gtest.h>

#include <spa/buffer/meta.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/log.h"
#include "platform/desktop/pipewire_capture.h"
#include "platform/media/nv12_conversion.h"

namespace tovrelin::desktop {
namespace {

// What a producer writes. Layouts from PipeWire's headers:
// spa/buffer/buffer.h: struct spa_chunk { uint32_t offset; uint32_t size; int32_t stride; int32_t flags; },
//   struct spa_data { uint32_t type, flags; int64_t fd; uint32_t mapoffset, maxsize; void *data; struct spa_chunk
//   *chunk; }, struct spa_buffer { uint32_t n_metas, n_datas; struct spa_meta *metas; struct spa_data *datas; };
// spa/buffer/meta.h: struct spa_meta { uint32_t type, size; void *data; },
//   struct spa_meta_cursor { uint32_t id, flags; struct spa_point position, hotspot; uint32_t bitmap_offset; },
//   struct spa_meta_bitmap { uint32_t format; struct spa_rectangle size; int32_t stride; uint32_t offset; };
// spa/param/video/raw.h: struct spa_video_info_raw (format, size) as negotiated.
struct Shape {
    std::uint32_t width = 64, height = 64;
    std::uint32_t format = SPA_VIDEO_FORMAT_BGRx;  // any id a producer may send
    std::uint32_t dataPlanes = 1;
    std::uint32_t maxsize = 64 * 64 * 4;  // what the producer mapped
    spa_chunk chunk{0, 64 * 64 * 4, 256, 0};
    // The cursor metadata block: none when its size is 0. A 2×2 image by default, as the
    // compositor lays it out: the bitmap right after the cursor, its pixels right after the bitmap.
    std::uint32_t metaSize = sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + 2 * 2 * 4;
    spa_meta_cursor cursor{1, 0, {10, 20}, {1, 1}, sizeof(spa_meta_cursor)};
    spa_meta_bitmap bitmap{SPA_VIDEO_FORMAT_BGRA, {2, 2}, 2 * 4, sizeof(spa_meta_bitmap)};
};

class ProducedBuffer {
public:
    explicit ProducedBuffer(const Shape& shape) : memory_(shape.maxsize), meta_(shape.metaSize), chunk_(shape.chunk) {
        for (std::size_t i = 0; i < memory_.size(); ++i) memory_[i] = static_cast<std::uint8_t>(i * 7 + 1);
        // Opaque white wherever a pointer image may lie.
        if (!meta_.empty()) {
            std::memset(meta_.data(), 0xFF, meta_.size());
            std::memcpy(meta_.data(), &shape.cursor, std::min<std::size_t>(sizeof shape.cursor, meta_.size()));
        }
        // A bitmap only where the cursor says one lies: an offset within the cursor brings none.
        if (shape.cursor.bitmap_offset >= sizeof shape.cursor && shape.cursor.bitmap_offset < meta_.size()) {
            std::memcpy(meta_.data() + shape.cursor.bitmap_offset, &shape.bitmap,
                        std::min<std::size_t>(sizeof shape.bitmap, meta_.size() - shape.cursor.bitmap_offset));
        }
        data_.type = SPA_DATA_MemFd;
        data_.maxsize = shape.maxsize;
        data_.data = memory_.data();
        data_.chunk = &chunk_;
        meta_header_.type = SPA_META_Cursor;
        meta_header_.size = shape.metaSize;
        meta_header_.data = meta_.data();
        buffer_.n_metas = shape.metaSize > 0 ? 1 : 0;
        buffer_.metas = &meta_header_;
        buffer_.n_datas = shape.dataPlanes;
        buffer_.datas = shape.dataPlanes > 0 ? &data_ : nullptr;
    }
    const spa_buffer& buffer() const { return buffer_; }
    const std::vector<std::uint8_t>& memory() const { return memory_; }

private:
    std::vector<std::uint8_t> memory_;
    std::vector<std::uint8_t> meta_;
    spa_chunk chunk_;
    spa_data data_{};
    spa_meta meta_header_{};
    spa_buffer buffer_{};
};

spa_video_info_raw formatOf(const Shape& shape) {
    spa_video_info_raw format{};
    // As the format parser stores it: the id sent, whether the enumeration has it or not.
    std::memcpy(&format.format, &shape.format, sizeof shape.format);
    format.size = {shape.width, shape.height};
    return format;
}

// Whether two NV12 pictures of one size hold the same picture bytes.
bool sameNv12(const media::PixelBuffer& a, const media::PixelBuffer& b) {
    for (int p = 0; p < 2; ++p) {
        for (int y = 0; y < a.rows(p); ++y) {
            if (std::memcmp(a.plane(p) + y * a.stride(p), b.plane(p) + y * b.stride(p),
                            static_cast<std::size_t>(a.rowBytes(p))) != 0) {
                return false;
            }
        }
    }
    return true;
}

struct Expected {
    bool picture = true;
    bool cursor = true;
    bool image = true;
    std::optional<bool> visible = true;  // none: the buffer says nothing of it
    std::uint64_t dropped = 0;
};

struct BufferCase {
    const char* name;
    std::function<void(Shape&)> shape;
    Expected expected;
};

// Named in the test's listing by its name, not its bytes.
void PrintTo(const BufferCase& c, std::ostream* out) { *out << c.name; }

const BufferCase kCases[] = {
    {"WellFormed", [](Shape&) {}, {}},
    {"PictureFillsItsBufferWithAnUnpaddedLastRow",
     [](Shape& s) {
         s.chunk.stride = 260;
         s.maxsize = 63 * 260 + 64 * 4;
         s.chunk.size = s.maxsize;
     },
     {}},
    // Offset 4096 of a 16384-byte buffer that a 64×64 picture of stride 256 fills whole.
    {"ChunkOffsetLeavesNoRoomForThePicture",
     [](Shape& s) {
         s.chunk.offset = 4096;
         s.maxsize = 16384;
     },
     {.picture = false, .dropped = 1}},
    {"ChunkStartsPastItsBuffer", [](Shape& s) { s.chunk.offset = 65536; }, {.picture = false, .dropped = 1}},
    {"ChunkSmallerThanItsPicture", [](Shape& s) { s.chunk.size = 8192; }, {.picture = false, .dropped = 1}},
    {"StrideShorterThanARow", [](Shape& s) { s.chunk.stride = 128; }, {.picture = false, .dropped = 1}},
    {"FormatOutsideTheEnumeration", [](Shape& s) { s.format = 204; }, {.picture = false, .dropped = 1}},
    {"NoDataPlanes", [](Shape& s) { s.dataPlanes = 0; }, {.picture = false}},
    // Cursor metadata of 52 bytes, its bitmap said to be 64 KiB further on.
    {"BitmapOffsetPastTheMetadata",
     [](Shape& s) {
         s.metaSize = sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap);
         s.cursor.bitmap_offset = 65536;
     },
     {.image = false, .dropped = 1}},
    // A 64×64 RGBA image of stride 256 declared inside the same 52 bytes.
    {"BitmapLargerThanTheMetadata",
     [](Shape& s) {
         s.metaSize = sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap);
         s.bitmap = {SPA_VIDEO_FORMAT_RGBA, {64, 64}, 256, sizeof(spa_meta_bitmap)};
     },
     {.image = false, .dropped = 1}},
    {"BitmapStrideShorterThanARow", [](Shape& s) { s.bitmap.stride = 4; }, {.image = false, .dropped = 1}},
    {"BitmapWithoutPixelsHidesThePointer", [](Shape& s) { s.bitmap.offset = 0; }, {.image = false, .visible = false}},
    // A position alone leaves the pointer shown or hidden as it was.
    {"PositionAloneSaysNothingOfTheShape",
     [](Shape& s) {
         s.cursor.bitmap_offset = 0;
         s.metaSize = sizeof(spa_meta_cursor);
     },
     {.image = false, .visible = std::nullopt}},
    {"CursorMetadataShorterThanACursor",
     [](Shape& s) { s.metaSize = sizeof(spa_meta_cursor) - 1; },
     {.cursor = false, .image = false}},
    // A 1×1 pointer whose hot spot lies 2^31 pixels off: drawn nowhere, without overflowing.
    {"HotspotAtTheSmallestInteger",
     [](Shape& s) {
         s.metaSize = sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + 4;
         s.cursor.position = {0, 0};
         s.cursor.hotspot = {INT32_MIN, 0};
         s.bitmap = {SPA_VIDEO_FORMAT_BGRA, {1, 1}, 4, sizeof(spa_meta_bitmap)};
     },
     {}},
    {"PositionAndHotspotAtTheIntegerEnds",
     [](Shape& s) {
         s.cursor.position = {INT32_MIN, INT32_MAX};
         s.cursor.hotspot = {INT32_MAX, INT32_MIN};
     },
     {}},
};

class PipeWireBufferReading : public ::testing::TestWithParam<BufferCase> {};

TEST_P(PipeWireBufferReading, ReadsOnlyWhatFitsAndDrawsThePointerWithinThePicture) {
    const auto& c = GetParam();
    Shape shape;
    c.shape(shape);
    LogCapture log;
    PipeWireBufferReader reader;
    reader.setFormat(formatOf(shape));
    ProducedBuffer produced(shape);
    auto reading = reader.take(produced.buffer());

    EXPECT_EQ(reading.frame.has_value(), c.expected.picture);
    const auto& cursor = reading.frame ? reading.frame->cursor : reading.cursor;
    ASSERT_EQ(cursor.has_value(), c.expected.cursor) << "the pointer comes with the picture or alone";
    EXPECT_EQ(reader.dropped(), c.expected.dropped);
    if (c.expected.dropped > 0) {
        EXPECT_TRUE(log.contains("(1 so far)")) << "a drop is logged with its count";
    }
    if (cursor) {
        EXPECT_EQ(cursor->x, shape.cursor.position.x);
        EXPECT_EQ(cursor->y, shape.cursor.position.y);
        EXPECT_EQ(cursor->visible, c.expected.visible);
        EXPECT_EQ(cursor->image.has_value(), c.expected.image);
    }
    if (reading.frame) {
        // Read where it lies: in the producer's memory, whose bounds the address checks watch.
        auto picture = copyPicture(reading.frame->picture);
        // The last pixel of the picture, as the producer wrote it (B G R x; x read as opaque).
        const std::size_t last =
            shape.chunk.offset + std::size_t{shape.height - 1} * shape.chunk.stride + (shape.width - 1) * 4;
        const std::uint8_t* out =
            picture.plane(0) + (picture.height() - 1) * picture.stride(0) + (picture.width() - 1) * 4;
        EXPECT_EQ(out[0], produced.memory()[last]);
        EXPECT_EQ(out[2], produced.memory()[last + 2]);
        EXPECT_EQ(out[3], 0xFF);
        if (cursor && cursor->image) {
            // Where the capture puts the image: the pointer's position less the hot spot.
            const media::PixelBuffer before = picture;
            const DesktopPoint corner{cursor->x - cursor->image->hotspotX, cursor->y - cursor->image->hotspotY};
            // Drawn in while the picture is converted where it lies, the same as into a copy.
            media::PixelBuffer scratch, inPlace(media::PixelFormat::nv12, picture.width(), picture.height());
            convertWithPointer(reading.frame->picture.pixels, &*cursor->image, corner, scratch, inPlace);
            drawPointer(picture, *cursor->image, corner);
            media::PixelBuffer expected(media::PixelFormat::nv12, picture.width(), picture.height());
            media::convertToNv12(media::pixelsOf(picture), expected, 0, 0);
            EXPECT_TRUE(sameNv12(inPlace, expected));
            const bool inside = corner.x > -cursor->image->width && corner.x < picture.width() &&
                                corner.y > -cursor->image->height && corner.y < picture.height();
            const bool changed = std::memcmp(before.plane(0), picture.plane(0),
                                             static_cast<std::size_t>(picture.stride(0)) * picture.height()) != 0;
            EXPECT_EQ(changed, inside) << "drawn where it lies on the picture, and only there";
        }
    }

    // The stream goes on: the next well-formed buffer is read whole.
    Shape good;
    ProducedBuffer next(good);
    reader.setFormat(formatOf(good));
    auto after = reader.take(next.buffer());
    ASSERT_TRUE(after.frame);
    EXPECT_TRUE(after.frame->cursor && after.frame->cursor->image);
    EXPECT_EQ(reader.dropped(), c.expected.dropped);
}

INSTANTIATE_TEST_SUITE_P(ProducedBuffers, PipeWireBufferReading, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<BufferCase>& info) { return std::string(info.param.name); });

// Buffers the stream passes over for a newer one: the producer sends a pointer image (or its
// hiding) once, then positions alone, so the shape of a buffer passed over comes with the next one
// taken unless that brings its own, and only once.
namespace pointers {

// A picture with the pointer's position alone (no new image).
void positionOnly(Shape& s) {
    s.cursor.bitmap_offset = 0;
    s.metaSize = sizeof(spa_meta_cursor);
}
// A picture with a new `edge`-pixel image.
std::function<void(Shape&)> image(std::uint32_t edge) {
    return [edge](Shape& s) {
        s.bitmap.size = {edge, edge};
        s.bitmap.stride = static_cast<std::int32_t>(edge * 4);
        s.metaSize = sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + edge * edge * 4;
    };
}
// The pointer hidden: a bitmap without size.
void hidden(Shape& s) {
    s.bitmap.size = {0, 0};
    s.metaSize = sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap);
}
void noCursor(Shape& s) { s.metaSize = 0; }
void noPicture(Shape& s) { s.chunk.size = 0; }

}  // namespace pointers

TEST(PipeWireBufferReading, APointerShapeInABufferPassedOverComesWithTheNextBufferTaken) {
    using namespace pointers;
    using Change = std::function<void(Shape&)>;
    struct Case {
        const char* name;
        std::vector<Change> passed;
        std::vector<Change> taken;    // applied in order to one buffer
        std::optional<bool> visible;  // none: left as it was
        std::int64_t imageEdge;       // 0: no image
        int x;                        // where the pointer is said to be
    };
    const Case cases[] = {
        {"an image before a position", {image(3)}, {positionOnly}, true, 3, 10},
        {"the newer of two images", {image(3), image(5)}, {positionOnly}, true, 5, 10},
        {"an image then a position, before a position", {image(3), positionOnly}, {positionOnly}, true, 3, 10},
        {"a hiding before a position", {hidden}, {positionOnly}, false, 0, 10},
        {"an image then a hiding", {image(3), hidden}, {positionOnly}, false, 0, 10},
        {"an image before a buffer with its own", {image(3)}, {image(5)}, true, 5, 10},
        {"an image before a hiding", {image(3)}, {hidden}, false, 0, 10},
        {"an image before a position without a picture", {image(3)}, {positionOnly, noPicture}, true, 3, 10},
        {"an image before a buffer without a pointer", {image(3)}, {noCursor}, true, 3, 7},
        {"positions alone", {positionOnly}, {positionOnly}, std::nullopt, 0, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PipeWireBufferReader reader;
        reader.setFormat(formatOf(Shape{}));
        for (const auto& change : c.passed) {
            Shape shape;
            shape.cursor.position = {7, 8};
            change(shape);
            ProducedBuffer passed(shape);
            reader.pass(passed.buffer());
        }
        Shape shape;
        for (const auto& change : c.taken) change(shape);
        ProducedBuffer taken(shape);
        auto reading = reader.take(taken.buffer());
        const auto& cursor = reading.frame ? reading.frame->cursor : reading.cursor;
        ASSERT_TRUE(cursor);
        EXPECT_EQ(cursor->x, c.x);
        EXPECT_EQ(cursor->visible, c.visible);
        EXPECT_EQ(cursor->image ? cursor->image->width : 0, c.imageEdge);

        // Delivered once: the next position is a position alone.
        Shape after;
        positionOnly(after);
        ProducedBuffer next(after);
        auto later = reader.take(next.buffer());
        ASSERT_TRUE(later.frame && later.frame->cursor);
        EXPECT_FALSE(later.frame->cursor->image);
    }
}

// The pointer drawn in while a picture of the stream is converted where it lies gives the bytes of
// drawing it into a copy and converting that, wherever the image falls: inside at either parity,
// across each edge, off the picture, at fractional positions; for pictures in either colour order
// with padded rows, the scratch rows kept from one frame to the next.
TEST(PipeWirePointerDrawing, InPlaceConversionMatchesDrawingIntoACopy) {
    constexpr int kWidth = 64, kHeight = 32, kPadding = 20;
    CursorImage image;
    image.width = 7;
    image.height = 5;
    image.argb.resize(7 * 5 * 4);
    for (std::size_t i = 0; i < image.argb.size(); i += 4) {
        // Premultiplied: opaque, half and clear pixels.
        const std::uint8_t alpha = i % 12 == 0 ? 255 : i % 12 == 4 ? 128 : 0;
        image.argb[i] = static_cast<std::uint8_t>(alpha * 3 / 4);
        image.argb[i + 1] = static_cast<std::uint8_t>(alpha / 2);
        image.argb[i + 2] = static_cast<std::uint8_t>(alpha / 5);
        image.argb[i + 3] = alpha;
    }
    media::PixelBuffer scratch;
    for (const auto order : {media::RgbOrder::bgr, media::RgbOrder::rgb}) {
        std::vector<std::uint8_t> memory(static_cast<std::size_t>(kWidth * 4 + kPadding) * kHeight);
        for (std::size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<std::uint8_t>(i * 13 + i / 256);
        const PipeWirePicture picture{{memory.data(), kWidth * 4 + kPadding, kWidth, kHeight, order}, true};
        const auto untouched = memory;
        for (const DesktopPoint corner :
             {DesktopPoint{10, 6}, DesktopPoint{11, 7}, DesktopPoint{-3, -2}, DesktopPoint{61, 30}, DesktopPoint{-6, 4},
              DesktopPoint{40, 31}, DesktopPoint{64, 0}, DesktopPoint{0, -5}, DesktopPoint{10.6, 5.4},
              DesktopPoint{-6.6, 0}}) {
            SCOPED_TRACE(std::to_string(corner.x) + "," + std::to_string(corner.y) +
                         (order == media::RgbOrder::rgb ? " rgb" : " bgr"));
            media::PixelBuffer inPlace(media::PixelFormat::nv12, kWidth, kHeight);
            convertWithPointer(picture.pixels, &image, corner, scratch, inPlace);
            auto copy = copyPicture(picture);
            drawPointer(copy, image, corner);
            media::PixelBuffer expected(media::PixelFormat::nv12, kWidth, kHeight);
            media::convertToNv12(media::pixelsOf(copy), expected, 0, 0);
            EXPECT_TRUE(sameNv12(inPlace, expected));
            EXPECT_EQ(memory, untouched) << "the producer's memory is only read";
        }
        media::PixelBuffer without(media::PixelFormat::nv12, kWidth, kHeight),
            plain(media::PixelFormat::nv12, kWidth, kHeight);
        convertWithPointer(picture.pixels, nullptr, {}, scratch, without);
        media::convertToNv12(picture.pixels, plain, 0, 0);
        EXPECT_TRUE(sameNv12(without, plain));
    }
}

}  // namespace
}  // namespace tovrelin::desktop
