#pragma once
// NV12 (BT.709, limited range) from 4-byte RGB pixels in one pass, read where they lie: a picture
// of ours, a segment the X server writes, a buffer a compositor shares. Luma per pixel, chroma the
// average of each 2x2 block; sixteen pixels a step where the processor has AVX2, giving the same
// bytes as one block at a time.

#include <cstddef>
#include <cstdint>

#include "platform/media/pixel_buffer.h"

namespace tovrelin::media {

// The memory order of a pixel's colour bytes; its fourth byte (alpha or padding) is never read.
enum class RgbOrder { bgr, rgb };

// Rows of 4-byte pixels kept anywhere, `stride` bytes apart.
struct RgbPixels {
    const std::uint8_t* data = nullptr;
    std::ptrdiff_t stride = 0;
    int width = 0;
    int height = 0;
    RgbOrder order = RgbOrder::bgr;

    const std::uint8_t* row(int y) const { return data + y * stride; }
    // The rectangle of these pixels whose top-left corner is (left, top); the caller keeps it inside.
    RgbPixels region(int left, int top, int width, int height) const {
        return {data + top * stride + left * 4, stride, width, height, order};
    }
};

// The pixels of a BGRA picture.
RgbPixels pixelsOf(const PixelBuffer& bgra);

// Converts all of `source`, of even width and height, into `nv12` with its top-left corner at
// (left, top), both even; the caller keeps it inside `nv12`. A rectangle converted into the same
// place of a picture of the source's size: convertToNv12(pixels.region(l, t, w, h), nv12, l, t).
void convertToNv12(const RgbPixels& source, PixelBuffer& nv12, int left, int top);

}  // namespace tovrelin::media
