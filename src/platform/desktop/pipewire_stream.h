#pragma once
// One video stream read from PipeWire: a compositor's screen-cast node, taken in shared-memory
// buffers (BGRx/BGRA/RGBx/RGBA), with the pointer from the stream's cursor metadata.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/desktop/cursor_source.h"
#include "platform/media/pixel_buffer.h"

namespace tovrelin::desktop {

struct PipeWireCursor {
    bool visible = false;
    double x = 0;  // the hotspot's position in the stream's pixels
    double y = 0;
    std::optional<CursorImage> image;  // present when the stream sent a new image
};

struct PipeWireFrame {
    media::PixelBuffer bgra;  // the stream's picture, at its own size
    std::optional<PipeWireCursor> cursor;
};

class PipeWireVideoStream {
public:
    // Called on the stream's own thread: a frame, the cursor alone (a pointer that moved over a
    // picture that did not change), and the end of the stream (the node went away, an error).
    struct Callbacks {
        std::function<void(PipeWireFrame)> frame;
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
