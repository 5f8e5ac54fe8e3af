/*
 * Records the monitor of the default output over PulseAudio's threaded main loop and hands it on
 * as per-channel float buffers. start() builds a session and opens it, which blocks until the
 * recording runs or throws. From then on the loop thread drives everything: the read callback
 * copies each fragment and passes it to the samples callback, and a failed context or stream leads
 * to the stopped callback. The loop lock guards the PulseAudio objects while that thread runs;
 * stop() detaches the callbacks, ends the thread and then releases the objects.
 */
#include "platform/audio/pulse_audio_capture.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tovrelin::audio {
namespace {

class PulseSession final : public AudioCaptureSession {
public:
    PulseSession(std::function<void(media::PcmBuffer)> samples, std::function<void()> stopped)
        : samples_(std::move(samples)), stopped_(std::move(stopped)) {}

    // stop() releases the stream and context first, because both use the loop that is freed here.
    ~PulseSession() override {
        stop();
        if (loop_) pa_threaded_mainloop_free(loop_);
    }

    // Kept apart from the constructor so that a throw at any step still runs the destructor, which
    // cleans up whatever had been created by then.
    void open(const std::string& server) {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) throw AudioError::unavailable();
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Tovrelin");
        if (!context_) throw AudioError::unavailable();
        pa_context_set_state_callback(context_, &PulseSession::contextChanged, this);
        if (pa_context_connect(context_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) <
            0) {
            throw AudioError::unavailable();
        }
        if (pa_threaded_mainloop_start(loop_) < 0) throw AudioError::unavailable();
        running_ = true;

        pa_threaded_mainloop_lock(loop_);
        const bool ready = waitFor([&] {
                               auto state = pa_context_get_state(context_);
                               return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
                           }) &&
                           pa_context_get_state(context_) == PA_CONTEXT_READY;
        if (!ready) {
            // Unlocked before the throw: unwinding reaches stop(), which joins the loop thread,
            // and that thread cannot finish while the lock is held here.
            pa_threaded_mainloop_unlock(loop_);
            throw AudioError::unavailable();
        }
        // Must agree with captureFormat(), since copyInterleaved() labels the data with that
        // format without converting it.
        const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48000, 2};
        stream_ = pa_stream_new(context_, "Tovrelin screen sound", &format, nullptr);
        if (!stream_) {
            pa_threaded_mainloop_unlock(loop_);
            throw AudioError::unavailable();
        }
        pa_stream_set_state_callback(stream_, &PulseSession::streamChanged, this);
        pa_stream_set_read_callback(stream_, &PulseSession::readable, this);
        // About 20 ms per read: small against the 64 ms of one sent packet.
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        // 20 ms is 960 frames of 8 bytes, so 7680 bytes.
        attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &format));
        const bool connected = pa_stream_connect_record(stream_, PulseAudioCapture::kDefaultMonitor, &attributes,
                                                        PA_STREAM_ADJUST_LATENCY) >= 0 &&
                               waitFor([&] {
                                   auto state = pa_stream_get_state(stream_);
                                   return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
                               }) &&
                               pa_stream_get_state(stream_) == PA_STREAM_READY;
        // Set under the lock, so ended() stays silent during connecting; a failure there is
        // reported by the throw alone.
        opened_ = connected;
        pa_threaded_mainloop_unlock(loop_);
        if (!connected) throw AudioError::unavailable();
    }

    void stop() override {
        if (stopping_.exchange(true)) return;
        if (!loop_) return;
        // Without a running loop thread, as when open() failed early, there is nothing to lock or
        // join and only the references are dropped.
        if (running_) {
            pa_threaded_mainloop_lock(loop_);
            if (stream_) {
                // Callbacks are cleared before disconnecting, so the state changes that the
                // disconnect causes do not come back as an ended capture.
                pa_stream_set_read_callback(stream_, nullptr, nullptr);
                pa_stream_set_state_callback(stream_, nullptr, nullptr);
                pa_stream_disconnect(stream_);
            }
            if (context_) {
                pa_context_set_state_callback(context_, nullptr, nullptr);
                pa_context_disconnect(context_);
            }
            pa_threaded_mainloop_unlock(loop_);
            // Joins the loop thread, hence the unlock just before; afterwards the references can
            // be dropped without the lock.
            pa_threaded_mainloop_stop(loop_);
            running_ = false;
        }
        if (stream_) pa_stream_unref(stream_);
        if (context_) pa_context_unref(context_);
        stream_ = nullptr;
        context_ = nullptr;
    }

