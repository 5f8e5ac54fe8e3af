/*
 * Turns a quality fraction into libjpeg's whole-number scale and reports an encoder exception or
 * an oversized result alike as an absent value.
 */
#include "remote/remote_jpeg.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "platform/media/jpeg_encoder.h"

namespace tovrelin::remote {

std::optional<Bytes> encodeJPEG(const media::PixelBuffer& image, double quality, std::int64_t limit) {
    // std::clamp would pass a NaN through, and std::lround has no defined result for one.
    if (std::isnan(quality)) return std::nullopt;
    // libjpeg counts quality from 1 to 100.
    int scaled = std::clamp(static_cast<int>(std::lround(std::clamp(quality, 0.0, 1.0) * 100.0)), 1, 100);
    try {
        Bytes bytes = media::encodeJpeg(image, scaled);
        if (static_cast<std::int64_t>(bytes.size()) > limit) return std::nullopt;
        return bytes;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace tovrelin::remote
