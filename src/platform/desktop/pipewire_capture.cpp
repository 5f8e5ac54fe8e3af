#include "platform/desktop/pipewire_capture.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "base/main_loop.h"
#include "platform/desktop/desktop_error.h"
#include "platform/desktop/pixels.h"
#include "platform/media/media_error.h"
#include "platform/media/nv12_conversion.h"
#include "platform/media/picture_converter.h"

namespace tovrelin::desktop {

namespace {

constexpr std::int64_t kMaximumPointerEdge = 4096;
// How often a still screen's quiet is looked at: well within QuietScreen's interval.
constexpr auto kIdleCheck = std::chrono::milliseconds(250);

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
        if (idle_) {
            // The reports' timer is the queue's: cancelled there, none follows.
            idle_->sync([this] { idleReports_.cancel(); });
            idle_.reset();
        }
        stream_.reset();
        claim_.reset();
    }

private:
    void openStream() {
        PipeWireVideoStream::Callbacks callbacks;
        callbacks.frame = [this](const PipeWireFrame& frame) { take(frame); };
        callbacks.cursor = [this](PipeWireCursor cursor) { takeCursor(std::move(cursor)); };
        callbacks.ended = [this] {
            if (!stopping_ && callbacks_.stopped) callbacks_.stopped();
        };
        {
            std::lock_guard lock(idleMutex_);
            quiet_.delivered(monotonicSeconds());
        }
        const int remote = claim_->remote;
        claim_->remote = -1;  // the stream owns it now, even when it fails
        stream_ = std::make_unique<PipeWireVideoStream>(claim_->node, remote, std::move(callbacks));
        idle_.emplace("tovrelin-idle");
        idle_->async([this] {
            idleReports_ = PeriodicTask(
                idle_->context(), kIdleCheck, [this] { reportIdle(); }, false);
        });
    }

    // Stream thread, as everything below up to reportIdle.
    void take(const PipeWireFrame& frame) {
        if (frame.cursor && source_.cursor) source_.cursor(*frame.cursor);
        const auto& pixels = frame.picture.pixels;
        if (atKeySize(pixels)) {
            // Converted where the compositor left it. A copy is kept only for a pointer drawn in,
            // which may move over this picture later; it is made once the frame has gone.
            deliverConverted(pixels);
            if (key_.cursor) {
                keep(frame.picture);
            } else {
                last_ = {};
            }
            return;
        }
        keep(frame.picture);
        deliverScaled();
    }

    void takeCursor(PipeWireCursor cursor) {
        if (source_.cursor) source_.cursor(cursor);
        // Drawn into the frames, a pointer that moved is a new frame.
        if (!key_.cursor || last_.empty()) return;
        if (atKeySize(media::pixelsOf(last_))) {
            deliverConverted(media::pixelsOf(last_));
        } else {
            deliverScaled();
        }
    }

    bool atKeySize(const media::RgbPixels& pixels) const {
        return pixels.width == key_.width && pixels.height == key_.height && pixels.width % 2 == 0 &&
               pixels.height % 2 == 0;
    }

    void keep(const PipeWirePicture& picture) {
        try {
            if (last_.empty() || last_.width() != picture.pixels.width || last_.height() != picture.pixels.height) {
                last_ = media::PixelBuffer(media::PixelFormat::bgra, picture.pixels.width, picture.pixels.height);
            }
            copyPicture(picture, last_);
        } catch (const media::MediaError&) {
            last_ = {};
        }
    }

    std::optional<std::pair<CursorImage, DesktopPoint>> pointer() const {
        if (!key_.cursor || !source_.pointer) return std::nullopt;
        return source_.pointer();
    }

    // A picture at the key's size, read where it lies.
    void deliverConverted(const media::RgbPixels& source) {
        std::shared_ptr<media::PixelBuffer> target;
        try {
            target = freePicture();
            const auto drawn = pointer();
            convertWithPointer(source, drawn ? &drawn->first : nullptr, drawn ? drawn->second : DesktopPoint{}, patch_,
                               *target);
        } catch (const media::MediaError&) {
            return;
        }
        deliver(std::move(target));
    }

    // The kept picture at another size: scaled whole, with the pointer drawn into it for the while.
    void deliverScaled() {
        const auto drawn = pointer();
        const auto corner =
            drawn ? pointerCorner(last_.width(), last_.height(), drawn->first, drawn->second) : std::nullopt;
        if (corner) {
            under_.draw(viewOf(last_), drawn->first.argb.data(), static_cast<int>(drawn->first.width),
                        static_cast<int>(drawn->first.height), corner->first, corner->second);
        }
        std::shared_ptr<media::PixelBuffer> target;
        try {
            target = freePicture();
            converter_.convertBgraInto(last_.plane(0), last_.stride(0), last_.width(), last_.height(), *target);
        } catch (const media::MediaError&) {
            target.reset();
        }
        if (corner) under_.restore(viewOf(last_));
        if (target) deliver(std::move(target));
    }

    std::shared_ptr<media::PixelBuffer> freePicture() {
        return pictures_.take(static_cast<int>(key_.width), static_cast<int>(key_.height));
    }

