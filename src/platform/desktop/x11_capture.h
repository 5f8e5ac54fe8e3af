#pragma once
// Screen capture of an X11 display: pixels through shared memory (XShm), change tracking through
// XDamage, the pointer through XFixes, the display's area through RandR. Frames come as NV12
// (BT.709, limited range) at the key's size, at most 120 per second and only when something
// changed; a quiet screen says so as every capture does (`QuietScreen`).

#include <string>

#include "platform/desktop/screen_capture.h"

namespace tovrelin::desktop {

class X11ScreenCapture final : public ScreenCapture {
public:
    static constexpr double kMinimumFrameInterval = 1.0 / 120;

    // `displayName` empty: $DISPLAY. Connections are opened per capture and per screenshot.
    explicit X11ScreenCapture(std::string displayName = {});

    // Throws DesktopError: invalid for a key of no size, unavailable when the display is not listed.
    // The capture ignores `audio` (sound has a capture of its own) and `excludedWindow` (no window
    // of ours is on the X screen to leave out).
    std::unique_ptr<ScreenCaptureSession> open(const ScreenCaptureKey& key, ScreenCaptureCallbacks callbacks) override;
    // BGRA at the display's own size; none when the display or the server is gone.
    std::optional<media::PixelBuffer> screenshot(std::uint32_t displayID) override;

private:
    std::string displayName_;
};

}  // namespace tovrelin::desktop
