#pragma once
// Scaling and layout conversion of pictures through libswscale, with the colour rules of this
// layer: Y'CbCr is BT.709 limited range, BGRA is full-range RGB.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/media/pixel_buffer.h"

struct AVFrame;

namespace tovrelin::media {

class PictureConverter {
public:
    PictureConverter();
    ~PictureConverter();
    PictureConverter(const PictureConverter&) = delete;
    PictureConverter& operator=(const PictureConverter&) = delete;

    // Returns the picture in `format` at width x height (bilinear scaling). Throws MediaError:
    // invalid for an empty source or a bad size, unavailable when libswscale fails.
    PixelBuffer convert(const PixelBuffer& source, PixelFormat format, int width, int height);

    // The same for BGRA pixels kept elsewhere (a segment shared with the display server), read
    // where they are: `stride` bytes from the start of one row to the next.
    PixelBuffer convertBgra(const std::uint8_t* pixels, std::ptrdiff_t stride, int sourceWidth, int sourceHeight,
                            PixelFormat format, int width, int height);

    // The same into `output`, whose format and size are the ones wanted: a picture used again
    // costs no new memory.
    void convertBgraInto(const std::uint8_t* pixels, std::ptrdiff_t stride, int sourceWidth, int sourceHeight,
                         PixelBuffer& output);

    // The same for a decoded frame of libavcodec, whose own colour tags are honoured.
    PixelBuffer convert(const AVFrame& frame, PixelFormat format);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tovrelin::media
