#include "platform/desktop/pipewire_capture.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/desktop/desktop_error.h"
#include "platform/desktop/x11_capture.h"
#include "platform/media/media_error.h"
#include "platform/media/picture_converter.h"

namespace tovrelin::desktop {

namespace {

constexpr double kIdleReportInterval = 1.0;
constexpr std::int64_t kMaximumPointerEdge = 4096;

double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class PipeWireCaptureSession final : public ScreenCaptureSession {
public:
    PipeWireCaptureSession(PipeWireCaptureSource source, ScreenCaptureKey key, ScreenCaptureCallbacks callbacks)
        : source_(std::move(source)), key_(key), callbacks_(std::move(callbacks)) {}
    ~PipeWireCaptureSession() override { stop(); }

    void start() override {
        std::lock_guard lock(startMutex_);
        if (stream_ || stopped_) return;
        claim_ = source_.claim();
        try {
            openStream();
        } catch (...) {
            claim_.reset();
            throw;
        }
    }

    void stop() override {
        std::lock_guard lock(startMutex_);
        if (stopped_) return;
        stopped_ = true;
        stopping_ = true;
        {
            std::lock_guard wake(idleMutex_);
            idleWake_.notify_all();
        }
        if (idle_.joinable()) idle_.join();
        stream_.reset();
        claim_.reset();
    }

private:
    void openStream() {
        PipeWireVideoStream::Callbacks callbacks;
        callbacks.frame = [this](PipeWireFrame frame) { take(std::move(frame)); };
        callbacks.cursor = [this](PipeWireCursor cursor) { takeCursor(std::move(cursor)); };
        callbacks.ended = [this] {
            if (!stopping_ && callbacks_.stopped) callbacks_.stopped();
        };
        lastDelivery_ = monotonicSeconds();
        const int remote = claim_->remote;
        claim_->remote = -1;  // the stream owns it now, even when it fails
        stream_ = std::make_unique<PipeWireVideoStream>(claim_->node, remote, std::move(callbacks));
        idle_ = std::thread([this] { reportIdle(); });
    }

    void take(PipeWireFrame frame) {
        if (frame.cursor && source_.cursor) source_.cursor(*frame.cursor);
        last_ = std::move(frame.bgra);
        deliver();
    }

    void takeCursor(PipeWireCursor cursor) {
        if (source_.cursor) source_.cursor(cursor);
        // Drawn into the frames, a pointer that moved is a new frame.
        if (key_.cursor && !last_.empty()) deliver();
    }

    void deliver() {
        media::PixelBuffer picture = last_;
        if (key_.cursor && source_.pointer) {
            if (const auto pointer = source_.pointer()) drawPointer(picture, pointer->first, pointer->second);
        }
        std::shared_ptr<const media::PixelBuffer> converted;
        try {
            const int width = static_cast<int>(key_.width), height = static_cast<int>(key_.height);
            if (picture.width() == width && picture.height() == height && width % 2 == 0 && height % 2 == 0) {
                media::PixelBuffer nv12(media::PixelFormat::nv12, width, height);
                convertBgraToNv12(picture, nv12, 0, 0, width, height);
                converted = std::make_shared<const media::PixelBuffer>(std::move(nv12));
            } else {
                converted = std::make_shared<const media::PixelBuffer>(
                    converter_.convert(picture, media::PixelFormat::nv12, width, height));
            }
        } catch (const media::MediaError&) {
            return;
        }
        CapturedFrame captured;
        captured.status = CaptureFrameStatus::complete;
        captured.picture = std::move(converted);
        captured.dirtyRects.push_back({0, 0, static_cast<double>(key_.width), static_cast<double>(key_.height)});
        {
            std::lock_guard lock(idleMutex_);
            lastDelivery_ = monotonicSeconds();
        }
        if (callbacks_.frame) callbacks_.frame(std::move(captured));
    }

    // The compositor sends nothing while the screen stays still; a quiet screen says so once a second.
    void reportIdle() {
        std::unique_lock lock(idleMutex_);
        while (!stopping_) {
            idleWake_.wait_for(lock, std::chrono::milliseconds(250));
            if (stopping_) break;
            const double now = monotonicSeconds();
            if (now - lastDelivery_ < kIdleReportInterval) continue;
            lastDelivery_ = now;
            lock.unlock();
            CapturedFrame idle;
            idle.status = CaptureFrameStatus::idle;
            if (callbacks_.frame) callbacks_.frame(std::move(idle));
            lock.lock();
        }
    }

    PipeWireCaptureSource source_;
    ScreenCaptureKey key_;
    ScreenCaptureCallbacks callbacks_;
    std::mutex startMutex_;
    bool stopped_ = false;
    std::atomic<bool> stopping_{false};
    std::optional<PipeWireCaptureSource::Claim> claim_;
    std::unique_ptr<PipeWireVideoStream> stream_;
    media::PixelBuffer last_;  // stream thread only
    media::PictureConverter converter_;
    std::mutex idleMutex_;
    std::condition_variable idleWake_;
    double lastDelivery_ = 0;
    std::thread idle_;
};

// One picture of the claimed stream at its own size; none when none came within a few seconds.
std::optional<media::PixelBuffer> screenshotOf(const PipeWireCaptureSource::Claim& claim) {
    std::optional<media::PixelBuffer> picture;
    std::mutex mutex;
    std::condition_variable arrived;
    bool ended = false;
    PipeWireVideoStream::Callbacks callbacks;
    callbacks.frame = [&](PipeWireFrame frame) {
        std::lock_guard lock(mutex);
        if (!picture) picture = std::move(frame.bgra);
        arrived.notify_all();
    };
    callbacks.ended = [&] {
        std::lock_guard lock(mutex);
        ended = true;
        arrived.notify_all();
    };
    {
        PipeWireVideoStream stream(claim.node, claim.remote, std::move(callbacks));
        std::unique_lock lock(mutex);
        arrived.wait_for(lock, std::chrono::seconds(3), [&] { return picture.has_value() || ended; });
    }
    return picture;
}

class PipeWireScreenCapture final : public ScreenCapture {
public:
    explicit PipeWireScreenCapture(PipeWireSourceLookup sourceFor) : sourceFor_(std::move(sourceFor)) {}

