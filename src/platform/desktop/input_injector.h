#pragma once
// Synthetic input posted to the desktop as if it came from the local devices. Key codes are the
// viewer protocol's virtual key codes; the backend maps them to the server's key symbols.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/desktop/desktop_geometry.h"

namespace tovrelin::desktop {

enum class MouseButton { left, right };

// Modifier flags of a key event.
enum KeyFlag : std::uint32_t {
    keyFlagShift = 1u << 0,
    keyFlagControl = 1u << 1,
    keyFlagOption = 1u << 2,
    keyFlagCommand = 1u << 3,
};

struct InputEvent {
    enum class Type {
        mouseMoved,
        mouseDown,
        mouseUp,
        mouseDragged,  // moved with the button held
        scrollWheel,
        keyDown,
        keyUp,
    };

    Type type = Type::mouseMoved;
    DesktopPoint location;  // mouse and scroll events
    MouseButton button = MouseButton::left;
    std::int64_t clickState = 1;  // 1 single, 2 double click
    // Scroll: pixel amounts of the vertical and horizontal wheel, with the gesture phases when the
    // scroll is continuous (scroll phase began 1, changed 2, ended 4; momentum 1, 2, 3).
    std::int32_t wheelVertical = 0;
    std::int32_t wheelHorizontal = 0;
    bool continuous = false;
    std::int64_t scrollPhase = 0;
    std::int64_t momentumPhase = 0;
    // Keys: the virtual key code, or 0 with `text` (UTF-8 of up to 20 UTF-16 units) to type it.
    std::uint16_t keyCode = 0;
    std::uint32_t flags = 0;
    std::optional<std::string> text;

    bool operator==(const InputEvent&) const = default;
};

class InputInjector {
public:
    virtual ~InputInjector() = default;
    // Posts one event; answers false when the event could not be made (it is then skipped).
    virtual bool post(const InputEvent& event) = 0;
    // Events posted while a batch is open may wait to be sent until flush() or the end of the
    // outermost batch, so events that arrived together reach the desktop together (a long batch
    // may leave in shares as it is made, so the desktop can start on it). Batches nest.
    // Backends that deliver each event at once need not do anything.
    virtual void beginBatch() {}
    virtual void endBatch() {}
    virtual void flush() {}
    // Whether the desktop can type every character of `text` (UTF-8) now, as far as is known
    // without waiting on it; true where any character can be typed.
    virtual bool canType(const std::string&) const { return true; }
    // The pointer's current position in global coordinates, when known.
    virtual std::optional<DesktopPoint> pointerLocation() const = 0;
};

}  // namespace tovrelin::desktop
