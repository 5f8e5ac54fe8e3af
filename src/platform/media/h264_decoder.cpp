/*
 * Decodes H.264 one access unit at a time, with one packet and one frame reused across calls. The
 * constructor packs the parameter sets into a configuration record and opens the codec with it, so
 * the access units need not carry them. Each decode then copies the unit into the packet, sends
 * it, takes one picture back and converts it to the requested format. Failures along the way
 * surface as exceptions, and a damaged picture counts as a failure.
 */
#include "platform/media/h264_decoder.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include "platform/media/codec_log.h"
#include "platform/media/media_error.h"
#include "platform/media/picture_converter.h"

namespace tovrelin::media {
namespace {

constexpr int kNalSequenceParameterSet = 7;
constexpr int kNalPictureParameterSet = 8;

int nalType(const Bytes& unit) { return unit.empty() ? -1 : unit[0] & 0x1f; }

// The decoder configuration record that carries the parameter sets beside a length-prefixed stream.
Bytes configurationRecord(const std::vector<Bytes>& parameterSets) {
    std::vector<const Bytes*> sequenceSets;
    std::vector<const Bytes*> pictureSets;
    for (const Bytes& set : parameterSets) {
        if (set.size() > 0xffff) throwInvalid("parameter set too long");
        switch (nalType(set)) {
            case kNalSequenceParameterSet: sequenceSets.push_back(&set); break;
            case kNalPictureParameterSet: pictureSets.push_back(&set); break;
            default: throwInvalid("not an H.264 parameter set");
        }
    }
    // The sequence set count shares its byte with three bits that are set, which leaves five bits
    // and so at most 31: one set gives 0xe1, 31 give 0xff.
    if (sequenceSets.empty() || pictureSets.empty() || sequenceSets.size() > 31) {
        throwInvalid("H.264 needs a sequence and a picture parameter set");
    }
    const Bytes& first = *sequenceSets.front();
    // The record repeats bytes 1 to 3 of the first sequence set (profile, compatibility flags,
    // level), which follow its NAL header byte.
    if (first.size() < 4) throwInvalid("sequence parameter set too short");
    Bytes record{1,
                 first[1],
                 first[2],
                 first[3],
                 0xff /* 4-byte lengths */,
                 static_cast<std::uint8_t>(0xe0 | sequenceSets.size())};
    // Each set goes in behind a 16-bit big-endian length, hence the size limit above: 300 bytes
    // are written as 0x01, 0x2c.
    auto put = [&record](const Bytes& set) {
        record.push_back(static_cast<std::uint8_t>(set.size() >> 8));
        record.push_back(static_cast<std::uint8_t>(set.size() & 0xff));
        append(record, set);
    };
    for (const Bytes* set : sequenceSets) put(*set);
    record.push_back(static_cast<std::uint8_t>(pictureSets.size()));
    for (const Bytes* set : pictureSets) put(*set);
    return record;
}

}  // namespace

struct H264Decoder::State {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    PictureConverter converter;

    // Also runs when the decoder's constructor throws halfway, since state_ is complete by then;
    // the FFmpeg free functions accept pointers that are still null.
    ~State() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
    }
};

H264Decoder::H264Decoder(const std::vector<Bytes>& parameterSets) : state_(std::make_unique<State>()) {
    routeFfmpegLog();
    Bytes record = configurationRecord(parameterSets);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) throwUnavailable("no H.264 decoder");
    state_->context = avcodec_alloc_context3(codec);
    state_->packet = av_packet_alloc();
    state_->frame = av_frame_alloc();
    if (!state_->context || !state_->packet || !state_->frame) throwUnavailable("out of memory for a decoder");

    AVCodecContext* context = state_->context;
    // The context owns this block and frees it with itself, so it must come from FFmpeg's
    // allocator. The zeroed padding is needed because bitstream readers may read past the end;
    // extradata_size leaves it out.
    context->extradata = static_cast<std::uint8_t*>(av_mallocz(record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!context->extradata) throwUnavailable("out of memory for a decoder");
    std::memcpy(context->extradata, record.data(), record.size());
    context->extradata_size = static_cast<int>(record.size());
    // Every picture must come out of the call that took its access unit in: no frame threads.
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context->thread_type = FF_THREAD_SLICE;
    // Zero lets FFmpeg choose the number of slice threads.
    context->thread_count = 0;
    // Report damage instead of hiding it, so the caller can ask for a key frame.
    context->err_recognition = AV_EF_EXPLODE | AV_EF_CRCCHECK | AV_EF_BITSTREAM;
    context->flags2 &= ~AV_CODEC_FLAG2_SHOW_ALL;
    context->flags &= ~AV_CODEC_FLAG_OUTPUT_CORRUPT;

    int result = avcodec_open2(context, codec, nullptr);
    if (result == AVERROR_INVALIDDATA) throwInvalid("the decoder refused the parameter sets");
    if (result < 0) throwUnavailable("the H.264 decoder could not be opened");
}

H264Decoder::~H264Decoder() = default;

PixelBuffer H264Decoder::decode(ByteView accessUnit, PixelFormat format) {
    if (accessUnit.empty()) throwInvalid("empty access unit");
    AVPacket* packet = state_->packet;
    // The copy gives the decoder the padding it needs behind the data, which a plain view does not
    // promise.
    if (av_new_packet(packet, static_cast<int>(accessUnit.size())) < 0) throwUnavailable("out of memory for a packet");
    std::memcpy(packet->data, accessUnit.data(), accessUnit.size());
    int sent = avcodec_send_packet(state_->context, packet);
    // Released before the result is checked, so a refused unit does not leave its data in the
    // reused packet.
    av_packet_unref(packet);
    if (sent < 0) throwUnavailable("the decoder refused the access unit");

    AVFrame* frame = state_->frame;
    int received = avcodec_receive_frame(state_->context, frame);
    // A decoder that merely wants more input also lands here, because each unit must yield its
    // picture at once.
    if (received < 0) throwUnavailable("the access unit gave no picture");
    // Empties the shared frame on return and on throw alike, but only after the conversion below
    // has finished reading it.
    struct Unref {
        AVFrame* frame;
        ~Unref() { av_frame_unref(frame); }
    } unref{frame};
    if (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
        throwUnavailable("the picture was damaged");
    }
    return state_->converter.convert(*frame, format);
}

}  // namespace tovrelin::media
