/*
 * Converts PCM between sample formats, rates and channel counts with libswresample, and turns
 * planar float PCM into raw AAC-LC units and back with libavcodec. Each class keeps its FFmpeg
 * objects in a State held by a unique_ptr, so a constructor that throws halfway still frees what
 * it had allocated. The objects carry sound over from one call to the next: the encoder queues
 * samples until a whole unit is there, and converter and codecs may hold some back, so the calls
 * for a stream have to come in order. Buffers are checked against the format fixed at construction
 * before their raw pointers reach FFmpeg.
 */
#include "platform/media/aac_codec.h"

#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "platform/media/codec_log.h"
#include "platform/media/media_error.h"

namespace tovrelin::media {
namespace {

// FFmpeg has separate values for packed samples and for one plane per channel (the names ending in
// P), so the interleaved flag picks within each sample type.
AVSampleFormat avSampleFormat(const PcmFormat& format) {
    switch (format.type) {
        case SampleType::float32: return format.interleaved ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_FLTP;
        case SampleType::int16: return format.interleaved ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S16P;
        case SampleType::int32: return format.interleaved ? AV_SAMPLE_FMT_S32 : AV_SAMPLE_FMT_S32P;
    }
    return AV_SAMPLE_FMT_NONE;
}

// Rounds rather than truncates, so a rate held as 44099.9999 becomes 44100 and not 44099.
int wholeRate(double sampleRate) { return static_cast<int>(std::lround(sampleRate)); }

// Releases the layout at the end of the scope, also when the code using it throws.
struct ChannelLayout {
    AVChannelLayout layout{};
    explicit ChannelLayout(std::uint32_t channels) { av_channel_layout_default(&layout, static_cast<int>(channels)); }
    ~ChannelLayout() { av_channel_layout_uninit(&layout); }
};

// The sound format on the PCM side of both codecs: the final false means not interleaved, so each
// channel has a buffer of its own.
PcmFormat planarFloat(int sampleRate, int channels) {
    return PcmFormat{static_cast<double>(sampleRate), static_cast<std::uint32_t>(channels), SampleType::float32, false};
}

// Audio-specific configuration of AAC-LC for a rate and a channel count, what a raw unit's
// decoder must be told since the units carry no headers.
Bytes audioSpecificConfig(int sampleRate, int channels) {
    // The position in this table is the number written into the configuration, so the order must
    // not change: 48000 is index 3, 44100 is index 4.
    static constexpr int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};
    int index = -1;
    for (int i = 0; i < static_cast<int>(std::size(kRates)); ++i) {
        if (kRates[i] == sampleRate) index = i;
    }
    if (index < 0) throwUnavailable("no AAC configuration for this sample rate");
    // Configuration 7 stands for eight channels, so eight is mapped to it and a count of seven,
    // which would be mistaken for eight, is refused below. One to six are written as they are.
    int configuration = channels == 8 ? 7 : channels;
    if (channels < 1 || channels > 8 || channels == 7) throwUnavailable("no AAC configuration for this channel count");
    constexpr int kLowComplexity = 2;
    // Packs five bits of object type, four of rate index and four of channel configuration, with
    // the index split across the two bytes. 48000 Hz stereo has index 3: the first byte is 2 << 3
    // | 3 >> 1 = 0x11, the second is 1 << 7 | 2 << 3 = 0x90.
    return Bytes{static_cast<std::uint8_t>(kLowComplexity << 3 | index >> 1),
                 static_cast<std::uint8_t>((index & 1) << 7 | configuration << 3)};
}

}  // namespace

// --- PcmConverter ---

struct PcmConverter::State {
    SwrContext* context = nullptr;
    ~State() { swr_free(&context); }
};

PcmConverter::PcmConverter(const PcmFormat& input, const PcmFormat& output)
    : input_(input), output_(output), state_(std::make_unique<State>()) {
    routeFfmpegLog();
    if (!input.valid() || !output.valid()) throwInvalid("unsupported sound format");
    ChannelLayout inputLayout(input.channels);
    ChannelLayout outputLayout(output.channels);
    // This call only allocates the context and stores the options; swr_init() below has to succeed
    // before swr_convert() can be used.
    int result = swr_alloc_set_opts2(&state_->context, &outputLayout.layout, avSampleFormat(output),
                                     wholeRate(output.sampleRate), &inputLayout.layout, avSampleFormat(input),
                                     wholeRate(input.sampleRate), 0, nullptr);
    if (result < 0 || !state_->context || swr_init(state_->context) < 0) {
        throwUnavailable("no sound conversion between these formats");
    }
}

PcmConverter::~PcmConverter() = default;

