#pragma once
// The desktop's sound through PulseAudio (or PipeWire's pulse server): a recording of the
// default output's monitor as 48 kHz stereo float. Samples are copied out of the server's memory
// into an owned buffer before the read callback returns, so nothing refers to that memory later.

#include <string>

#include "platform/audio/audio_capture.h"

namespace tovrelin::audio {

class PulseAudioCapture final : public AudioCapture {
public:
    static constexpr const char* kDefaultMonitor = "@DEFAULT_MONITOR@";
    static constexpr double kConnectSeconds = 5;

    // `server` empty: the client library's default (PULSE_SERVER, the session's server). No
    // server is started on demand.
    explicit PulseAudioCapture(std::string server = {});

    // Samples arrive on the client library's own thread. Throws AudioError when the server cannot
    // be reached or refuses the recording.
    std::unique_ptr<AudioCaptureSession> start(std::function<void(media::PcmBuffer)> samples,
                                               std::function<void()> stopped) override;

    // Interleaved float frames made into the capture format (one buffer per channel); exposed
    // for tests of the copy.
    static media::PcmBuffer copyInterleaved(const float* frames, std::uint32_t count);

private:
    std::string server_;
};

}  // namespace tovrelin::audio
