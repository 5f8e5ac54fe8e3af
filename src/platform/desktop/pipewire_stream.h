#pragma once
// One video stream read from PipeWire: a compositor's screen-cast node, taken in shared-memory
// buffers (BGRx/BGRA/RGBx/RGBA) that PipeWire maps once, when the stream adds them, with the
// pointer from the stream's cursor metadata. Pictures are handed over where the producer left
// them, not copied.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/desktop/pipewire_frame.h"

namespace tovrelin::desktop {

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
