#pragma once
// What a PipeWire screen-cast stream hands over: a picture where the producer left it, and the
// pointer from the same buffer's cursor metadata. Both the stream and the reader of its buffers
// speak in these.

#include <optional>

#include "platform/desktop/cursor_source.h"
#include "platform/media/nv12_conversion.h"
#include "platform/media/pixel_buffer.h"

namespace tovrelin::desktop {

struct PipeWireCursor {
    // Whether the pointer shows, when the stream says: a new image shows it, an empty one hides it.
    // None for a position alone, which leaves it as it was.
    std::optional<bool> visible;
    double x = 0;  // the hotspot's position in the stream's pixels
    double y = 0;
    std::optional<CursorImage> image;  // present when the stream sent a new image
};

// A picture where the producer left it: rows of 4-byte pixels in the stream's mapped memory,
// checked to lie inside it, and readable only while the callback that hands it over runs.
struct PipeWirePicture {
    media::RgbPixels pixels;  // at the stream's own size
    bool opaque = true;       // the fourth byte of a pixel is padding, not alpha
};

struct PipeWireFrame {
    PipeWirePicture picture;
    std::optional<PipeWireCursor> cursor;
};

// The picture copied into the top-left corner of `bgra`, a BGRA picture at least as large (B G R A
// in memory, opaque where the stream has no alpha); MediaError invalid when it is not. Or into a
// picture of its own.
void copyPicture(const PipeWirePicture& picture, media::PixelBuffer& bgra);
media::PixelBuffer copyPicture(const PipeWirePicture& picture);

}  // namespace tovrelin::desktop
