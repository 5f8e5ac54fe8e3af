#pragma once
// Real-time H.264 encoding through libx264: one picture in, one access unit out, no reordering.

#include <cstdint>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "platform/media/h264_encoder_settings.h"
#include "platform/media/pixel_buffer.h"

namespace tovrelin::media {

struct H264Frame {
    Bytes data;  // NAL units, each behind a 4-byte big-endian length; parameter sets are not repeated inside
    bool keyframe = false;
};

class H264Encoder {
public:
    // Opens a High-profile encoder for BT.709 limited-range 4:2:0 input. Throws MediaError:
    // invalid for a size or rate the encoder cannot take, unavailable when libx264 refuses.
    explicit H264Encoder(const H264EncoderSettings& settings);
    ~H264Encoder();
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    // Encodes one NV12 or I420 picture of the opened size. Throws MediaError invalid for a picture
    // of another size or layout, unavailable when the encoder fails or yields no access unit.
    H264Frame encode(const PixelBuffer& picture, std::int64_t presentationTime, bool forceKeyframe);

    // Sequence and picture parameter sets, in that order, without length prefixes.
    const std::vector<Bytes>& parameterSets() const { return parameterSets_; }

    // Changes the average rate (bits per second) from the next picture on; the peak rate and the
    // buffer follow it. Returns false when the encoder refused the change.
    bool setBitrate(int bitsPerSecond);
    int bitrate() const { return bitrate_; }

private:
    struct State;
    void readParameterSets();

    std::unique_ptr<State> state_;
    std::vector<Bytes> parameterSets_;
    int bitrate_ = 0;
};

}  // namespace tovrelin::media
