#pragma once
// JPEG encoding of still frames.

#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "platform/media/pixel_buffer.h"

namespace tovrelin::remote {

// Encodes a picture (NV12 from the capture, or BGRA) at a compression quality from 0 to 1 (values
// outside are clamped). Absent when it cannot be encoded, when the quality is not a number, or when
// the result is longer than `limit` bytes (exactly `limit` is accepted). Keeps no state, so it is
// safe on any thread.
std::optional<Bytes> encodeJPEG(const media::PixelBuffer& image, double quality, std::int64_t limit);

}  // namespace tovrelin::remote