void PcmConverter::convert(const PcmBuffer& input, PcmBuffer& output) {
    // The context was set up for exactly these two formats and the plane pointers say nothing
    // about their layout, so another format would be misread or overrun the buffers.
    if (input.format() != input_ || output.format() != output_) throwInvalid("sound buffer of another format");
    const std::uint8_t* inputPlanes[8] = {};
    std::uint8_t* outputPlanes[8] = {};
    for (std::uint32_t b = 0; b < input_.bufferCount(); ++b) inputPlanes[b] = input.data(b);
    for (std::uint32_t b = 0; b < output_.bufferCount(); ++b) outputPlanes[b] = output.data(b);
    // The number of frames out differs from the number in when the rate changes: 480 frames at
    // 48000 Hz give around 441 at 44100 Hz. Output that does not fit the capacity, and samples the
    // resampler still needs, stay in the context and come out with later calls.
    int frames = swr_convert(state_->context, outputPlanes, static_cast<int>(output.frameCapacity()), inputPlanes,
                             static_cast<int>(input.frameLength()));
    if (frames < 0) throwUnavailable("sound conversion failed");
    output.setFrameLength(static_cast<std::uint32_t>(frames));
}

// --- AacEncoder ---

struct AacEncoder::State {
    AVCodecContext* context = nullptr;
    // Evens out the caller's buffer sizes, since the encoder is fed exactly kFramesPerUnit samples
    // per channel at a time.
    AVAudioFifo* fifo = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    PcmFormat format;
    // Counts samples per channel sent so far, which matches the encoder's time base of one tick
    // per sample.
    std::int64_t nextPts = 0;

    ~State() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        if (fifo) av_audio_fifo_free(fifo);
        avcodec_free_context(&context);
    }

    // Collects what the encoder has ready, which may be nothing: it can hold a frame back, so one
    // frame sent does not mean one unit returned. EAGAIN is therefore the normal end of the loop,
    // not a failure.
    void drain(std::vector<Bytes>& units) {
        for (;;) {
            int result = avcodec_receive_packet(context, packet);
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
            if (result < 0) throwUnavailable("AAC encoding failed");
            // The bytes are copied because the packet is released on the next line and reused.
            units.emplace_back(packet->data, packet->data + packet->size);
            av_packet_unref(packet);
        }
    }
};

AacEncoder::AacEncoder(int sampleRate, int channels, int bitRate) : state_(std::make_unique<State>()) {
    routeFfmpegLog();
    // FFmpeg's own encoder, by name, so a different AAC library never slips in.
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) throwUnavailable("no AAC encoder");
    state_->format = planarFloat(sampleRate, channels);
    if (!state_->format.valid()) throwUnavailable("unsupported sound format");
    // Stored in the state before anything else can fail, so that ~State() frees it on each throw
    // below.
    AVCodecContext* context = state_->context = avcodec_alloc_context3(codec);
    if (!context) throwUnavailable("out of memory for an encoder");
    context->sample_rate = sampleRate;
    context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&context->ch_layout, channels);
    context->bit_rate = bitRate;
    context->profile = FF_PROFILE_AAC_LOW;
    context->time_base = AVRational{1, sampleRate};
    // Bit-exact: otherwise the first unit carries FFmpeg's version text in a fill element.
    context->flags |= AV_CODEC_FLAG_BITEXACT;
    if (avcodec_open2(context, codec, nullptr) < 0) throwUnavailable("the AAC encoder could not be opened");
    // The frame size is known only once the encoder is open. encode() cuts its input into pieces
    // of kFramesPerUnit, so any other size has to be refused here.
    if (context->frame_size != kFramesPerUnit) throwUnavailable("unexpected AAC frame size");

    // Room for four units is just a start; av_audio_fifo_write() enlarges the queue when a larger
    // buffer comes in.
    state_->fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels, kFramesPerUnit * 4);
    state_->frame = av_frame_alloc();
    state_->packet = av_packet_alloc();
    if (!state_->fifo || !state_->frame || !state_->packet) throwUnavailable("out of memory for an encoder");
    AVFrame* frame = state_->frame;
    // Sample count, format and channel layout must be set before av_frame_get_buffer(), which
    // works out the size of the planes from them.
    frame->nb_samples = kFramesPerUnit;
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = sampleRate;
    if (av_channel_layout_copy(&frame->ch_layout, &context->ch_layout) < 0 || av_frame_get_buffer(frame, 0) < 0) {
        throwUnavailable("out of memory for an encoder");
    }
}

AacEncoder::~AacEncoder() = default;

PcmFormat AacEncoder::inputFormat() const { return state_->format; }

std::vector<Bytes> AacEncoder::encode(const PcmBuffer& input) {
    if (input.format() != state_->format) throwInvalid("sound buffer of another format");
    std::vector<Bytes> units;
    if (input.frameLength() == 0) return units;
    void* planes[8] = {};
    // The queue's interface takes non-const pointers although writing to the queue only reads from
    // them. The format is planar, so buffer c is channel c.
    for (std::uint32_t c = 0; c < state_->format.channels; ++c) planes[c] = const_cast<std::uint8_t*>(input.data(c));
    int frames = static_cast<int>(input.frameLength());
    if (av_audio_fifo_write(state_->fifo, planes, frames) < frames) throwUnavailable("out of memory for sound");

    // Whole units are encoded and the rest waits for the next call. With units of 1024 samples, a
    // buffer of 1500 sends one frame and leaves 476; another 1500 makes 1976, which sends one more
    // and leaves 952.
    while (av_audio_fifo_size(state_->fifo) >= kFramesPerUnit) {
        AVFrame* frame = state_->frame;
        // The encoder may still hold a reference to the last frame's samples.
        if (av_frame_make_writable(frame) < 0) throwUnavailable("out of memory for sound");
        if (av_audio_fifo_read(state_->fifo, reinterpret_cast<void**>(frame->data), kFramesPerUnit) < kFramesPerUnit) {
            throwUnavailable("sound queue read failed");
        }
        frame->pts = state_->nextPts;
        state_->nextPts += kFramesPerUnit;
        if (avcodec_send_frame(state_->context, frame) < 0) throwUnavailable("AAC encoding failed");
        // Emptied after each frame, since an encoder with output still waiting may refuse the next
        // one.
        state_->drain(units);
    }
    return units;
}

