#pragma once
// A capture that reads one compositor stream from PipeWire and hands on its pictures converted to
// NV12 at the key's size, with the pointer drawn in where the key asks for it; a still screen is
// reported as idle once a second, since the compositor sends nothing while nothing changes. What
// differs between compositors (which node to read, where the pointer is) comes from the source.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/desktop/cursor_source.h"
#include "platform/desktop/desktop_geometry.h"
#include "platform/desktop/pipewire_stream.h"
#include "platform/desktop/screen_capture.h"

namespace tovrelin::desktop {

struct PipeWireCaptureSource {
    // The stream to read: its node, and the remote to reach it through (-1: the session's daemon;
    // else a descriptor taken over). `hold` keeps what the stream needs alive until the capture
    // ends. Throws DesktopError::unavailable when there is no stream to read.
    struct Claim {
        std::uint32_t node = 0;
        int remote = -1;
        std::shared_ptr<void> hold;
    };
    std::function<Claim()> claim;
    // The stream's cursor metadata, as it arrives (stream thread); may be empty.
    std::function<void(const PipeWireCursor&)> cursor;
    // The pointer to draw into a picture: its image and the image's top-left corner in the
    // stream's pixels; none when there is nothing to draw. May be empty.
    std::function<std::optional<std::pair<CursorImage, DesktopPoint>>()> pointer;
};

// Draws the pointer's image over a picture of the stream with the image's top-left corner at
// `corner` (the stream's pixels); what falls outside the picture is left out.
void drawPointer(media::PixelBuffer& picture, const CursorImage& image, DesktopPoint corner);

std::unique_ptr<ScreenCaptureSession> makePipeWireCaptureSession(PipeWireCaptureSource source, ScreenCaptureKey key,
                                                                  ScreenCaptureCallbacks callbacks);

// The screen capture of a desktop whose displays are each read from a stream: `sourceFor` gives a
// display's source, none for a display the desktop does not have.
using PipeWireSourceLookup = std::function<std::optional<PipeWireCaptureSource>(std::uint32_t displayID)>;
std::shared_ptr<ScreenCapture> makePipeWireScreenCapture(PipeWireSourceLookup sourceFor);

}  // namespace tovrelin::desktop
