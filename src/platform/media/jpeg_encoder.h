#pragma once
// JPEG stills through libjpeg-turbo.

#include "base/bytes.h"
#include "platform/media/pixel_buffer.h"

namespace tovrelin::media {

// Encodes an NV12, I420 or BGRA picture as a baseline JFIF JPEG with 4:2:0 chroma at `quality`
// (1 ... 100, libjpeg's scale). Y'CbCr input (BT.709, limited range) is carried over into JFIF's
// full-range BT.601 Y'CbCr so the colours stay as captured. Throws MediaError: invalid for an
// empty picture or a quality out of range, unavailable when the encoder fails.
Bytes encodeJpeg(const PixelBuffer& picture, int quality);

// The instruction sets the colour conversion of Y'CbCr pictures can use; each makes the same bytes.
enum class JpegInstructions { best, plain, avx2 };
// encodeJpeg with the conversion held to one instruction set, for tests that compare them. Throws
// MediaError(unavailable) where the processor lacks it.
Bytes encodeJpeg(const PixelBuffer& picture, int quality, JpegInstructions instructions);

}  // namespace tovrelin::media
