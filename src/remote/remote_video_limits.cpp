/*
 * Sizes a screen stream by plain arithmetic on its width, height and display refresh rate, and
 * checks packets against the limits in the header. The functions share no state beyond those
 * constants, so they can be called in any order. Only validate throws; the others answer with a
 * number.
 */
#include "remote/remote_video_limits.h"

#include <algorithm>
#include <cmath>

namespace tovrelin::remote {

const char* remoteVideoErrorName(RemoteVideoErrorCase errorCase) {
    switch (errorCase) {
        case RemoteVideoErrorCase::unavailable: return "unavailable";
        case RemoteVideoErrorCase::needsKeyframe: return "needsKeyframe";
        case RemoteVideoErrorCase::invalid: return "invalid";
    }
    return "invalid";
}

std::int64_t RemoteVideoLimits::pixelBudget(double refreshRate) {
    return refreshRate >= 90.0 ? maximumPixels : sixtyHertzPixels;
}

double RemoteVideoLimits::scale(std::int64_t width, std::int64_t height, std::int64_t maximumEdge,
                                std::int64_t maximumPixels) {
    if (width < 1 || height < 1) return 1.0;
    double edgeFactor = static_cast<double>(maximumEdge) / static_cast<double>(std::max(width, height));
    // The factor applies to both edges, so the pixel count shrinks by its square; hence the root.
    // 5120 x 2880 with an edge limit of 3840 and 3,686,400 pixels gives 0.75 by edge and
    // sqrt(0.25) = 0.5 by pixels. The smaller wins, which makes 2560 x 1440.
    double pixelFactor =
        std::sqrt(static_cast<double>(maximumPixels) / (static_cast<double>(width) * static_cast<double>(height)));
    return std::min({edgeFactor, pixelFactor, 1.0});
}

std::int64_t RemoteVideoLimits::expectedFrameRate(std::int64_t width, std::int64_t height) {
    auto macroblocks = static_cast<std::int64_t>(std::ceil(static_cast<double>(width) / 16.0) *
                                                 std::ceil(static_cast<double>(height) / 16.0));
    if (macroblocks <= 17'280) return 120;
    // Meets both neighbours without a jump: 2,073,600 / 17,280 is 120 and 2,073,600 / 69,120 is
    // 30. A 3440 x 1440 picture has 215 x 90 = 19,350 macroblocks and gets 107, as the division
    // drops the fraction.
    if (macroblocks <= 69'120) return 2'073'600 / macroblocks;
    return 30;
}

std::int64_t RemoteVideoLimits::bitrate(std::int64_t width, std::int64_t height, bool highQuality) {
    double pixels = static_cast<double>(width) * static_cast<double>(height);
    double raw = (highQuality ? 0.2 : 0.1) * (pixels * 60.0);
    // Clamping before truncation gives the same result and cannot overflow on absurd sizes.
    return static_cast<std::int64_t>(std::clamp(std::trunc(raw), 3'000'000.0, 30'000'000.0));
}

void RemoteVideoLimits::validate(const RemoteVideoPacket& packet) {
    const Bytes& data = packet.data;
    if (data.empty() || static_cast<std::int64_t>(data.size()) > maximumPacket) throw RemoteVideoError::invalid();
    if (packet.width < 1 || packet.width > maximumPacketEdge || packet.height < 1 ||
        packet.height > maximumPacketEdge) {
        throw RemoteVideoError::invalid();
    }
    if (static_cast<std::int64_t>(packet.parameterSets.size()) > maximumParameterSets)
        throw RemoteVideoError::invalid();
    for (const Bytes& set : packet.parameterSets) {
        if (set.empty() || static_cast<std::int64_t>(set.size()) > maximumParameterSetBytes) {
            throw RemoteVideoError::invalid();
        }
    }
    if (packet.keyframe && packet.parameterSets.size() < 2) throw RemoteVideoError::invalid();
    std::size_t offset = 0;
    while (offset < data.size()) {
        if (data.size() - offset < 4) throw RemoteVideoError::invalid();
        std::size_t length = std::size_t{data[offset]} << 24 | std::size_t{data[offset + 1]} << 16 |
                             std::size_t{data[offset + 2]} << 8 | std::size_t{data[offset + 3]};
        offset += 4;
        // offset never exceeds data.size(), so this subtraction cannot wrap, while offset + length
        // could where std::size_t has 32 bits. The loop ends only when the last unit stops exactly
        // at the end of the data.
        if (length == 0 || length > data.size() - offset) throw RemoteVideoError::invalid();
        offset += length;
    }
}

}  // namespace tovrelin::remote
