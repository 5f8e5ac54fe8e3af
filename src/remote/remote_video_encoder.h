#pragma once
// The host's H.264 encoder of one viewer's stream: one captured picture in, one packet out.

#include <cstdint>
#include <memory>

#include "base/clock.h"
#include "platform/media/pixel_buffer.h"
#include "remote/remote_media_packets.h"
#include "remote/remote_video_limits.h"

namespace tovrelin::media {
class H264Encoder;
}

namespace tovrelin::remote {

class RemoteVideoEncoder {
public:
    static constexpr std::int64_t keyframeInterval = 600;  // frames, which is also 10 s of frame times
    static constexpr std::int64_t timeScale = 60;          // frame n is presented at n/60 s

    // Throws RemoteVideoError: invalid for a size below 1 (or one H.264 4:2:0 cannot carry: odd),
    // unavailable when the encoder cannot be opened.
    RemoteVideoEncoder(std::int64_t width, std::int64_t height, bool highQuality, const Clock& clock = Clock::system());
    ~RemoteVideoEncoder();
    RemoteVideoEncoder(const RemoteVideoEncoder&) = delete;
    RemoteVideoEncoder& operator=(const RemoteVideoEncoder&) = delete;

    // Encodes one NV12 picture (BT.709, limited range) of exactly width x height. The first frame
    // of an encoder is always a key frame. Throws RemoteVideoError: invalid for a picture of
    // another size or layout (nothing changes), unavailable when encoding fails (the frame still
    // counts).
    RemoteVideoPacket encode(const media::PixelBuffer& pixelBuffer, bool forceKeyframe);

    // Clamps to 1 ... maximumBitrate and applies the value from the next frame on. Never throws.
    void setBitrate(std::int64_t value);

    std::int64_t width() const { return width_; }
    std::int64_t height() const { return height_; }
    bool highQuality() const { return highQuality_; }
    std::int64_t maximumBitrate() const { return maximumBitrate_; }
    std::int64_t bitrate() const { return bitrate_; }
    std::int64_t frameIndex() const { return frameIndex_; }
    double lastEncodeSeconds() const { return lastEncodeSeconds_; }

private:
    std::int64_t width_;
    std::int64_t height_;
    std::unique_ptr<media::H264Encoder> session_;
    std::int64_t frameIndex_ = 0;
    bool highQuality_;
    std::int64_t maximumBitrate_ = 0;
    std::int64_t bitrate_ = 0;
    double lastEncodeSeconds_ = 0;
    const Clock& clock_;
};

}  // namespace tovrelin::remote
