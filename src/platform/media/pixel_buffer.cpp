/*
 * Lays out a picture's planes one after another in a single aligned block and copies such blocks
 * whole. The constructor derives strides and offsets from planeCount, rowBytes and rows, which
 * read the format and size members, so those must be set first.
 */
#include "platform/media/pixel_buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/media/media_error.h"

namespace tovrelin::media {
namespace {

// Rows start on 64-byte boundaries so the SIMD paths of the codecs read whole vectors.
constexpr std::size_t kAlignment = 64;

// Rounds up to a multiple of 64: 33 gives 64, and 64 stays 64.
std::size_t alignUp(std::size_t value) { return (value + kAlignment - 1) / kAlignment * kAlignment; }

}  // namespace

void PixelBuffer::Free::operator()(std::uint8_t* p) const noexcept { std::free(p); }

PixelBuffer::PixelBuffer(PixelFormat format, int width, int height) : format_(format), width_(width), height_(height) {
    if (width < 1 || height < 1 || width > kMaximumEdge || height > kMaximumEdge) {
        throwInvalid("picture size out of range");
    }
    std::size_t offset = 0;
    // For i420 at 33x17 each stride is 64 and the planes have 17, 9 and 9 rows, so the offsets are
    // 0, 1088 and 1664 and size_ ends at 2304. Whole multiples of 64 keep each plane's start
    // aligned.
    for (int p = 0; p < planeCount(); ++p) {
        auto index = static_cast<std::size_t>(p);
        strides_[index] = static_cast<std::ptrdiff_t>(alignUp(static_cast<std::size_t>(rowBytes(p))));
        offsets_[index] = offset;
        offset += static_cast<std::size_t>(strides_[index]) * static_cast<std::size_t>(rows(p));
    }
    // Codecs may read up to one vector past the last row.
    size_ = offset + kAlignment;
    storage_.reset(static_cast<std::uint8_t*>(std::aligned_alloc(kAlignment, size_)));
    if (!storage_) throw std::bad_alloc();
}

PixelBuffer::PixelBuffer(const PixelBuffer& other)
    : format_(other.format_),
      width_(other.width_),
      height_(other.height_),
      size_(other.size_),
      offsets_(other.offsets_),
      strides_(other.strides_) {
    // Storage, not size, tells whether there is a picture: a moved-from one keeps its dimensions.
    if (other.storage_) {
        storage_.reset(static_cast<std::uint8_t*>(std::aligned_alloc(kAlignment, size_)));
        if (!storage_) throw std::bad_alloc();
        std::memcpy(storage_.get(), other.storage_.get(), size_);
    }
}

PixelBuffer& PixelBuffer::operator=(const PixelBuffer& other) {
    // The copy is complete before it is moved in, so a failed allocation leaves this picture
    // unchanged.
    if (this != &other) *this = PixelBuffer(other);
    return *this;
}

int PixelBuffer::planeCount() const {
    switch (format_) {
        case PixelFormat::nv12: return 2;
        case PixelFormat::i420: return 3;
        case PixelFormat::bgra: return 1;
    }
    return 0;
}

int PixelBuffer::rowBytes(int plane) const {
    // Odd edges round up so the last column keeps its chroma: width 33 gives 17 samples, or 34
    // bytes in nv12.
    int chromaWidth = (width_ + 1) / 2;
    switch (format_) {
        case PixelFormat::nv12: return plane == 0 ? width_ : chromaWidth * 2;
        case PixelFormat::i420: return plane == 0 ? width_ : chromaWidth;
        case PixelFormat::bgra: return width_ * 4;
    }
    return 0;
}

int PixelBuffer::rows(int plane) const {
    if (format_ == PixelFormat::bgra || plane == 0) return height_;
    return (height_ + 1) / 2;
}

}  // namespace tovrelin::media
