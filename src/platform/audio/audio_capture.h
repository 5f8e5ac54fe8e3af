#pragma once
// Capture of what the desktop plays (the monitor of its output), delivered as 48 kHz stereo float
// buffers on the audio queue ("dev.tovrelin.remote-desktop.audio"). Our own process's sound is
// left out where the server can tell it apart.

#include <functional>
#include <memory>

#include "base/errors.h"
#include "platform/media/pcm_buffer.h"

namespace tovrelin::audio {

enum class AudioErrorCase { unavailable };

class AudioError : public CaseError<AudioErrorCase> {
public:
    explicit AudioError(AudioErrorCase errorCase) : CaseError(errorCase, "AudioError.unavailable") {}
    static AudioError unavailable() { return AudioError(AudioErrorCase::unavailable); }
};

class AudioCaptureSession {
public:
    virtual ~AudioCaptureSession() = default;  // stops
    virtual void stop() = 0;                   // for good; any thread, more than once
};

class AudioCapture {
public:
    virtual ~AudioCapture() = default;

    static media::PcmFormat captureFormat() { return media::PcmFormat{48000.0, 2, media::SampleType::float32, false}; }

    // Starts capturing at once. `samples` is called for every buffer, `stopped` once when the
    // capture ended by itself (server gone). Throws AudioError when capture cannot start.
    virtual std::unique_ptr<AudioCaptureSession> start(std::function<void(media::PcmBuffer)> samples,
                                                       std::function<void()> stopped) = 0;
};

}  // namespace tovrelin::audio
