#pragma once
// A capture that reads one compositor stream from PipeWire and hands on its pictures converted to
// NV12 at the key's size (at the stream's own size straight from the stream's memory, into a few
// pictures used again), with the pointer drawn in where the key asks for it. The compositor sends
// nothing while nothing changes: a thread of the capture tells a still screen (`QuietScreen`). What
// differs between compositors (which node to read, where the pointer is) comes from the source.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/desktop/cursor_source.h"
#include "platform/desktop/desktop_geometry.h"
#include "platform/desktop/pipewire_stream.h"
#include "platform/desktop/screen_capture.h"
#include "platform/media/nv12_conversion.h"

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

// Where the pointer's image goes with its top-left corner at `corner` (the stream's pixels) on a
// picture of width x height: that corner in whole pixels; none when nothing of the image falls on
// the picture or the image is of no sound size.
std::optional<std::pair<int, int>> pointerCorner(int width, int height, const CursorImage& image, DesktopPoint corner);

// Draws the pointer's image over a picture of the stream with the image's top-left corner at
// `corner`; what falls outside the picture is left out.
void drawPointer(media::PixelBuffer& picture, const CursorImage& image, DesktopPoint corner);

// Converts a picture of even size, read where it lies, into `nv12` of its size with the pointer's
// image (when given) drawn in as drawPointer draws it, without writing to the picture: the rows
// under the image, grown to even edges, are copied into `scratch` (a BGRA picture the caller keeps;
// made or grown here when too small), drawn on there and converted again. Throws MediaError.
void convertWithPointer(const media::RgbPixels& picture, const CursorImage* image, DesktopPoint corner,
                        media::PixelBuffer& scratch, media::PixelBuffer& nv12);

std::unique_ptr<ScreenCaptureSession> makePipeWireCaptureSession(PipeWireCaptureSource source, ScreenCaptureKey key,
                                                                 ScreenCaptureCallbacks callbacks);

// The screen capture of a desktop whose displays are each read from a stream: `sourceFor` gives a
// display's source, none for a display the desktop does not have.
using PipeWireSourceLookup = std::function<std::optional<PipeWireCaptureSource>(std::uint32_t displayID)>;
std::shared_ptr<ScreenCapture> makePipeWireScreenCapture(PipeWireSourceLookup sourceFor);

}  // namespace tovrelin::desktop