    void deliver(std::shared_ptr<const media::PixelBuffer> picture) {
        CapturedFrame captured;
        captured.status = CaptureFrameStatus::complete;
        captured.picture = std::move(picture);
        captured.dirtyRects.push_back({0, 0, static_cast<double>(key_.width), static_cast<double>(key_.height)});
        {
            std::lock_guard lock(idleMutex_);
            quiet_.delivered(monotonicSeconds());
        }
        std::lock_guard lock(frameMutex_);
        if (callbacks_.frame) callbacks_.frame(std::move(captured));
    }

    // The compositor sends nothing while the screen stays still, so the quiet is told from here
    // (the idle queue's timer).
    void reportIdle() {
        {
            std::lock_guard lock(idleMutex_);
            if (stopping_ || !quiet_.reportDue(monotonicSeconds())) return;
        }
        std::lock_guard frameLock(frameMutex_);
        if (callbacks_.frame) callbacks_.frame(QuietScreen::report());
    }

    PipeWireCaptureSource source_;
    ScreenCaptureKey key_;
    ScreenCaptureCallbacks callbacks_;
    std::mutex startMutex_;
    bool stopped_ = false;
    std::atomic<bool> stopping_{false};
    std::optional<PipeWireCaptureSource::Claim> claim_;
    std::unique_ptr<PipeWireVideoStream> stream_;
    // Stream thread only: the newest picture, kept where the frames need it; the pointer's rows of
    // a picture at the key's size; the rows under the pointer of a scaled one; the frames' pictures.
    media::PixelBuffer last_;
    media::PixelBuffer patch_;
    DrawnOver under_;
    RecycledPictures pictures_{4};
    media::PictureConverter converter_;
    std::mutex idleMutex_;
    // Frames come from the stream thread and quiet reports from the idle queue: the receiver
    // keeps its frame state as one queue's, so the two never call it at once.
    std::mutex frameMutex_;
    QuietScreen quiet_{0};
    PeriodicTask idleReports_;         // the idle queue's
    std::optional<SerialQueue> idle_;  // the quiet screen's reports, while the stream runs
};

// One picture of the claimed stream at its own size; none when none came within a few seconds.
std::optional<media::PixelBuffer> screenshotOf(const PipeWireCaptureSource::Claim& claim) {
    std::optional<media::PixelBuffer> picture;
    std::mutex mutex;
    std::condition_variable arrived;
    bool ended = false;
    PipeWireVideoStream::Callbacks callbacks;
    callbacks.frame = [&](const PipeWireFrame& frame) {
        std::lock_guard lock(mutex);
        if (!picture) picture = copyPicture(frame.picture);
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

std::optional<std::pair<int, int>> pointerCorner(int width, int height, const CursorImage& image, DesktopPoint corner) {
    // The corner comes from the producer's positions and hot spot: any number. Off the picture
    // (or not a number) nothing is drawn; on it, it is well within an int.
    const bool onPicture =
        corner.x > -double(image.width) && corner.x < width && corner.y > -double(image.height) && corner.y < height;
    if (!onPicture || image.width < 1 || image.height < 1 || image.width > kMaximumPointerEdge ||
        image.height > kMaximumPointerEdge || image.argb.size() != std::size_t(image.width * image.height * 4)) {
        return std::nullopt;
    }
    return std::pair{static_cast<int>(std::lround(corner.x)), static_cast<int>(std::lround(corner.y))};
}

void drawPointer(media::PixelBuffer& picture, const CursorImage& image, DesktopPoint corner) {
    if (const auto at = pointerCorner(picture.width(), picture.height(), image, corner)) {
        compositeArgb(picture, image.argb.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                      at->first, at->second);
    }
}

void convertWithPointer(const media::RgbPixels& picture, const CursorImage* image, DesktopPoint corner,
                        media::PixelBuffer& scratch, media::PixelBuffer& nv12) {
    media::convertToNv12(picture, nv12, 0, 0);
    const auto at = image ? pointerCorner(picture.width, picture.height, *image, corner) : std::nullopt;
    if (!at) return;
    const int width = static_cast<int>(image->width), height = static_cast<int>(image->height);
    // The image's rectangle on the picture, grown to even edges (the picture's are even).
    const Box box = Box{at->first, at->second, width, height}
                        .clip(picture.width, picture.height)
                        .even(picture.width, picture.height);
    if (box.empty()) return;
    if (scratch.empty() || scratch.width() < box.width || scratch.height() < box.height) {
        // Room for the image at either parity of its corner: made once per image size.
        scratch = media::PixelBuffer(media::PixelFormat::bgra, width + 2, height + 2);
    }
    const BgraView patch = viewOf(scratch);
    copyToBgra(picture.region(box.x, box.y, box.width, box.height), true, patch);
    compositeArgb(patch, image->argb.data(), width, height, at->first - box.x, at->second - box.y);
    media::convertToNv12(patch.pixels().region(0, 0, box.width, box.height), nv12, box.x, box.y);
}

std::unique_ptr<ScreenCaptureSession> makePipeWireCaptureSession(PipeWireCaptureSource source, ScreenCaptureKey key,
                                                                 ScreenCaptureCallbacks callbacks) {
    return std::make_unique<PipeWireCaptureSession>(std::move(source), key, std::move(callbacks));
}

std::shared_ptr<ScreenCapture> makePipeWireScreenCapture(PipeWireSourceLookup sourceFor) {
    return std::make_shared<PipeWireScreenCapture>(std::move(sourceFor));
}

}  // namespace tovrelin::desktop
