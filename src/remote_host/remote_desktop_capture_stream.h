#pragma once
// The service's one live capture of one display. It keeps only the newest complete frame and its
// number, lets callers on the main loop wait (with a time limit) for a frame newer than the one
// they last saw, counts the capture states and logs them at most every 5 s, and, when the key
// asks for sound, turns the desktop's sound into batches of three AAC units.
//
// Frames arrive on the capture thread and sound on the audio thread; `latest`, `sequence` and
// `stopped` are guarded by a lock. Waiters live on the main loop only: a new frame or a stop
// posts their resumption there, so each waiter is resumed exactly once, on the main loop.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/uuid.h"
#include "base/worker_threads.h"
#include "platform/audio/audio_capture.h"
#include "platform/desktop/screen_capture.h"
#include "remote_host/clock_timers.h"

namespace tovrelin {
class MainLoop;
class SerialQueue;
}  // namespace tovrelin

namespace tovrelin::remote {
class RemoteAudioEncoder;
}

namespace tovrelin::remote_host {

// Hands work from the capture thread to a serial queue. When a frame is announced, a job goes to
// the queue at once and waits there for a short while, looking for the work instead of sleeping,
// so that the queue's thread is awake when the frame comes: waking a sleeping thread takes tens of
// microseconds (more on a virtual machine whose idle processors halt), and is then spent while
// the frame is still being grabbed. Work handed over runs on the queue exactly once, in the order
// handed.
class QueueHandOver : public std::enable_shared_from_this<QueueHandOver> {
public:
    // How long a job waits for the announced work before it leaves the queue to sleep.
    static constexpr std::chrono::microseconds kStandBy{500};

    explicit QueueHandOver(SerialQueue& queue) : queue_(queue) {}
    // Any thread: work will probably be handed over soon.
    void expect();
    // Any thread: runs `work` on the queue.
    void hand(std::function<void()> work);

private:
    void standBy();

    SerialQueue& queue_;
    std::mutex mutex_;
    bool standing_ = false;       // under the lock: a job waits on the queue, or is about to
    std::function<void()> work_;  // under the lock: handed to that job
    std::atomic<bool> handed_{false};
};

class RemoteDesktopCaptureStream : public std::enable_shared_from_this<RemoteDesktopCaptureStream> {
public:
    using Key = desktop::ScreenCaptureKey;
    static constexpr double kStatusInterval = 5;
    static constexpr std::size_t kUnitsPerBatch = 3;

    struct Snapshot {
        std::shared_ptr<const media::PixelBuffer> pixelBuffer;  // shared with the stream, never copied
        std::uint64_t sequence = 0;
        Uuid streamID;
    };

    // Where the capture's and the sound's starts run, handed the work and giving what the stream
    // waits on before it goes.
    using StartRunner = std::function<std::future<void>(std::function<void()>)>;

    struct Environment {
        MainLoop& loop;
        ClockTimers& timers;  // main-loop deadlines of the waiters
        const Clock& clock;
        desktop::ScreenCapture& capture;
        std::shared_ptr<audio::AudioCapture> audio;  // may be absent: no sound then
        // Empty: each start runs on a thread of the stream's own. A harness that keeps the whole
        // service on one thread runs them where it likes.
        StartRunner startRunner = {};
    };

    RemoteDesktopCaptureStream(Environment environment, Key key);
    ~RemoteDesktopCaptureStream();
    RemoteDesktopCaptureStream(const RemoteDesktopCaptureStream&) = delete;
    RemoteDesktopCaptureStream& operator=(const RemoteDesktopCaptureStream&) = delete;

    // Opens the capture and starts it and the sound (when the key asks for it) beside the caller:
    // a capture that cannot start stops the stream; a sound capture that cannot start leaves the
    // picture running without sound. Throws the desktop layer's error when the capture cannot open.
    void start();
    // Stops for good; any thread, more than once.
    void stop();
    bool stopped() const;
    // Stops the stream, answers its waiters, and lets the last reference go on `closer`, so that
    // ending the capture and sound threads does not hold the main loop. Main loop only.
    // Their threads still use the loop, the clock and the desktop's capture: the closer is ended
    // (its work finished) before those go.
    static void retire(std::shared_ptr<RemoteDesktopCaptureStream> stream, SerialQueue& closer);
    // The capture's start has finished, and the sound session is in place: both happen beside the
    // main loop after start().
    bool captureStarted() const;
    bool soundRunning() const;