// --- AacDecoder ---

struct AacDecoder::State {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    PcmFormat format;

    ~State() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
    }
};

AacDecoder::AacDecoder(int sampleRate, int channels) : state_(std::make_unique<State>()) {
    routeFfmpegLog();
    // Comes before any allocation and throws for a rate or channel count that the configuration
    // cannot express.
    Bytes configuration = audioSpecificConfig(sampleRate, channels);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (!codec) throwUnavailable("no AAC decoder");
    state_->format = planarFloat(sampleRate, channels);
    AVCodecContext* context = state_->context = avcodec_alloc_context3(codec);
    state_->packet = av_packet_alloc();
    state_->frame = av_frame_alloc();
    if (!context || !state_->packet || !state_->frame) throwUnavailable("out of memory for a decoder");
    context->sample_rate = sampleRate;
    av_channel_layout_default(&context->ch_layout, channels);
    // Has to come from FFmpeg's allocator because avcodec_free_context() frees it. The zeroed
    // padding is there because FFmpeg's bit readers may read past the end of the data.
    context->extradata = static_cast<std::uint8_t*>(av_mallocz(configuration.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!context->extradata) throwUnavailable("out of memory for a decoder");
    std::memcpy(context->extradata, configuration.data(), configuration.size());
    context->extradata_size = static_cast<int>(configuration.size());
    if (avcodec_open2(context, codec, nullptr) < 0) throwUnavailable("the AAC decoder could not be opened");
}

AacDecoder::~AacDecoder() = default;

PcmFormat AacDecoder::outputFormat() const { return state_->format; }

// Takes one unit and returns at most one decoded frame.
PcmBuffer AacDecoder::decode(ByteView unit, std::uint32_t maximumFrames) {
    if (unit.empty()) throwInvalid("empty AAC unit");
    PcmBuffer output(state_->format, maximumFrames);
    AVPacket* packet = state_->packet;
    // The unit is copied into a packet of FFmpeg's own, which has the padding that the decoder
    // needs behind the data; the caller's view need not have it.
    if (av_new_packet(packet, static_cast<int>(unit.size())) < 0) throwUnavailable("out of memory for a packet");
    std::memcpy(packet->data, unit.data(), unit.size());
    int sent = avcodec_send_packet(state_->context, packet);
    // Done before the result is looked at, so the packet is released on the error paths too. The
    // decoder keeps its own reference to whatever it still needs.
    av_packet_unref(packet);
    // Damaged data is reported as invalid input and other failures as unavailable, so a caller can
    // tell a bad unit from a decoder that does not work.
    if (sent == AVERROR_INVALIDDATA) throwInvalid("the decoder rejected the AAC unit");
    if (sent < 0) throwUnavailable("AAC decoding failed");

    AVFrame* frame = state_->frame;
    int received = avcodec_receive_frame(state_->context, frame);
    // The unit was taken but no sound is ready yet, so the buffer goes back without a frame length
    // having been set.
    if (received == AVERROR(EAGAIN)) return output;
    if (received == AVERROR_INVALIDDATA) throwInvalid("the decoder rejected the AAC unit");
    if (received < 0) throwUnavailable("AAC decoding failed");
    // Releases the frame's samples on each way out, including the throw for a wrong format.
    struct Unref {
        AVFrame* frame;
        ~Unref() { av_frame_unref(frame); }
    } unref{frame};
    // The stream itself decides what the decoder puts out, so this is checked before the copy,
    // which relies on float planes and the expected number of channels.
    if (frame->format != AV_SAMPLE_FMT_FLTP ||
        frame->ch_layout.nb_channels != static_cast<int>(state_->format.channels) ||
        frame->sample_rate != static_cast<int>(state_->format.sampleRate)) {
        throwInvalid("the AAC unit is of another format");
    }
    // Never writes past the caller's limit: a frame of 1024 samples with a maximum of 960 gives
    // the first 960, and the remainder is dropped.
    auto frames = std::min<std::uint32_t>(static_cast<std::uint32_t>(frame->nb_samples), maximumFrames);
    for (std::uint32_t c = 0; c < state_->format.channels; ++c) {
        std::memcpy(output.data(c), frame->extended_data[c], frames * sizeof(float));
    }
    output.setFrameLength(frames);
    return output;
}

}  // namespace tovrelin::media
