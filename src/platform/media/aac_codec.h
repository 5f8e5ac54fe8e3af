#pragma once
// AAC through FFmpeg's own encoder and decoder, and sample-rate and layout conversion through
// libswresample.

#include <memory>
#include <vector>

#include "base/bytes.h"
#include "platform/media/pcm_buffer.h"

namespace tovrelin::media {

// Converts sound from one format to another; keeps the resampler's history between calls.
class PcmConverter {
public:
    // Throws MediaError: invalid for an unsupported format, unavailable when libswresample refuses.
    PcmConverter(const PcmFormat& input, const PcmFormat& output);
    ~PcmConverter();
    PcmConverter(const PcmConverter&) = delete;
    PcmConverter& operator=(const PcmConverter&) = delete;

    const PcmFormat& inputFormat() const { return input_; }
    const PcmFormat& outputFormat() const { return output_; }

    // Converts `input` into `output` (which must have the output format), filling at most its
    // capacity and setting its frame length. Throws MediaError on a format mismatch or a failure.
    void convert(const PcmBuffer& input, PcmBuffer& output);

private:
    struct State;
    PcmFormat input_;
    PcmFormat output_;
    std::unique_ptr<State> state_;
};

// Takes non-interleaved float sound at the opened rate and channel count in pieces of any
// length and returns raw AAC-LC access units (no ADTS headers) of 1,024 frames each. Frames that
// do not fill a whole unit wait inside until the next call.
class AacEncoder {
public:
    static constexpr int kFramesPerUnit = 1024;

    // Throws MediaError(unavailable) when the encoder cannot be opened.
    AacEncoder(int sampleRate, int channels, int bitRate);
    ~AacEncoder();
    AacEncoder(const AacEncoder&) = delete;
    AacEncoder& operator=(const AacEncoder&) = delete;

    // Throws MediaError: invalid for a buffer of another format, unavailable when encoding fails.
    std::vector<Bytes> encode(const PcmBuffer& input);
    PcmFormat inputFormat() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Turns one raw AAC-LC access unit back into non-interleaved float sound.
class AacDecoder {
public:
    // Throws MediaError(unavailable) when the decoder cannot be opened.
    AacDecoder(int sampleRate, int channels);
    ~AacDecoder();
    AacDecoder(const AacDecoder&) = delete;
    AacDecoder& operator=(const AacDecoder&) = delete;

    // Returns up to `maximumFrames` frames. Throws MediaError: invalid when the decoder rejects
    // the unit, unavailable for other failures.
    PcmBuffer decode(ByteView unit, std::uint32_t maximumFrames);
    PcmFormat outputFormat() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tovrelin::media