    std::unique_ptr<ScreenCaptureSession> open(const ScreenCaptureKey& key, ScreenCaptureCallbacks callbacks) override {
        if (key.width < 1 || key.height < 1 || key.width > media::PixelBuffer::kMaximumEdge ||
            key.height > media::PixelBuffer::kMaximumEdge) {
            throw DesktopError::invalid();
        }
        auto source = sourceFor_(key.displayID);
        if (!source) throw DesktopError::unavailable();
        return std::make_unique<PipeWireCaptureSession>(std::move(*source), key, std::move(callbacks));
    }

    std::optional<media::PixelBuffer> screenshot(std::uint32_t displayID) override {
        try {
            auto source = sourceFor_(displayID);
            if (!source) return std::nullopt;
            return screenshotOf(source->claim());
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

private:
    PipeWireSourceLookup sourceFor_;
};

}  // namespace

void drawPointer(media::PixelBuffer& picture, const CursorImage& image, DesktopPoint corner) {
    // The corner comes from the producer's positions and hot spot: any number. Off the picture
    // (or not a number) nothing is drawn; on it, it is well within an int.
    const bool onPicture = corner.x > -double(image.width) && corner.x < picture.width() &&
                           corner.y > -double(image.height) && corner.y < picture.height();
    if (!onPicture || image.width < 1 || image.height < 1 || image.width > kMaximumPointerEdge ||
        image.height > kMaximumPointerEdge || image.argb.size() != std::size_t(image.width * image.height * 4)) {
        return;
    }
    compositeArgb(picture, image.argb.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                  static_cast<int>(std::lround(corner.x)), static_cast<int>(std::lround(corner.y)));
}

std::unique_ptr<ScreenCaptureSession> makePipeWireCaptureSession(PipeWireCaptureSource source, ScreenCaptureKey key,
                                                                  ScreenCaptureCallbacks callbacks) {
    return std::make_unique<PipeWireCaptureSession>(std::move(source), key, std::move(callbacks));
}

std::shared_ptr<ScreenCapture> makePipeWireScreenCapture(PipeWireSourceLookup sourceFor) {
    return std::make_shared<PipeWireScreenCapture>(std::move(sourceFor));
}

}  // namespace tovrelin::desktop
