/*
 * Turns captured PCM into raw AAC units and single units back into PCM, and checks packets against
 * fixed limits. The encoder object holds an AAC encoder for its whole life and a resampler that is
 * built on first need and rebuilt when the input format changes. A buffer passes through toTarget
 * and then the AAC encoder, which may keep frames for the next call, so buffers must be handed
 * over in the order of the sound. Media errors caught on the way are rethrown as RemoteAudioError.
 */
#include "remote/remote_audio_codec.h"

#include <cmath>
#include <limits>
#include <new>

#include "platform/media/aac_codec.h"
#include "platform/media/media_error.h"

namespace tovrelin::remote {
namespace {

// Only the unavailable case is kept apart; other media errors become invalid. Resampling and
// decoding use this because either kind can come out of them.
RemoteAudioError fromMedia(const media::MediaError& error) {
    return error.errorCase() == media::MediaErrorCase::unavailable ? RemoteAudioError::unavailable()
                                                                   : RemoteAudioError::invalid();
}

}  // namespace

const char* remoteAudioErrorName(RemoteAudioErrorCase errorCase) {
    switch (errorCase) {
        case RemoteAudioErrorCase::unavailable: return "unavailable";
        case RemoteAudioErrorCase::invalid: return "invalid";
    }
    return "invalid";
}

void RemoteAudioLimits::validate(const RemoteAudioPacket& packet) {
    if (packet.units.empty() || static_cast<std::int64_t>(packet.units.size()) > maximumUnits) {
        throw RemoteAudioError::invalid();
    }
    // The largest packet that passes is 16 units of 4,096 bytes, 65,536 bytes in all; one empty
    // unit is enough to refuse a packet.
    for (const Bytes& unit : packet.units) {
        if (unit.empty() || static_cast<std::int64_t>(unit.size()) > maximumUnitBytes)
            throw RemoteAudioError::invalid();
    }
}

// --- RemoteAudioEncoder ---

RemoteAudioEncoder::RemoteAudioEncoder() : target_(RemoteAudioLimits::pcmFormat()) {
    try {
        converter_ = std::make_unique<media::AacEncoder>(static_cast<int>(RemoteAudioLimits::sampleRate),
                                                         static_cast<int>(RemoteAudioLimits::channels),
                                                         static_cast<int>(RemoteAudioLimits::bitRate));
    } catch (const media::MediaError&) {
        throw RemoteAudioError::unavailable();
    }
}

// Defined here because the header only forward-declares the media classes, and unique_ptr needs
// the complete types to delete them.
RemoteAudioEncoder::~RemoteAudioEncoder() = default;

// Returns the caller's own buffer when its format already matches, otherwise fills converted and
// returns that, so the result is valid only as long as both arguments live.
const media::PcmBuffer& RemoteAudioEncoder::toTarget(const media::PcmBuffer& buffer, media::PcmBuffer& converted) {
    if (buffer.format() == target_) return buffer;
    if (!resampler_ || resampler_->inputFormat() != buffer.format()) {
        // Dropped first, so a failed construction leaves no resampler and the next call builds one
        // again.
        resampler_.reset();
        try {
            resampler_ = std::make_unique<media::PcmConverter>(buffer.format(), target_);
        } catch (const media::MediaError&) {
            throw RemoteAudioError::unavailable();
        }
    }
    // Room for the converted frames plus 32 spare ones: 441 frames at 44.1 kHz become 480 at 48
    // kHz, so the capacity is 512.
    double capacity = std::trunc(target_.sampleRate * buffer.frameLength() / buffer.format().sampleRate) + 32.0;
    // Compared while still a double, because casting a value beyond the uint32 range is undefined.
    if (capacity > std::numeric_limits<std::uint32_t>::max()) throw RemoteAudioError::unavailable();
    try {
        converted = media::PcmBuffer(target_, static_cast<std::uint32_t>(capacity));
    } catch (const std::bad_alloc&) {
        throw RemoteAudioError::unavailable();
    } catch (const media::MediaError&) {
        throw RemoteAudioError::unavailable();
    }
    try {
        resampler_->convert(buffer, converted);
    } catch (const media::MediaError& error) {
        throw fromMedia(error);
    }
    return converted;
}

std::vector<Bytes> RemoteAudioEncoder::encode(const media::PcmBuffer& buffer) {
    if (buffer.frameLength() == 0) return {};
    // Declared outside the try block because input may refer to it until the encoder has run.
    media::PcmBuffer converted;
    const media::PcmBuffer& input = toTarget(buffer, converted);
    try {
        return converter_->encode(input);
    } catch (const media::MediaError&) {
        throw RemoteAudioError::invalid();
    }
}

// --- RemoteAudioDecoder ---

RemoteAudioDecoder::RemoteAudioDecoder() {
    try {
        converter_ = std::make_unique<media::AacDecoder>(static_cast<int>(RemoteAudioLimits::sampleRate),
                                                         static_cast<int>(RemoteAudioLimits::channels));
    } catch (const media::MediaError&) {
        throw RemoteAudioError::unavailable();
    }
}

RemoteAudioDecoder::~RemoteAudioDecoder() = default;

media::PcmBuffer RemoteAudioDecoder::decode(ByteView unit) {
    if (unit.empty() || static_cast<std::int64_t>(unit.size()) > RemoteAudioLimits::maximumUnitBytes) {
        throw RemoteAudioError::invalid();
    }
    try {
        return converter_->decode(unit, RemoteAudioLimits::framesPerUnit);
    } catch (const media::MediaError& error) {
        throw fromMedia(error);
    }
}

}  // namespace tovrelin::remote
