/*
 * Turns printf-style diagnostics from FFmpeg and x264 into single trimmed lines for one shared
 * debug logger. FFmpeg's messages arrive through a callback installed once per process, x264's
 * through a handler that adds a severity label; both end in the same trimming step, which drops
 * blank lines.
 */
#include "platform/media/codec_log.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

extern "C" {
#include <libavutil/log.h>
}

#include <x264.h>

#include "base/log.h"

namespace tovrelin::media {
namespace {

const Logger& logger() {
    static const Logger instance("dev.tovrelin.media", "codec");
    return instance;
}

void logLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty()) logger().debug(line);
}

void ffmpegLog(void* object, int level, const char* format, va_list arguments) {
    // Installing a callback replaces FFmpeg's default one together with its level check, so the
    // threshold is applied here; larger numbers are less severe.
    if (level > av_log_get_level()) return;
    char line[1024];
    int printPrefix = 1;  // every call is taken as its own line, so it names its source
    av_log_format_line2(object, level, format, arguments, line, sizeof line, &printPrefix);
    logLine(line);
}

}  // namespace

void routeFfmpegLog() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(ffmpegLog); });
}

void x264Log(void*, int level, const char* format, va_list arguments) {
    const char* name = level == X264_LOG_ERROR ? "error" : level == X264_LOG_WARNING ? "warning" : "info";
    char line[1024];
    std::vsnprintf(line, sizeof line, format, arguments);
    logLine(std::string("x264 [") + name + "]: " + line);
}

}  // namespace tovrelin::media
