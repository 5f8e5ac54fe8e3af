#pragma once
// Uncompressed sound: a format and an owned buffer of sample frames.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tovrelin::media {

enum class SampleType { float32, int16, int32 };

struct PcmFormat {
    double sampleRate = 48000.0;
    std::uint32_t channels = 2;
    SampleType type = SampleType::float32;
    bool interleaved = false;  // false: one buffer per channel

    std::size_t bytesPerSample() const { return type == SampleType::int16 ? 2 : 4; }
    // Number of separate sample buffers, and the bytes of one frame within one of them.
    std::uint32_t bufferCount() const { return interleaved ? 1 : channels; }
    std::size_t bytesPerFrame() const { return bytesPerSample() * (interleaved ? channels : 1); }
    bool valid() const;

    friend bool operator==(const PcmFormat&, const PcmFormat&) = default;
};

class PcmBuffer {
public:
    PcmBuffer() = default;
    // Throws MediaError(invalid) for a format outside what the layer converts (rate not in 1 Hz ...
    // 384 kHz, channels not in 1 ... 8).
    PcmBuffer(const PcmFormat& format, std::uint32_t frameCapacity);

    const PcmFormat& format() const { return format_; }
    std::uint32_t frameCapacity() const { return capacity_; }
    std::uint32_t frameLength() const { return length_; }
    // Throws MediaError(invalid) beyond the capacity.
    void setFrameLength(std::uint32_t frames);

    std::uint8_t* data(std::uint32_t buffer) { return buffers_[buffer].data(); }
    const std::uint8_t* data(std::uint32_t buffer) const { return buffers_[buffer].data(); }
    // The samples of one channel of a non-interleaved float buffer.
    float* floatChannel(std::uint32_t channel) { return reinterpret_cast<float*>(data(channel)); }
    const float* floatChannel(std::uint32_t channel) const { return reinterpret_cast<const float*>(data(channel)); }

private:
    PcmFormat format_;
    std::uint32_t capacity_ = 0;
    std::uint32_t length_ = 0;
    std::vector<std::vector<std::uint8_t>> buffers_;
};

}  // namespace tovrelin::media
