/*
 * Pixel work on 4-byte BGRA pictures: box arithmetic for the areas touched, drawing an image over
 * a picture and taking it off again, copying from other channel orders, and handing regions on for
 * conversion to NV12. The overloads that take a `PixelBuffer` wrap it in a view and share the
 * view's code. `DrawnOver` keeps state between calls, as `draw` saves what `restore` puts back.
 * `RecycledPictures` hands out NV12 pictures and uses one again once its holders have let go.
 */
#include "platform/desktop/pixels.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace tovrelin::desktop {

Box Box::unite(const Box& other) const {
    // An empty box adds nothing; without this its corner would stretch the result. Otherwise {0,
    // 0, 10, 10} and {20, 5, 10, 10} give {0, 0, 30, 15}.
    if (empty()) return other;
    if (other.empty()) return *this;
    const int left = std::min(x, other.x), top = std::min(y, other.y);
    return {left, top, std::max(x + width, other.x + other.width) - left,
            std::max(y + height, other.y + other.height) - top};
}

Box Box::intersect(const Box& other) const {
    const int left = std::max(x, other.x), top = std::max(y, other.y);
    const int right = std::min(x + width, other.x + other.width), bottom = std::min(y + height, other.y + other.height);
    // Boxes that only touch share no pixel and give an empty box, never a negative size.
    if (right <= left || bottom <= top) return {};
    return {left, top, right - left, bottom - top};
}

// Cuts the box to the frame: {-5, 2, 20, 10} in a 10 x 10 frame becomes {0, 2, 10, 8}.
Box Box::clip(int frameWidth, int frameHeight) const {
    const int left = std::max(x, 0), top = std::max(y, 0);
    const int right = std::min(x + width, frameWidth), bottom = std::min(y + height, frameHeight);
    if (right <= left || bottom <= top) return {};
    return {left, top, right - left, bottom - top};
}

// Grows the box outwards to even edges, because NV12 keeps one colour sample for 2 x 2 pixels: {3,
// 5, 4, 2} becomes {2, 4, 6, 4}. The right and bottom edges stop at the frame, so they are even
// there only if the frame's size is.
Box Box::even(int frameWidth, int frameHeight) const {
    if (empty()) return {};
    const int left = x & ~1, top = y & ~1;
    const int right = std::min((x + width + 1) & ~1, frameWidth), bottom = std::min((y + height + 1) & ~1, frameHeight);
    return Box{left, top, right - left, bottom - top};
}

// The view borrows the buffer's memory and can be written through even though the buffer is const
// here, so a caller holding a const picture must only read.
BgraView viewOf(const media::PixelBuffer& bgra) {
    return {const_cast<std::uint8_t*>(bgra.plane(0)), bgra.stride(0), bgra.width(), bgra.height()};
}

void compositeArgb(const BgraView& bgra, const std::uint8_t* argb, int width, int height, int left, int top) {
    // In 64 bits: a corner at either end of int neither overflows nor wraps onto the picture.
    const std::int64_t left64 = left, top64 = top;
    // Starts at the first image row that falls on the picture: with `top` at -3 that is row 3. The
    // columns work the same way.
    for (std::int64_t y = std::max<std::int64_t>(0, -top64); y < height && top64 + y < bgra.height; ++y) {
        std::uint8_t* row = bgra.row(static_cast<int>(top64 + y));
        for (std::int64_t x = std::max<std::int64_t>(0, -left64); x < width && left64 + x < bgra.width; ++x) {
            // The image's rows are packed, width * 4 bytes each with no padding.
            const std::uint8_t* in = argb + (static_cast<std::size_t>(y) * width + x) * 4;
            const std::uint32_t pixel = std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 | std::uint32_t{in[2]} << 16 |
                                        std::uint32_t{in[3]} << 24;
            const std::uint32_t alpha = pixel >> 24;
            if (alpha == 0) continue;
            std::uint8_t* out = row + (left + x) * 4;
            const std::uint32_t keep = 255 - alpha;
            // Premultiplied: source channel plus what shows through.
            out[0] =
                static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (pixel & 0xff) + (out[0] * keep + 127) / 255));
            out[1] = static_cast<std::uint8_t>(
                std::min<std::uint32_t>(255, ((pixel >> 8) & 0xff) + (out[1] * keep + 127) / 255));
            out[2] = static_cast<std::uint8_t>(
                std::min<std::uint32_t>(255, ((pixel >> 16) & 0xff) + (out[2] * keep + 127) / 255));
        }
    }
}