    std::optional<Snapshot> snapshot() const;
    // Calls `resume` on the main loop once a frame newer than `after` is stored (any frame when
    // `ofStream` is not this stream), once the stream stops, or after `timeout` seconds. With a
    // timeout of 0 or less it answers at once. Main loop only.
    // `takeAtOnce`, when given, is offered that first newer frame on the capture thread as it is
    // stored, before the main loop hears of it, so that work on the frame can start without
    // waiting for the main loop to wake; it says whether it took the frame. `resume` is called
    // all the same. It is not offered a frame stored before the wait, nor once `resume` ran.
    // `comingSoon`, with it, is called on the capture thread while it waits, each time the
    // capture tells that a frame is about to come.
    using TakeAtOnce = std::function<bool(const Snapshot&)>;
    void waitForFrame(std::uint64_t after, const std::optional<Uuid>& ofStream, double timeout,
                      std::function<void()> resume, TakeAtOnce takeAtOnce = {}, std::function<void()> comingSoon = {});

    // Batches of encoded sound, called on the audio thread; set before start().
    std::function<void(std::vector<Bytes>)> onAudio;

    const Key key;
    const Uuid id = Uuid::random();
    // A video stream has taken frames from it: stills are served from it at any size rather than
    // replacing it. Main loop only.
    bool feedsAStream = false;

    // The capture's own notices, public for tests of the counting and batching rules.
    void frameArrived(desktop::CapturedFrame frame);
    void frameComing();
    void audioArrived(const media::PcmBuffer& buffer);

private:
    struct Waiter {
        std::uint64_t baseline = 0;
        std::function<void()> resume;
        ClockTimers::Handle deadline;
    };

    bool markStopped();                           // true when it was stopped already
    bool readyFor(std::uint64_t baseline) const;  // under the lock
    void resumeWaiters(bool all);                 // main loop
    void postResume(bool all);
    void dropOffer(const Uuid& waiterID);
    void countStatus(const char* name);
    // Runs `work` beside the caller: through the environment's runner, or on a thread of
    // `starts_` named `name`.
    std::future<void> runBeside(const char* name, std::function<void()> work);

    Environment environment_;
    // Set on the main loop before the threads start (the sound session by its opener); read by
    // stop() on any thread.
    mutable std::mutex sessionsLock_;
    bool captureStarted_ = false;  // under sessionsLock_
    std::future<void> captureStart_;
    std::future<void> audioStart_;
    std::unique_ptr<desktop::ScreenCaptureSession> session_;
    std::unique_ptr<audio::AudioCaptureSession> audioSession_;

    mutable std::mutex lock_;
    std::shared_ptr<const media::PixelBuffer> latest_;
    std::uint64_t sequence_ = 0;
    bool stopped_ = false;

    std::map<Uuid, Waiter> waiters_;  // main loop only
    struct Offer {
        Uuid waiterID;
        std::uint64_t baseline = 0;
        TakeAtOnce take;
        std::function<void()> coming;
    };
    std::vector<Offer> offers_;  // under lock_: the waiters that take a new frame on the capture thread

    // Capture thread only.
    std::map<std::string, std::int64_t> statusCounts_;
    double countsSince_;
    std::optional<desktop::DesktopRect> dirtyBounds_;
    double dirtyArea_ = 0;

    // Made by the sound's start before its session runs; then the audio thread's only.
    std::unique_ptr<remote::RemoteAudioEncoder> audioEncoder_;
    std::vector<Bytes> audioUnits_;

    // The threads the capture's and the sound's starts run on; joined when the stream goes, after
    // the starts were waited for above.
    WorkerThreads starts_;
};

// Gives the memory that the allocator keeps of what was freed (in every thread's arena) back to
// the system. A stream's encoder and capture are freed on queues of their own, and most of what
// they freed stayed with the allocator after the viewer had gone (2.5 MiB of a 1080p stream's
// 4.4 MiB). Never on the main loop: it walks every arena.
void returnFreedMemory();

}  // namespace tovrelin::remote_host
