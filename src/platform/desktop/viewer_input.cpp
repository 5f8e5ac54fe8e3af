#include "platform/desktop/viewer_input.h"

#include "platform/desktop/key_symbols.h"

namespace tovrelin::desktop {

namespace {

// Whole clicks toward zero; what is left over (same sign as the sum) waits for the next event.
int wholeClicks(std::int64_t& carry, std::int64_t pixels) {
    carry += pixels;
    const std::int64_t whole = carry / ViewerInputTranslator::kPixelsPerWheelClick;
    carry -= whole * ViewerInputTranslator::kPixelsPerWheelClick;
    return static_cast<int>(whole);
}

}  // namespace

bool ViewerInputTranslator::meaningful(const InputEvent& event) {
    if (event.type != InputEvent::Type::keyDown && event.type != InputEvent::Type::keyUp) return true;
    return event.text || (event.keyCode < kKeyTable.size() && kKeyTable[event.keyCode] != 0);
}

bool ViewerInputTranslator::translate(const InputEvent& event, ViewerInputTarget& target) {
    using Type = InputEvent::Type;
    switch (event.type) {
        case Type::mouseMoved:
        case Type::mouseDragged: return target.movePointer(event.location);
        case Type::mouseDown:
        case Type::mouseUp: return mouseButton(event, target);
        case Type::scrollWheel: return target.scroll(event.location, scroll(event));
        case Type::keyDown: return keyEvent(event, true, target);
        case Type::keyUp: return keyEvent(event, false, target);
    }
    return false;
}

// A press on the local user's controls is dropped, and so is the release of a dropped press
// wherever it lands, so the desktop never sees half a click.
bool ViewerInputTranslator::mouseButton(const InputEvent& event, ViewerInputTarget& target) {
    const bool down = event.type == InputEvent::Type::mouseDown;
    bool& dropped = droppedPress_[event.button == MouseButton::left ? 0 : 1];
    if (down) {
        dropped = target.shielded(event.location);
    } else if (dropped) {
        dropped = false;
        return false;
    }
    if (dropped) return false;
    const bool moved = target.movePointer(event.location);
    if (!moved && down) return false;
    // A release lets go of its button even where the pointer cannot follow (a display gone
    // mid-drag): the button would stay down on the desktop.
    return target.pressButton(event.button, down) && moved;
}

ViewerScroll ViewerInputTranslator::scroll(const InputEvent& event) {
    // A new gesture starts afresh: what the last one left over is not added to it.
    if (event.continuous && (event.scrollPhase == 1 || event.momentumPhase == 1)) {
        carryX_ = 0;
        carryY_ = 0;
    }
    // The viewer's positive amounts scroll up and left (whole numbers: no amount becomes -0).
    const std::int64_t right = -static_cast<std::int64_t>(event.wheelHorizontal);
    const std::int64_t down = -static_cast<std::int64_t>(event.wheelVertical);
    ViewerScroll scroll;
    scroll.dx = static_cast<double>(right);
    scroll.dy = static_cast<double>(down);
    scroll.wheel = !event.continuous;
    scroll.finish = event.continuous && (event.scrollPhase == 4 || event.momentumPhase == 3);
    scroll.clicksX = wholeClicks(carryX_, right);
    scroll.clicksY = wholeClicks(carryY_, down);
    return scroll;
}

bool ViewerInputTranslator::keyEvent(const InputEvent& event, bool down, ViewerInputTarget& target) {
    if (event.text) {
        // The whole text goes with the key-down; its key-up has nothing left to do.
        if (!down) return true;
        bool all = true;
        for (char32_t c : codePoints(*event.text)) {
            const std::uint32_t sym = keySymForCharacter(c);
            if (sym == 0 || !target.typeCharacter(sym)) all = false;
        }
        return all;
    }
    if (!meaningful(event)) return false;
    const std::uint32_t sym = kKeyTable[event.keyCode];
    if (auto flag = modifierFlag(event.keyCode)) {
        heldFlags_ = down ? (heldFlags_ | *flag) : (heldFlags_ & ~*flag);
        return target.modifier(sym, down);
    }
    if (down) {
        // The flags the viewer's own modifier keys do not hold are pressed for this key alone.
        std::vector<std::uint32_t> pressed;
        for (auto [flag, flagSym] : kFlagKeys) {
            if ((event.flags & flag) && !(heldFlags_ & flag) && target.modifier(flagSym, true))
                pressed.push_back(flagSym);
        }
        temporary_[event.keyCode] = std::move(pressed);
        return target.key(sym, true);
    }
    const bool released = target.key(sym, false);
    if (auto held = temporary_.find(event.keyCode); held != temporary_.end()) {
        for (auto it = held->second.rbegin(); it != held->second.rend(); ++it) target.modifier(*it, false);
        temporary_.erase(held);
    }
    return released;
}

}  // namespace tovrelin::desktop
