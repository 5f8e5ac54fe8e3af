#include "remote_host/remote_desktop_capture_stream.h"

#include <immintrin.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "base/main_loop.h"
#include "remote/remote_audio_codec.h"
#include "remote_host/remote_desktop_shared.h"

namespace tovrelin::remote_host {

namespace {

const char* statusName(desktop::CaptureFrameStatus status) {
    switch (status) {
        case desktop::CaptureFrameStatus::complete: return "complete";
        case desktop::CaptureFrameStatus::idle: return "idle";
        case desktop::CaptureFrameStatus::blank: return "blank";
        case desktop::CaptureFrameStatus::suspended: return "suspended";
        case desktop::CaptureFrameStatus::started: return "started";
        case desktop::CaptureFrameStatus::stopped: return "stopped";
    }
    return "other";
}

}  // namespace

RemoteDesktopCaptureStream::RemoteDesktopCaptureStream(Environment environment, Key key)
    : key(std::move(key)), environment_(std::move(environment)), countsSince_(environment_.clock.uptime()) {}

RemoteDesktopCaptureStream::~RemoteDesktopCaptureStream() {
    {
        std::lock_guard guard(lock_);
        stopped_ = true;
    }
    // Sessions still being started or opened are in place (or dropped) before the sessions go.
    if (captureStart_.valid()) captureStart_.wait();
    if (audioStart_.valid()) audioStart_.wait();
    // Sessions end their threads here, before the state their callbacks use goes away. A stop the
    // capture thread began (it ended by itself) finishes before the sessions are taken, and the
    // capture goes first: its thread's stop may still be stopping the sound.
    std::unique_ptr<desktop::ScreenCaptureSession> capture;
    std::unique_ptr<audio::AudioCaptureSession> sound;
    {
        std::lock_guard guard(sessionsLock_);
        capture = std::move(session_);
        sound = std::move(audioSession_);
    }
    capture.reset();
    sound.reset();
    // Nobody waits for ever on a stream that is gone.
    for (auto& [waiterID, waiter] : waiters_) environment_.loop.post(std::move(waiter.resume));
}

void RemoteDesktopCaptureStream::start() {
    // The sessions' threads end in the destructor before anything of this object goes, so the
    // callbacks may use it directly (and the object is never destroyed on those threads).
    desktop::ScreenCaptureCallbacks callbacks;
    callbacks.frame = [this](desktop::CapturedFrame frame) { frameArrived(std::move(frame)); };
    callbacks.frameComing = [this] { frameComing(); };
    callbacks.stopped = [this] { stop(); };
    session_ = environment_.capture.open(key, std::move(callbacks));
    if (key.audio && environment_.audio) {
        // Connecting to the sound server can take seconds, and opening the encoder a millisecond
        // or two: both happen beside the main loop, and the pictures start meanwhile. The encoder
        // is in place before the session that feeds it starts. A stop that comes first drops the
        // session once it is made.
        audioStart_ = runBeside("sound-start", [this, audio = environment_.audio] {
            try {
                audioEncoder_ = std::make_unique<remote::RemoteAudioEncoder>();
            } catch (const std::exception&) {
                return;  // pictures without sound; nothing to report
            }
            std::unique_ptr<audio::AudioCaptureSession> session;
            try {
                session = audio->start([this](media::PcmBuffer buffer) { audioArrived(buffer); }, [] {});
            } catch (const std::exception&) {
                return;  // pictures without sound
            }
            {
                std::lock_guard guard(sessionsLock_);
                if (!stopped()) {
                    audioSession_ = std::move(session);
                    return;
                }
            }
            session->stop();
        });
    }
    // Starting opens a connection to the display server and asks it several things: beside the
    // main loop too. A capture that cannot start stops the stream, which answers its waiters.
    auto startCapture = [this] {
        bool failed = false;
        try {
            session_->start();
        } catch (const std::exception&) {
            failed = true;
        }
        bool stopNow;
        {
            std::lock_guard guard(sessionsLock_);
            captureStarted_ = true;
            stopNow = stopped();
        }
        if (failed) {
            stop();
        } else if (stopNow) {
            session_->stop();  // a stop that came while it started left this to be done here
        }
    };
    captureStart_ = runBeside("capture-start", std::move(startCapture));
}

std::future<void> RemoteDesktopCaptureStream::runBeside(const char* name, std::function<void()> work) {
    if (environment_.startRunner) return environment_.startRunner(std::move(work));
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    // It finishes what it began: the stream waits for it before its sessions go.
    starts_.start(
        name,
        [work = std::move(work), done](std::stop_token) {
            try {
                work();
                done->set_value();
            } catch (...) {
                done->set_exception(std::current_exception());  // the waiter only waits
            }
        },
        WorkerThreads::AtEnd::drain);
    return future;
}

bool RemoteDesktopCaptureStream::captureStarted() const {
    std::lock_guard guard(sessionsLock_);
    return captureStarted_;
}

bool RemoteDesktopCaptureStream::soundRunning() const {
    std::lock_guard guard(sessionsLock_);
    return audioSession_ != nullptr;
}

void RemoteDesktopCaptureStream::retire(std::shared_ptr<RemoteDesktopCaptureStream> stream, SerialQueue& closer) {
    if (!stream) return;
    // Stopped for its users at once; the sessions themselves are stopped (their threads joined,
    // the sound server's connection closed) when the worker lets the stream go.
    stream->markStopped();
    // Waiters belong to the main loop (their deadlines are its timers): answered and dropped here.
    auto waiting = std::move(stream->waiters_);
    stream->waiters_.clear();
    {
        std::lock_guard guard(stream->lock_);
        stream->offers_.clear();
    }
    for (auto& [waiterID, waiter] : waiting) stream->environment_.loop.post(std::move(waiter.resume));
    waiting.clear();
    // Ending the sessions joins their threads and closes their connections: not on the main loop.
    closer.async([stream = std::move(stream)]() mutable {
        stream.reset();
        returnFreedMemory();
    });
}

void returnFreedMemory() { ::malloc_trim(0); }

bool RemoteDesktopCaptureStream::markStopped() {
    std::lock_guard guard(lock_);
    const bool already = stopped_;
    stopped_ = true;
    latest_.reset();
    offers_.clear();
    return already;
}

void RemoteDesktopCaptureStream::dropOffer(const Uuid& waiterID) {
    std::lock_guard guard(lock_);
    std::erase_if(offers_, [&](const Offer& offer) { return offer.waiterID == waiterID; });
}

void RemoteDesktopCaptureStream::stop() {
    if (markStopped()) return;
    {
        std::lock_guard guard(sessionsLock_);
        if (session_ && captureStarted_) session_->stop();
        if (audioSession_) audioSession_->stop();
    }
    postResume(true);
}

bool RemoteDesktopCaptureStream::stopped() const {
    std::lock_guard guard(lock_);
    return stopped_;
}

std::optional<RemoteDesktopCaptureStream::Snapshot> RemoteDesktopCaptureStream::snapshot() const {
    std::lock_guard guard(lock_);
    if (stopped_ || !latest_) return std::nullopt;
    return Snapshot{latest_, sequence_, id};
}

bool RemoteDesktopCaptureStream::readyFor(std::uint64_t baseline) const {
    return stopped_ || (latest_ && sequence_ > baseline);
}

void RemoteDesktopCaptureStream::waitForFrame(std::uint64_t after, const std::optional<Uuid>& ofStream, double timeout,
                                              std::function<void()> resume, TakeAtOnce takeAtOnce,
                                              std::function<void()> comingSoon) {
    const std::uint64_t baseline = ofStream == id ? after : 0;
    bool ready;
    {
        std::lock_guard guard(lock_);
        ready = readyFor(baseline);
    }
    if (ready || timeout <= 0) {
        environment_.loop.post(std::move(resume));
        return;
    }
    const Uuid waiterID = Uuid::random();
    if (takeAtOnce) {
        std::lock_guard guard(lock_);
        if (readyFor(baseline)) {
            // Came between the check and now: its resumption is posted already.
            takeAtOnce = {};
        } else {
            offers_.push_back({waiterID, baseline, std::move(takeAtOnce), std::move(comingSoon)});
        }
    }
    Waiter& waiter = waiters_[waiterID];
    waiter.baseline = baseline;
    waiter.resume = std::move(resume);
    std::weak_ptr<RemoteDesktopCaptureStream> weak = weak_from_this();
    waiter.deadline = environment_.timers.after(timeout, [weak, waiterID] {
        auto self = weak.lock();
        if (!self) return;
        auto found = self->waiters_.find(waiterID);
        if (found == self->waiters_.end()) return;
        auto resume = std::move(found->second.resume);
        self->waiters_.erase(found);
        self->dropOffer(waiterID);
        resume();
    });
    // A frame that came between the check and the entry has posted its resumption already.
}

void RemoteDesktopCaptureStream::resumeWaiters(bool all) {
    std::vector<std::function<void()>> resuming;
    {
        std::lock_guard guard(lock_);
        for (auto it = waiters_.begin(); it != waiters_.end();) {
            if (all || readyFor(it->second.baseline)) {
                resuming.push_back(std::move(it->second.resume));
                std::erase_if(offers_, [&](const Offer& offer) { return offer.waiterID == it->first; });
                it = waiters_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& resume : resuming) resume();
}

void RemoteDesktopCaptureStream::postResume(bool all) {
    std::weak_ptr<RemoteDesktopCaptureStream> weak = weak_from_this();
    environment_.loop.post([weak, all] {
        if (auto self = weak.lock()) self->resumeWaiters(all);
    });
}

void RemoteDesktopCaptureStream::frameArrived(desktop::CapturedFrame frame) {
    if (frame.status != desktop::CaptureFrameStatus::complete) {
        countStatus(statusName(frame.status));
        return;
    }
    for (auto& rect : frame.dirtyRects) {
        if (!(rect.width >= 0 && rect.height >= 0) || !std::isfinite(rect.x) || !std::isfinite(rect.y)) continue;
        if (dirtyBounds_) {
            const double left = std::min(dirtyBounds_->x, rect.x), top = std::min(dirtyBounds_->y, rect.y);
            const double right = std::max(dirtyBounds_->maxX(), rect.maxX());
            const double bottom = std::max(dirtyBounds_->maxY(), rect.maxY());
            dirtyBounds_ = desktop::DesktopRect{left, top, right - left, bottom - top};
        } else {
            dirtyBounds_ = rect;
        }
        dirtyArea_ += rect.width * rect.height;
    }
    countStatus("complete");
    if (!frame.picture) return;
    std::vector<Offer> offers;
    Snapshot stored;
    {
        std::lock_guard guard(lock_);
        if (stopped_) return;
        latest_ = std::move(frame.picture);
        ++sequence_;
        if (!offers_.empty()) {
            // Every waiter of a newer frame is offered this one, and only this one.
            stored = Snapshot{latest_, sequence_, id};
            auto taken = std::stable_partition(offers_.begin(), offers_.end(),
                                               [&](const Offer& offer) { return !readyFor(offer.baseline); });
            offers.assign(std::make_move_iterator(taken), std::make_move_iterator(offers_.end()));
            offers_.erase(taken, offers_.end());
        }
    }
    for (auto& offer : offers) offer.take(stored);
    postResume(false);
}

void RemoteDesktopCaptureStream::frameComing() {
    std::vector<std::function<void()>> coming;
    {
        std::lock_guard guard(lock_);
        if (stopped_) return;
        for (auto& offer : offers_) {
            if (offer.coming) coming.push_back(offer.coming);
        }
    }
    for (auto& call : coming) call();
}

void QueueHandOver::expect() {
    {
        std::lock_guard lock(mutex_);
        if (standing_) return;
        standing_ = true;
    }
    queue_.async([self = shared_from_this()] { self->standBy(); });
}

void QueueHandOver::hand(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    // The job waiting has work already: this goes behind it.
    if (!standing_ || work_) return queue_.async(std::move(work));
    work_ = std::move(work);
    handed_.store(true, std::memory_order_release);
}

void QueueHandOver::standBy() {
    // Looks without yielding the processor: at normal priority a yield can hand it to another
    // program for a whole time slice.
    const auto until = std::chrono::steady_clock::now() + kStandBy;
    while (!handed_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) _mm_pause();
    std::function<void()> work;
    {
        std::lock_guard lock(mutex_);
        standing_ = false;
        handed_.store(false, std::memory_order_relaxed);
        work = std::move(work_);
        work_ = nullptr;
    }
    if (work) work();
}

void RemoteDesktopCaptureStream::countStatus(const char* name) {
    ++statusCounts_[name];
    const double now = environment_.clock.uptime();
    if (now - countsSince_ < kStatusInterval) return;
    std::string counts;
    for (auto& [status, count] : statusCounts_) {  // std::map: sorted by name
        if (!counts.empty()) counts += " ";
        counts += status + "=" + std::to_string(count);
    }
    std::string dirty = "none";
    if (dirtyBounds_) {
        dirty = "x=" + std::to_string(static_cast<long>(dirtyBounds_->x)) +
                " y=" + std::to_string(static_cast<long>(dirtyBounds_->y)) +
                " w=" + std::to_string(static_cast<long>(dirtyBounds_->width)) +
                " h=" + std::to_string(static_cast<long>(dirtyBounds_->height)) +
                " area=" + std::to_string(static_cast<long>(dirtyArea_));
    }
    remoteDesktopPerformanceLog().debug(
        "capture " + counts + " seconds=" + std::to_string(static_cast<long>(now - countsSince_)) + " dirty " + dirty +
        " of " + std::to_string(key.width) + "x" + std::to_string(key.height));
    statusCounts_.clear();
    countsSince_ = now;
    dirtyBounds_.reset();
    dirtyArea_ = 0;
}

void RemoteDesktopCaptureStream::audioArrived(const media::PcmBuffer& buffer) {
    if (stopped() || !audioEncoder_ || !onAudio) return;
    try {
        for (auto& unit : audioEncoder_->encode(buffer)) audioUnits_.push_back(std::move(unit));
    } catch (const std::exception&) {
        // This buffer gives no units; the next ones go on.
    }
    while (audioUnits_.size() >= kUnitsPerBatch) {
        std::vector<Bytes> batch(std::make_move_iterator(audioUnits_.begin()),
                                 std::make_move_iterator(audioUnits_.begin() + kUnitsPerBatch));
        audioUnits_.erase(audioUnits_.begin(), audioUnits_.begin() + kUnitsPerBatch);
        onAudio(std::move(batch));
    }
}

}  // namespace tovrelin::remote_host
