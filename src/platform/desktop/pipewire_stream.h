#pragma once
// One video stream read from PipeWire: a compositor's screen-cast node, taken in shared-memory
// buffers (BGRx/BGRA/RGBx/RGBA) that PipeWire maps once, when the stream adds them, with the
// pointer from the stream's cursor metadata. Pictures are handed over where the producer left
// them, not copied.

#include <cstdint>
#include <functional>
#include <memory>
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

class PipeWireVideoStream {
public:
    // Called on the stream's own thread: a frame (its picture readable until the call returns),
    // the cursor alone (a pointer that moved over a picture that did not change), and the end of
    // the stream (the node went away, an error).
    struct Callbacks {
        std::function<void(const PipeWireFrame&)> frame;
        std::function<void(PipeWireCursor)> cursor;
        std::function<void()> ended;
    };

    // Connects to the node `nodeID` of the PipeWire daemon of the session ($XDG_RUNTIME_DIR) or of
    // the descriptor `remote` (>= 0, taken over, as the desktop portal hands it out). Throws
    // DesktopError::unavailable when PipeWire cannot be reached.
    PipeWireVideoStream(std::uint32_t nodeID, int remote, Callbacks callbacks);
    ~PipeWireVideoStream();  // disconnects; no callback runs after it returns

    PipeWireVideoStream(const PipeWireVideoStream&) = delete;
    PipeWireVideoStream& operator=(const PipeWireVideoStream&) = delete;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tovrelin::desktop
