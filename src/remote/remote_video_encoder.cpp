/*
 * Compresses pictures of one fixed size into packets, one per call. The constructor checks the
 * size, derives the bit rate from it and opens the session; that first rate stays the ceiling for
 * later changes. encode() numbers the accepted pictures, and this number serves as the
 * presentation time and tells which one is the first. Media errors while opening or encoding leave
 * as RemoteVideoError.
 */
#include "remote/remote_video_encoder.h"

#include <algorithm>
#include <limits>

#include "platform/media/h264_encoder.h"
#include "platform/media/media_error.h"

namespace tovrelin::remote {

RemoteVideoEncoder::RemoteVideoEncoder(std::int64_t width, std::int64_t height, bool highQuality, const Clock& clock)
    : width_(width), height_(height), highQuality_(highQuality), clock_(clock) {
    // Both edges are checked as 64-bit values, before the rate is derived and before they are
    // narrowed to int.
    if (width < 1 || height < 1) throw RemoteVideoError::invalid();
    if (width > media::PixelBuffer::kMaximumEdge || height > media::PixelBuffer::kMaximumEdge) {
        throw RemoteVideoError::invalid();
    }
    std::int64_t target = RemoteVideoLimits::bitrate(width, height, highQuality);
    media::H264EncoderSettings settings;
    settings.width = static_cast<int>(width);
    settings.height = static_cast<int>(height);
    // x264 has no separate frame-rate hint: its rate control takes pictures as 1/frameRate s
    // apart. Frame times here advance by 1/60 s per frame, so that is the rate it gets, and each
    // frame's budget is the average rate over 1/60 s.
    settings.frameRate = static_cast<int>(timeScale);
    settings.bitrate = static_cast<int>(target);
    settings.keyframeInterval = static_cast<int>(keyframeInterval);
    try {
        session_ = std::make_unique<media::H264Encoder>(settings);
    } catch (const media::MediaError& error) {
        if (error.errorCase() == media::MediaErrorCase::invalid) throw RemoteVideoError::invalid();
        throw RemoteVideoError::unavailable();
    }
    maximumBitrate_ = target;
    bitrate_ = target;
}

RemoteVideoEncoder::~RemoteVideoEncoder() = default;

RemoteVideoPacket RemoteVideoEncoder::encode(const media::PixelBuffer& pixelBuffer, bool forceKeyframe) {
    // These checks come before the frame is counted, so a rejected picture uses up no presentation
    // time.
    if (!session_ || pixelBuffer.empty() || pixelBuffer.width() != width_ || pixelBuffer.height() != height_) {
        throw RemoteVideoError::invalid();
    }
    if (pixelBuffer.format() != media::PixelFormat::nv12 && pixelBuffer.format() != media::PixelFormat::i420) {
        throw RemoteVideoError::invalid();
    }
    // Counted in 1/60 s: the third picture gets 2, shown at 2/60 s.
    std::int64_t presentationTime = frameIndex_;
    frameIndex_ += 1;
    double start = clock_.uptime();
    // The index has already moved on, so 1 means the first picture.
    bool keyframeWanted = forceKeyframe || frameIndex_ == 1;

    media::H264Frame frame;
    try {
        frame = session_->encode(pixelBuffer, presentationTime, keyframeWanted);
    } catch (const media::MediaError&) {
        lastEncodeSeconds_ = clock_.uptime() - start;
        throw RemoteVideoError::unavailable();
    }
    if (frame.data.empty()) {
        lastEncodeSeconds_ = clock_.uptime() - start;
        throw RemoteVideoError::unavailable();
    }
    RemoteVideoPacket packet;
    packet.data = std::move(frame.data);
    packet.keyframe = frame.keyframe;
    // Goes by what the encoder produced, not by what was asked, so a key frame nobody requested
    // also carries the sets a decoder starts from.
    if (frame.keyframe) packet.parameterSets = session_->parameterSets();
    packet.width = width_;
    packet.height = height_;
    lastEncodeSeconds_ = clock_.uptime() - start;
    return packet;
}

void RemoteVideoEncoder::setBitrate(std::int64_t value) {
    std::int64_t clamped = std::clamp<std::int64_t>(value, 1, maximumBitrate_);
    // Comparing after the clamp makes repeated requests above the maximum a no-op once the maximum
    // is set.
    if (!session_ || clamped == bitrate_) return;
    // A refusal leaves the encoder at its old rate; the stream goes on either way.
    session_->setBitrate(static_cast<int>(clamped));
    bitrate_ = clamped;
}

}  // namespace tovrelin::remote
