#pragma once
// The error of the video code and the numeric rules of a screen stream: packet limits, pixel
// budgets, the downscale factor, the frame rate announced to the encoder and the target bit rate.

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/errors.h"
#include "remote/remote_media_packets.h"

namespace tovrelin::remote {

enum class RemoteVideoErrorCase {
    unavailable,    // the codec library failed to do the work
    needsKeyframe,  // the decoder cannot go on until a key frame arrives
    invalid,        // the input or the packet breaks a rule
};

const char* remoteVideoErrorName(RemoteVideoErrorCase errorCase);

class RemoteVideoError : public CaseError<RemoteVideoErrorCase> {
public:
    explicit RemoteVideoError(RemoteVideoErrorCase errorCase) : CaseError(errorCase, remoteVideoErrorName(errorCase)) {}

    static RemoteVideoError unavailable() { return RemoteVideoError(RemoteVideoErrorCase::unavailable); }
    static RemoteVideoError needsKeyframe() { return RemoteVideoError(RemoteVideoErrorCase::needsKeyframe); }
    static RemoteVideoError invalid() { return RemoteVideoError(RemoteVideoErrorCase::invalid); }

    bool operator==(const RemoteVideoError& other) const { return errorCase() == other.errorCase(); }
};

struct RemoteVideoLimits {
    static constexpr std::string_view codec = "h264";
    static constexpr std::int64_t maximumPacket = 4'194'304;
    static constexpr std::int64_t maximumParameterSets = 4;
    static constexpr std::int64_t maximumParameterSetBytes = 1'024;
    static constexpr std::int64_t maximumPixels = 4'953'600;     // 3440 x 1440
    static constexpr std::int64_t sixtyHertzPixels = 3'686'400;  // 2560 x 1440
    static constexpr std::int64_t maximumPacketEdge = 3840;

    // Pixels per frame a display of this refresh rate may stream (a NaN rate counts as slow).
    static std::int64_t pixelBudget(double refreshRate);
    // Factor (at most 1) by which the host shrinks a source before encoding.
    static double scale(std::int64_t width, std::int64_t height, std::int64_t maximumEdge, std::int64_t maximumPixels);
    // Frames per second announced to the encoder: the H.264 macroblock-rate rule.
    static std::int64_t expectedFrameRate(std::int64_t width, std::int64_t height);
    // Target average bits per second for an encoded size.
    static std::int64_t bitrate(std::int64_t width, std::int64_t height, bool highQuality);
    // Throws RemoteVideoError::invalid at the first broken rule.
    static void validate(const RemoteVideoPacket& packet);
};

}  // namespace tovrelin::remote

template <>
struct std::hash<tovrelin::remote::RemoteVideoError> {
    std::size_t operator()(const tovrelin::remote::RemoteVideoError& error) const noexcept {
        return std::hash<int>()(static_cast<int>(error.errorCase()));
    }
};