void compositeArgb(media::PixelBuffer& bgra, const std::uint8_t* argb, int width, int height, int left, int top) {
    compositeArgb(viewOf(bgra), argb, width, height, left, top);
}

Box DrawnOver::draw(const BgraView& bgra, const std::uint8_t* argb, int width, int height, int left, int top) {
    // Only the part on the picture is saved. Each draw replaces the box and pixels of the one
    // before, so restore first if that image is to come off.
    box_ = Box{left, top, width, height}.clip(bgra.width, bgra.height);
    if (box_.empty()) return {};
    under_.resize(static_cast<std::size_t>(box_.width) * box_.height * 4);
    for (int y = 0; y < box_.height; ++y) {
        std::memcpy(under_.data() + static_cast<std::size_t>(y) * box_.width * 4, bgra.row(box_.y + y) + box_.x * 4,
                    static_cast<std::size_t>(box_.width) * 4);
    }
    compositeArgb(bgra, argb, width, height, left, top);
    return box_;
}

// Needs a view of the same picture, with its size unchanged since `draw`, as the saved box is not
// checked against it again.
void DrawnOver::restore(const BgraView& bgra) const {
    for (int y = 0; y < box_.height; ++y) {
        std::memcpy(bgra.row(box_.y + y) + box_.x * 4, under_.data() + static_cast<std::size_t>(y) * box_.width * 4,
                    static_cast<std::size_t>(box_.width) * 4);
    }
}

// Word by word, which compilers turn into vector code: red and blue change places for pixels in
// RGB order, and padding becomes opaque alpha.
void copyToBgra(const media::RgbPixels& pixels, bool opaque, const BgraView& bgra) {
    const bool swap = pixels.order == media::RgbOrder::rgb;
    const std::uint32_t alpha = opaque ? 0xFF000000u : 0;
    const auto rowBytes = static_cast<std::size_t>(pixels.width) * 4;
    for (int y = 0; y < pixels.height; ++y) {
        const std::uint8_t* in = pixels.row(y);
        std::uint8_t* out = bgra.row(y);
        // Nothing to change in the pixels, so whole rows are copied; still row by row, since the
        // two strides may differ.
        if (!swap && !alpha) {
            std::memcpy(out, in, rowBytes);
            continue;
        }
        for (std::size_t x = 0; x < rowBytes; x += 4) {
            std::uint32_t word;
            std::memcpy(&word, in + x, 4);  // little endian: the first byte is the lowest
            // Green and alpha stay while the outer two colours trade places: bytes 11 22 33 44
            // load as 0x44332211, become 0x44112233 and are stored as 33 22 11 44.
            if (swap) word = (word & 0xFF00FF00u) | (word & 0xFFu) << 16 | (word >> 16 & 0xFFu);
            word |= alpha;
            std::memcpy(out + x, &word, 4);
        }
    }
}

void convertBgraToNv12(const BgraView& bgra, media::PixelBuffer& nv12, int left, int top, int width, int height) {
    // The region lands at the same left and top in `nv12`, which therefore has the layout of the
    // whole picture, not of the region.
    media::convertToNv12(bgra.pixels().region(left, top, width, height), nv12, left, top);
}

void convertBgraToNv12(const media::PixelBuffer& bgra, media::PixelBuffer& nv12, int left, int top, int width,
                       int height) {
    convertBgraToNv12(viewOf(bgra), nv12, left, top, width, height);
}

std::shared_ptr<media::PixelBuffer> RecycledPictures::take(int width, int height) {
    // After a change of size the old pictures leave the pool; one still held elsewhere lives until
    // its last holder drops it.
    std::erase_if(pictures_, [&](const std::shared_ptr<media::PixelBuffer>& picture) {
        return picture->width() != width || picture->height() != height;
    });
    for (auto& picture : pictures_) {
        // A count of one means that only the pool holds it. The picture comes back with its old
        // contents, so the caller has to fill it. The list has no lock, so calls to `take` must
        // not overlap.
        if (picture.use_count() == 1) {
            // Pairs with the release of the last holder on another thread: its reads are done.
            std::atomic_thread_fence(std::memory_order_acquire);
            return picture;
        }
    }
    auto made = std::make_shared<media::PixelBuffer>(media::PixelFormat::nv12, width, height);
    // With the pool full the new picture is still handed out, but it is freed after use instead of
    // being kept.
    if (pictures_.size() < kept_) pictures_.push_back(made);
    return made;
}

}  // namespace tovrelin::desktop
