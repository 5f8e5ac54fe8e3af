#pragma once
// The viewer's input rules, the same on every desktop: which key symbols a key event presses and
// in what order (a chord's modifier flags pressed around its key and released in reverse), which
// presses never reach the desktop (those on the local user's own controls, with their releases),
// and how scroll amounts become wheel clicks. The translator decides; a target does what it was
// told on its own desktop (XTest, a compositor's remote-desktop calls). Nothing here waits or
// touches a desktop, so the rules are tested against a recording target.

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "platform/desktop/desktop_geometry.h"
#include "platform/desktop/input_injector.h"

namespace tovrelin::desktop {

// One scroll event as a desktop takes it. Amounts are positive down and right (the desktops'
// axes; the viewer's are the other way round).
struct ViewerScroll {
    double dx = 0;  // pixels
    double dy = 0;
    bool wheel = true;    // a wheel's turn; otherwise a touchpad's gesture
    bool finish = false;  // the gesture ends with this event
    // Whole wheel clicks: what has gathered of the pixels since the gesture began, toward zero;
    // the rest waits for the next event.
    int clicksX = 0;
    int clicksY = 0;

    bool operator==(const ViewerScroll&) const = default;
};

// What a desktop does with the input once the rules are applied. Each call answers whether it was done.
class ViewerInputTarget {
public:
    virtual ~ViewerInputTarget() = default;
    // Whether a press at the point of the desktop lands on the local user's own controls (the
    // sharing indicator's stop button, which is on the screen the viewer sees).
    virtual bool shielded(DesktopPoint point) = 0;
    virtual bool movePointer(DesktopPoint point) = 0;
    virtual bool pressButton(MouseButton button, bool pressed) = 0;
    // `at`: where the viewer's pointer was; a desktop whose wheel goes to the pointer's window may
    // move it there first.
    virtual bool scroll(DesktopPoint at, const ViewerScroll& scroll) = 0;
    // A modifier key (Shift, Control, Alt, Super): the viewer's own, or one pressed for a flag.
    virtual bool modifier(std::uint32_t keysym, bool pressed) = 0;
    virtual bool key(std::uint32_t keysym, bool pressed) = 0;
    // One character of a text, pressed and released.
    virtual bool typeCharacter(std::uint32_t keysym) = 0;
};

// Holds what one viewer's input has left pressed or gathered; not thread-safe (one queue or lock).
class ViewerInputTranslator {
public:
    static constexpr std::int64_t kPixelsPerWheelClick = 50;

    // Whether the event can mean anything: a key event with neither text nor a known key code cannot.
    static bool meaningful(const InputEvent& event);

    // Applies the event to the target; false when it was dropped or the target refused part of it.
    bool translate(const InputEvent& event, ViewerInputTarget& target);

private:
    bool mouseButton(const InputEvent& event, ViewerInputTarget& target);
    bool keyEvent(const InputEvent& event, bool down, ViewerInputTarget& target);
    ViewerScroll scroll(const InputEvent& event);

    std::array<bool, 2> droppedPress_{};  // left, right: a dropped press drops its release too
    std::uint32_t heldFlags_ = 0;         // the viewer's modifier keys that are down
    // Flag keys pressed for a key, released after it in reverse order.
    std::map<std::uint16_t, std::vector<std::uint32_t>> temporary_;
    std::int64_t carryX_ = 0;  // pixels toward the next wheel click, desktop axes
    std::int64_t carryY_ = 0;
};

}  // namespace tovrelin::desktop
