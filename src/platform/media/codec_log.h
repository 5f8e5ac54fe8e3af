#pragma once
// FFmpeg and x264 write their diagnostics to standard error by default; these send them to our log
// at debug level instead, where the rest of the application's diagnostics are.

#include <cstdarg>

namespace tovrelin::media {

// Installs FFmpeg's log callback; once per process, from every place that makes an FFmpeg object.
void routeFfmpegLog();

// For x264_param_t::pf_log (with i_log_level set to what should come through).
void x264Log(void* unused, int level, const char* format, va_list arguments);

}  // namespace tovrelin::media
