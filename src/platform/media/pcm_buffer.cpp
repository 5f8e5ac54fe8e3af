/*
 * Checks sound formats and allocates zero-filled sample memory, one buffer for interleaved sound
 * or one per channel.
 */
#include "platform/media/pcm_buffer.h"

#include <algorithm>
#include <cmath>

#include "platform/media/media_error.h"

namespace tovrelin::media {

bool PcmFormat::valid() const {
    return std::isfinite(sampleRate) && sampleRate >= 1.0 && sampleRate <= 384000.0 && channels >= 1 && channels <= 8;
}

PcmBuffer::PcmBuffer(const PcmFormat& format, std::uint32_t frameCapacity) : format_(format), capacity_(frameCapacity) {
    if (!format.valid()) throwInvalid("unsupported sound format");
    // 480 frames of stereo float32 take two buffers of 1920 bytes, or a single one of 3840 when
    // interleaved.
    buffers_.resize(format.bufferCount());
    // Never zero-sized, so data() always points somewhere.
    for (auto& buffer : buffers_) buffer.assign(std::max<std::size_t>(format.bytesPerFrame() * frameCapacity, 1), 0);
}

// Only the count changes; samples beyond it stay as they were.
void PcmBuffer::setFrameLength(std::uint32_t frames) {
    if (frames > capacity_) throwInvalid("more frames than the buffer holds");
    length_ = frames;
}

}  // namespace tovrelin::media
