#pragma once
// Pixel work the screen captures share: BGRA pixels wherever they are kept, the pointer's image
// drawn over them (and taken out again), pictures of another colour order copied into BGRA, their
// conversion to NV12, and NV12 pictures used again once nobody holds them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/media/nv12_conversion.h"
#include "platform/media/pixel_buffer.h"

namespace tovrelin::desktop {

// A rectangle of whole pixels.
struct Box {
    int x = 0, y = 0, width = 0, height = 0;

    bool empty() const { return width <= 0 || height <= 0; }
    Box unite(const Box& other) const;
    Box intersect(const Box& other) const;
    Box clip(int frameWidth, int frameHeight) const;
    // Grown to even edges, as 4:2:0 chroma covers 2x2 blocks.
    Box even(int frameWidth, int frameHeight) const;
};

// BGRA pixels wherever they are kept, to be written: a picture of ours, or the shared segment the
// X server writes.
struct BgraView {
    std::uint8_t* data = nullptr;
    std::ptrdiff_t stride = 0;
    int width = 0, height = 0;

    std::uint8_t* row(int y) const { return data + y * stride; }
    media::RgbPixels pixels() const { return {data, stride, width, height, media::RgbOrder::bgr}; }
};

// Written through only by those given the picture itself to write.
BgraView viewOf(const media::PixelBuffer& bgra);

// Draws a premultiplied ARGB32 image (little-endian words, as CursorImage holds the pointer) over
// a BGRA picture with its top-left corner at (left, top); parts outside the picture are clipped.
void compositeArgb(const BgraView& bgra, const std::uint8_t* argb, int width, int height, int left, int top);
void compositeArgb(media::PixelBuffer& bgra, const std::uint8_t* argb, int width, int height, int left, int top);

// An image drawn over a picture with what it covered kept, so that the picture can be given back
// as it was once a frame has been made of it.
class DrawnOver {
public:
    // Draws as compositeArgb does; returns the area drawn (clipped to the picture).
    Box draw(const BgraView& bgra, const std::uint8_t* argb, int width, int height, int left, int top);
    // Puts back what the last draw covered.
    void restore(const BgraView& bgra) const;

private:
    Box box_;
    std::vector<std::uint8_t> under_;
};

// Copies `pixels` into the top-left corner of `bgra`, which the caller keeps at least as large:
// B G R A in memory, alpha opaque where `opaque` says the fourth byte is padding.
void copyToBgra(const media::RgbPixels& pixels, bool opaque, const BgraView& bgra);

// Converts the even-aligned rectangle (left, top, width, height) of a BGRA picture into the same
// place of an NV12 picture of the same size (BT.709, limited range, chroma averaged per 2x2).
void convertBgraToNv12(const BgraView& bgra, media::PixelBuffer& nv12, int left, int top, int width, int height);
void convertBgraToNv12(const media::PixelBuffer& bgra, media::PixelBuffer& nv12, int left, int top, int width,
                       int height);

// NV12 pictures of one size that frames are made in and used again once nobody holds them (a
// frame handed out is never written while held): a new picture per frame costs fresh pages each
// time, and the allocator keeps the freed ones.
class RecycledPictures {
public:
    explicit RecycledPictures(std::size_t kept) : kept_(kept) {}

    // A picture of that size nobody holds; a new one when all are held (kept while there is
    // room). Pictures of another size are let go. Throws MediaError.
    std::shared_ptr<media::PixelBuffer> take(int width, int height);

private:
    std::size_t kept_;
    std::vector<std::shared_ptr<media::PixelBuffer>> pictures_;
};

}  // namespace tovrelin::desktop
