#pragma once
// A live capture of one display: frames of new content, each with its capture state and the
// regions that changed, and optionally the desktop's sound. Frames arrive on the capture queue
// ("dev.tovrelin.remote-desktop.capture"), sound on the audio queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/desktop/desktop_geometry.h"
#include "platform/media/pcm_buffer.h"
#include "platform/media/pixel_buffer.h"

namespace tovrelin::desktop {

class DesktopError;

// What one capture delivers; two captures are the same only when every field is.
struct ScreenCaptureKey {
    std::uint32_t displayID = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::optional<std::uint32_t> excludedWindow;  // a window of ours kept out of the picture
    bool audio = false;
    bool cursor = false;  // the pointer is drawn into the frames

    bool operator==(const ScreenCaptureKey&) const = default;
};

enum class CaptureFrameStatus { complete, idle, blank, suspended, started, stopped };

struct CapturedFrame {
    CaptureFrameStatus status = CaptureFrameStatus::complete;
    // Present for complete frames; shared, never copied by the receiver.
    std::shared_ptr<const media::PixelBuffer> picture;
    std::vector<DesktopRect> dirtyRects;
};

// Every capture sends pictures only when something changed; a screen that stays quiet says so with
// an `idle` frame once a second since its last frame or report, so that the receiver can tell a
// still screen from a capture that stalled. Times are seconds of a monotonic clock. Not locked: kept
// by the capture's thread, or under its lock.
class QuietScreen {
public:
    static constexpr double kReportInterval = 1.0;

    explicit QuietScreen(double now) : last_(now) {}
    void delivered(double now) { last_ = now; }
    // Whether the report is due at `now`; a due report counts as sent.
    bool reportDue(double now) {
        if (now - last_ < kReportInterval) return false;
        last_ = now;
        return true;
    }
    static CapturedFrame report() { return CapturedFrame{CaptureFrameStatus::idle, nullptr, {}}; }

private:
    double last_;
};

struct ScreenCaptureCallbacks {
    std::function<void(CapturedFrame)> frame;     // capture queue
    std::function<void(media::PcmBuffer)> audio;  // audio queue; 48 kHz stereo float
    std::function<void()> stopped;                // the capture ended by itself (display gone, …)
    // Capture queue: a grab of a small change went out, and its frame follows within a fraction
    // of a millisecond unless the grab fails; for a consumer that wants to be awake by then.
    std::function<void()> frameComing;
};

class ScreenCaptureSession {
public:
    virtual ~ScreenCaptureSession() = default;  // stops
    // Starts delivering; throws DesktopError (unavailable) when the capture cannot start.
    virtual void start() = 0;
    // Stops for good; any thread, more than once.
    virtual void stop() = 0;
};

class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;
    // Prepares a capture for the key; it does not start yet. Throws DesktopError.
    virtual std::unique_ptr<ScreenCaptureSession> open(const ScreenCaptureKey& key,
                                                       ScreenCaptureCallbacks callbacks) = 0;
    // One picture of the display at its own size, for stills without a running capture.
    virtual std::optional<media::PixelBuffer> screenshot(std::uint32_t displayID) = 0;
};

}  // namespace tovrelin::desktop