private:
    // Waits on the loop's signal, with the loop locked, until `done` or the connect time passes.
    template <class F>
    bool waitFor(F done) {
        // Each call has its own limit of 5000 ms, so open() can spend about twice that across its
        // two waits.
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(static_cast<int>(PulseAudioCapture::kConnectSeconds * 1000));
        while (!done()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            // The state is polled every 5 ms, and the loop thread can only advance it while the
            // lock is released.
            pa_threaded_mainloop_unlock(loop_);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            pa_threaded_mainloop_lock(loop_);
        }
        return true;
    }

    static void contextChanged(pa_context* context, void* data) {
        auto* self = static_cast<PulseSession*>(data);
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) self->ended();
    }
    static void streamChanged(pa_stream* stream, void* data) {
        auto* self = static_cast<PulseSession*>(data);
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) self->ended();
    }

    // The server went away or ended the recording: told once, and only after it had started.
    void ended() {
        // A lost server can fail both stream and context; the exchange lets only the first report
        // through.
        if (!opened_ || stopping_ || endedReported_.exchange(true)) return;
        if (stopped_) stopped_();
    }

    static void readable(pa_stream* stream, std::size_t, void* data) {
        auto* self = static_cast<PulseSession*>(data);
        const void* bytes = nullptr;
        std::size_t size = 0;
        while (pa_stream_readable_size(stream) > 0) {
            if (pa_stream_peek(stream, &bytes, &size) < 0) return;
            // Size zero means an empty queue, where there is nothing to drop; a hole has a size
            // but no data.
            if (size == 0) return;
            if (bytes) {
                // Copied before the drop: the server's memory is not ours after it.
                const auto frames = static_cast<std::uint32_t>(size / (2 * sizeof(float)));
                if (frames > 0 && self->samples_ && !self->stopping_) {
                    self->samples_(PulseAudioCapture::copyInterleaved(static_cast<const float*>(bytes), frames));
                }
            }
            pa_stream_drop(stream);  // a hole (no data) is dropped the same way
        }
    }

    std::function<void(media::PcmBuffer)> samples_;
    std::function<void()> stopped_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    bool running_ = false;
    bool opened_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> endedReported_{false};
};

}  // namespace

PulseAudioCapture::PulseAudioCapture(std::string server) : server_(std::move(server)) {}

std::unique_ptr<AudioCaptureSession> PulseAudioCapture::start(std::function<void(media::PcmBuffer)> samples,
                                                              std::function<void()> stopped) {
    auto session = std::make_unique<PulseSession>(std::move(samples), std::move(stopped));
    session->open(server_);
    return session;
}

// `count` is in frames, so twice as many floats are read: 0.5, -0.5, 0.25, -0.25 with count 2
// gives left 0.5, 0.25 and right -0.5, -0.25.
media::PcmBuffer PulseAudioCapture::copyInterleaved(const float* frames, std::uint32_t count) {
    media::PcmBuffer buffer(captureFormat(), count);
    buffer.setFrameLength(count);
    float* left = buffer.floatChannel(0);
    float* right = buffer.floatChannel(1);
    for (std::uint32_t i = 0; i < count; ++i) {
        left[i] = frames[i * 2];
        right[i] = frames[i * 2 + 1];
    }
    return buffer;
}

}  // namespace tovrelin::audio
