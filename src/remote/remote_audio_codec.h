#pragma once
// The sound of a screen session: fixed AAC parameters and packet rules, the host's encoder from
// captured PCM to raw AAC units, and the viewer's decoder of one unit.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/errors.h"
#include "platform/media/pcm_buffer.h"
#include "remote/remote_media_packets.h"

namespace tovrelin::media {
class AacEncoder;
class AacDecoder;
class PcmConverter;
}  // namespace tovrelin::media

namespace tovrelin::remote {

enum class RemoteAudioErrorCase {
    unavailable,  // a converter or a buffer could not be made
    invalid,      // a packet or unit breaks a rule, or conversion failed
};

const char* remoteAudioErrorName(RemoteAudioErrorCase errorCase);

class RemoteAudioError : public CaseError<RemoteAudioErrorCase> {
public:
    explicit RemoteAudioError(RemoteAudioErrorCase errorCase) : CaseError(errorCase, remoteAudioErrorName(errorCase)) {}

    static RemoteAudioError unavailable() { return RemoteAudioError(RemoteAudioErrorCase::unavailable); }
    static RemoteAudioError invalid() { return RemoteAudioError(RemoteAudioErrorCase::invalid); }

    bool operator==(const RemoteAudioError& other) const { return errorCase() == other.errorCase(); }
};

struct RemoteAudioLimits {
    static constexpr std::string_view codec = "aac";
    static constexpr double sampleRate = 48'000.0;
    static constexpr std::uint32_t channels = 2;
    static constexpr std::int64_t bitRate = 128'000;
    static constexpr std::uint32_t framesPerUnit = 1'024;
    static constexpr std::int64_t maximumUnits = 16;
    static constexpr std::int64_t maximumUnitBytes = 4'096;
    static constexpr std::int64_t unitsPerPacket = 3;

    // 32-bit float, 48 kHz, 2 channels, one buffer per channel.
    static media::PcmFormat pcmFormat() {
        return media::PcmFormat{sampleRate, channels, media::SampleType::float32, false};
    }
    // Throws RemoteAudioError::invalid; the sequence number is not examined.
    static void validate(const RemoteAudioPacket& packet);
};

class RemoteAudioEncoder {
public:
    // Throws RemoteAudioError::unavailable when the encoder cannot be made.
    RemoteAudioEncoder();
    ~RemoteAudioEncoder();
    RemoteAudioEncoder(const RemoteAudioEncoder&) = delete;
    RemoteAudioEncoder& operator=(const RemoteAudioEncoder&) = delete;

    // Takes one buffer of any format the layer converts (resampled to pcmFormat when needed) and
    // returns the units completed by it, possibly none: frames short of a whole unit wait for the
    // next buffer. Throws RemoteAudioError: unavailable when a resampler or buffer cannot be made,
    // invalid when conversion fails.
    std::vector<Bytes> encode(const media::PcmBuffer& buffer);

private:
    const media::PcmBuffer& toTarget(const media::PcmBuffer& buffer, media::PcmBuffer& converted);

    std::unique_ptr<media::AacEncoder> converter_;
    media::PcmFormat target_;
    std::unique_ptr<media::PcmConverter> resampler_;
};

class RemoteAudioDecoder {
public:
    // Throws RemoteAudioError::unavailable when the decoder cannot be made.
    RemoteAudioDecoder();
    ~RemoteAudioDecoder();
    RemoteAudioDecoder(const RemoteAudioDecoder&) = delete;
    RemoteAudioDecoder& operator=(const RemoteAudioDecoder&) = delete;

    // One unit to at most 1,024 frames in pcmFormat. Throws RemoteAudioError: invalid for a unit
    // outside 1 ... 4,096 bytes (before touching the decoder) or one the decoder rejects,
    // unavailable for other failures.
    media::PcmBuffer decode(ByteView unit);

private:
    std::unique_ptr<media::AacDecoder> converter_;
};

}  // namespace tovrelin::remote

template <>
struct std::hash<tovrelin::remote::RemoteAudioError> {
    std::size_t operator()(const tovrelin::remote::RemoteAudioError& error) const noexcept {
        return std::hash<int>()(static_cast<int>(error.errorCase()));
    }
};
