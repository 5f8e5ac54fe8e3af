#pragma once
// An owned picture in one of the few layouts the capture, the codecs and the stills exchange.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tovrelin::media {

enum class PixelFormat {
    nv12,  // 8-bit Y plane, then one plane of interleaved Cb/Cr at half width and height
    i420,  // 8-bit Y, Cb and Cr planes, chroma at half width and height
    bgra,  // one plane of 4 bytes per pixel, B G R A in memory order
};

// Y'CbCr pictures of this layer are BT.709 with limited ("video") range, the capture format.
class PixelBuffer {
public:
    static constexpr int kMaximumEdge = 16384;

    PixelBuffer() = default;
    // Throws MediaError(invalid) for an edge below 1 or above kMaximumEdge. Contents are undefined.
    PixelBuffer(PixelFormat format, int width, int height);

    PixelBuffer(const PixelBuffer& other);
    PixelBuffer& operator=(const PixelBuffer& other);
    PixelBuffer(PixelBuffer&&) noexcept = default;
    PixelBuffer& operator=(PixelBuffer&&) noexcept = default;

    bool empty() const { return !storage_; }
    PixelFormat format() const { return format_; }
    int width() const { return width_; }
    int height() const { return height_; }

    int planeCount() const;
    // Bytes of picture data in one row of the plane, and its number of rows.
    int rowBytes(int plane) const;
    int rows(int plane) const;
    std::ptrdiff_t stride(int plane) const { return strides_[static_cast<std::size_t>(plane)]; }
    std::uint8_t* plane(int plane) { return storage_.get() + offsets_[static_cast<std::size_t>(plane)]; }
    const std::uint8_t* plane(int plane) const { return storage_.get() + offsets_[static_cast<std::size_t>(plane)]; }

private:
    struct Free {
        void operator()(std::uint8_t* p) const noexcept;
    };

    PixelFormat format_ = PixelFormat::bgra;
    int width_ = 0;
    int height_ = 0;
    std::size_t size_ = 0;
    std::array<std::size_t, 3> offsets_{};
    std::array<std::ptrdiff_t, 3> strides_{};
    std::unique_ptr<std::uint8_t[], Free> storage_;
};

}  // namespace tovrelin::media
