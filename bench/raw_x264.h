#pragma once
// libx264 driven directly with the settings the screen encoder uses: the picture handed over
// without copying, the output left in x264's own buffers. The baseline of the encoding benchmarks.

#include <cstdint>
#include <functional>
#include <stdexcept>

#include "platform/media/h264_x264_settings.h"
#include "platform/media/pixel_buffer.h"
#include "remote/remote_video_encoder.h"
#include "remote/remote_video_limits.h"

namespace tovrelin::bench {

class RawX264 {
public:
    // `adjust` changes the encoder's settings after ours, to measure what another setting costs.
    explicit RawX264(int width, int height, const std::function<void(x264_param_t&)>& adjust = {}) {
        media::H264EncoderSettings settings;
        settings.width = width;
        settings.height = height;
        settings.frameRate = static_cast<int>(remote::RemoteVideoEncoder::timeScale);
        settings.bitrate = static_cast<int>(remote::RemoteVideoLimits::bitrate(width, height, false));
        settings.keyframeInterval = static_cast<int>(remote::RemoteVideoEncoder::keyframeInterval);
        x264_param_t param;
        media::configureX264(param, settings);
        if (adjust) adjust(param);
        encoder_ = x264_encoder_open(&param);
        if (!encoder_) throw std::runtime_error("x264_encoder_open failed");
    }
    ~RawX264() { x264_encoder_close(encoder_); }
    RawX264(const RawX264&) = delete;
    RawX264& operator=(const RawX264&) = delete;

    // `out`, when given, gets x264's output picture (with its PSNR and SSIM when they were asked for).
    int encode(const media::PixelBuffer& picture, std::int64_t pts, x264_picture_t* out = nullptr) {
        x264_picture_t input;
        x264_picture_init(&input);
        input.img.i_csp = X264_CSP_NV12;
        input.img.i_plane = 2;
        for (int p = 0; p < 2; ++p) {
            input.img.plane[p] = const_cast<std::uint8_t*>(picture.plane(p));
            input.img.i_stride[p] = static_cast<int>(picture.stride(p));
        }
        input.i_pts = pts;
        x264_nal_t* nals = nullptr;
        int count = 0;
        x264_picture_t output;
        return x264_encoder_encode(encoder_, &nals, &count, &input, out ? out : &output);
    }

    int threads() const {
        x264_param_t param;
        x264_encoder_parameters(encoder_, &param);
        return param.i_threads;
    }

private:
    x264_t* encoder_ = nullptr;
};

}  // namespace tovrelin::bench
