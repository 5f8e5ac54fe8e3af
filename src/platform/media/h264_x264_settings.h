#pragma once
// The libx264 parameters behind H264Encoder, for code that must drive libx264 the same way
// (the encoder itself, and the benchmark that measures what the wrapper adds).

extern "C" {
#include <x264.h>
}

#include "platform/media/h264_encoder_settings.h"

namespace tovrelin::media {

// Fills `param` for these settings. Throws MediaError: invalid for settings the encoder cannot
// take, unavailable when libx264 refuses its preset or profile.
void configureX264(x264_param_t& param, const H264EncoderSettings& settings);

}  // namespace tovrelin::media
