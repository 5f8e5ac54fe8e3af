#include "platform/media/h264_encoder.h"

#include <sys/prctl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/media/h264_x264_settings.h"
#include "platform/media/codec_log.h"
#include "platform/media/media_error.h"

namespace tovrelin::media {
namespace {

// x264 changes its rate at run time only through the peak rate and buffer (VBV): the average it
// aims for stays the one it was opened with. So the peak is the average: with both equal x264
// runs constant-rate and a reconfiguration moves the peak, and with it the average, to the new
// value. The buffer holds a fraction of a second of that rate, so that a change takes hold within
// a few frames instead of spending a full buffer saved up at the old rate. It is capped well below
// the 4 MiB packet limit so that no single frame can come near it.
constexpr double kBufferSeconds = 0.5;
constexpr long long kMaximumBufferBits = 24LL * 1024 * 1024;

struct RateSettings {
    int averageKbps;
    int peakKbps;
    int bufferKbits;
};

RateSettings rateFor(int bitsPerSecond) {
    long long bits = std::max(bitsPerSecond, 1000);
    long long buffer =
        std::min<long long>(static_cast<long long>(static_cast<double>(bits) * kBufferSeconds), kMaximumBufferBits);
    return RateSettings{
        static_cast<int>(bits / 1000),
        static_cast<int>(bits / 1000),
        static_cast<int>(std::max<long long>(buffer / 1000, 1)),
    };
}

void applyRate(x264_param_t& param, const RateSettings& rate) {
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.i_bitrate = rate.averageKbps;
    param.rc.i_vbv_max_bitrate = rate.peakKbps;
    param.rc.i_vbv_buffer_size = rate.bufferKbits;
}

// libx264 asks the kernel for 2 MiB pages for each buffer of a megabyte or more (madvise), and such
// a page is backed whole once any byte of it is touched. Its pictures are written whole, so they
// lose nothing; but its output buffers, sized for the worst picture and written in their first
// kilobytes, each hold a whole page: one per slice thread and one more (a 1600x900 encoder with 8
// slice threads held 46 MiB instead of 32). So the process does without such pages. The setting
// holds for the whole process and the programs it starts; the encoder's time per picture did not
// measurably change without them.
void refuseHugePages() {
    static std::once_flag once;
    std::call_once(once, [] { ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0); });
}

}  // namespace

struct H264Encoder::State {
    x264_t* encoder = nullptr;
    int width = 0;
    int height = 0;
    ~State() {
        if (encoder) x264_encoder_close(encoder);
    }
};

void configureX264(x264_param_t& param, const H264EncoderSettings& settings) {
    // 4:2:0 H.264 crops in steps of two luma samples, so odd sizes cannot be signalled.
    if (settings.width < 2 || settings.height < 2 || settings.width % 2 != 0 || settings.height % 2 != 0 ||
        settings.width > PixelBuffer::kMaximumEdge || settings.height > PixelBuffer::kMaximumEdge) {
        throwInvalid("H.264 needs an even picture size");
    }
    if (settings.frameRate < 1 || settings.bitrate < 1 || settings.keyframeInterval < 1) {
        throwInvalid("H.264 rate settings out of range");
    }
    // Latency before quality: a fast preset that keeps CABAC and the 8x8 transform (so the stream
    // is really High profile), and zerolatency: no B-frames, no lookahead, sliced threads, so every
    // picture comes out of the call that took it in.
    if (x264_param_default_preset(&param, "superfast", "zerolatency") < 0) throwUnavailable("x264 preset refused");
    refuseHugePages();
    // What x264 reports (warnings, and its statistics when closed) goes to our log, not to stderr.
    param.i_log_level = X264_LOG_INFO;
    param.pf_log = x264Log;
    param.i_width = settings.width;
    param.i_height = settings.height;
    param.i_csp = X264_CSP_NV12;
    param.i_bitdepth = 8;
    param.i_fps_num = static_cast<std::uint32_t>(settings.frameRate);
    param.i_fps_den = 1;
    // Variable-rate timing makes x264 hold every picture until the next one arrives.
    param.b_vfr_input = 0;
    param.i_timebase_num = 1;
    param.i_timebase_den = static_cast<std::uint32_t>(settings.frameRate);
    param.i_bframe = 0;
    param.i_keyint_max = settings.keyframeInterval;
    param.i_scenecut_threshold = 0;
    param.b_annexb = 0;  // 4-byte big-endian lengths in place of start codes
    param.b_repeat_headers = 0;
    param.b_aud = 0;
    param.vui.i_colorprim = 1;  // BT.709
    param.vui.i_transfer = 1;
    param.vui.i_colmatrix = 1;
    param.vui.b_fullrange = 0;
    applyRate(param, rateFor(settings.bitrate));
    if (x264_param_apply_profile(&param, "high") < 0) throwUnavailable("x264 refused the High profile");
}

