#pragma once
// An in-memory audio capture for tests: the test hands in buffers with emit().

#include <memory>
#include <vector>

#include "platform/audio/audio_capture.h"

namespace tovrelin::audio {

class FakeAudioCapture final : public AudioCapture {
public:
    struct Session final : AudioCaptureSession {
        std::function<void(media::PcmBuffer)> samples;
        std::function<void()> stoppedByItself;
        bool stopped = false;
        void stop() override { stopped = true; }
    };

    std::unique_ptr<AudioCaptureSession> start(std::function<void(media::PcmBuffer)> samples,
                                               std::function<void()> stopped) override {
        if (failStart) throw AudioError::unavailable();
        auto session = std::make_unique<Session>();
        session->samples = std::move(samples);
        session->stoppedByItself = std::move(stopped);
        current = session.get();
        ++starts;
        return session;
    }

    // Delivers one buffer to the running session, if it has not been stopped.
    void emit(media::PcmBuffer buffer) {
        if (current && !current->stopped) current->samples(std::move(buffer));
    }

    bool failStart = false;
    int starts = 0;
    Session* current = nullptr;  // valid while its owner keeps it
};

}  // namespace tovrelin::audio
