#pragma once
// H.264 decoding through FFmpeg's decoder, for streams of length-prefixed (AVCC) access units.

#include <memory>
#include <vector>

#include "base/bytes.h"
#include "platform/media/pixel_buffer.h"

namespace tovrelin::media {

class H264Decoder {
public:
    // Opens a decoder for the stream that these parameter sets describe (sequence and picture
    // parameter sets without length prefixes; 4-byte unit lengths in the access units). Throws
    // MediaError: invalid when the sets are refused, unavailable when no decoder can be made.
    explicit H264Decoder(const std::vector<Bytes>& parameterSets);
    ~H264Decoder();
    H264Decoder(const H264Decoder&) = delete;
    H264Decoder& operator=(const H264Decoder&) = delete;

    // Decodes one access unit into a picture of `format` (i420 is the decoder's own layout).
    // Throws MediaError for any failure, including a picture the decoder marks as damaged and
    // an access unit that yields no picture.
    PixelBuffer decode(ByteView accessUnit, PixelFormat format);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tovrelin::media