H264Encoder::H264Encoder(const H264EncoderSettings& settings) : state_(std::make_unique<State>()) {
    x264_param_t param;
    configureX264(param, settings);
    state_->encoder = x264_encoder_open(&param);
    if (!state_->encoder) throwUnavailable("x264 could not open an encoder");
    state_->width = settings.width;
    state_->height = settings.height;
    bitrate_ = settings.bitrate;
    readParameterSets();
}

H264Encoder::~H264Encoder() = default;

void H264Encoder::readParameterSets() {
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(state_->encoder, &nals, &count) < 0) throwUnavailable("x264 gave no parameter sets");
    std::vector<Bytes> sets;
    for (int type : {NAL_SPS, NAL_PPS}) {
        for (int i = 0; i < count; ++i) {
            if (nals[i].i_type != type || nals[i].i_payload <= 4) continue;
            // Skip the 4-byte length x264 writes in place of the start code.
            sets.emplace_back(nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload);
        }
    }
    if (sets.size() < 2) throwUnavailable("x264 gave incomplete parameter sets");
    parameterSets_ = std::move(sets);
}

H264Frame H264Encoder::encode(const PixelBuffer& picture, std::int64_t presentationTime, bool forceKeyframe) {
    if (picture.empty() || picture.width() != state_->width || picture.height() != state_->height) {
        throwInvalid("picture size differs from the encoder's");
    }
    x264_picture_t input;
    x264_picture_init(&input);
    switch (picture.format()) {
        case PixelFormat::nv12: input.img.i_csp = X264_CSP_NV12; break;
        case PixelFormat::i420: input.img.i_csp = X264_CSP_I420; break;
        default: throwInvalid("H.264 input must be 4:2:0 Y'CbCr");
    }
    input.img.i_plane = picture.planeCount();
    for (int p = 0; p < picture.planeCount(); ++p) {
        // x264 copies the picture and never writes through these pointers.
        input.img.plane[p] = const_cast<std::uint8_t*>(picture.plane(p));
        input.img.i_stride[p] = static_cast<int>(picture.stride(p));
    }
    input.i_pts = presentationTime;
    input.i_type = forceKeyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;

    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t output;
    int size = x264_encoder_encode(state_->encoder, &nals, &count, &input, &output);
    if (size < 0) throwUnavailable("x264 failed to encode a picture");
    if (size == 0 || count == 0) throwUnavailable("x264 held the picture back");
    if (x264_encoder_delayed_frames(state_->encoder) != 0) throwUnavailable("x264 is holding pictures back");

    H264Frame frame;
    // The units of one call lie back to back in one buffer.
    frame.data.assign(nals[0].p_payload, nals[0].p_payload + size);
    frame.keyframe = output.b_keyframe != 0;
    return frame;
}

bool H264Encoder::setBitrate(int bitsPerSecond) {
    x264_param_t param;
    x264_encoder_parameters(state_->encoder, &param);
    applyRate(param, rateFor(bitsPerSecond));
    if (x264_encoder_reconfig(state_->encoder, &param) < 0) return false;
    bitrate_ = bitsPerSecond;
    try {
        readParameterSets();
    } catch (const MediaError&) {
        // The sets read at opening stay; a rate change does not alter the picture format.
    }
    return true;
}

}  // namespace tovrelin::media
