// The viewer's input rules against a target that records what it is told: each case is a run of
// events and the calls every desktop must then see, in order.

#include "platform/desktop/viewer_input.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <string>
#include <vector>

#include "platform/desktop/testing/input_event_support.h"

namespace tovrelin::desktop {
namespace {

using Type = InputEvent::Type;
using testing::key;
using testing::pointer;

// Records the calls; refuses the modifier keys listed in `refused` and moves off `screen`, and
// calls every press inside `shield` shielded.
class RecordingTarget final : public ViewerInputTarget {
public:
    // Only calls that were carried out leave a line; a refused one just answers false, so a case's
    // expected list is exactly what reached the desktop.
    std::vector<std::string> calls;
    // The cases count on 120,110 and the corner point 159,139 lying inside, and on 300,300 lying
    // outside.
    DesktopRect shield{100, 100, 60, 40};
    // A point such as 1500,400 is off it and stands for a display that is gone.
    DesktopRect screen{0, 0, 1000, 800};
    // Key symbols for which modifier() answers false; each case sets its own.
    std::vector<std::uint32_t> refused;

    // A question, not an action, so it is not recorded.
    bool shielded(DesktopPoint point) override { return shield.contains(point); }
    // The refusal comes before the recording. The translator then gives up a press, but still
    // sends a release to pressButton().
    bool movePointer(DesktopPoint point) override {
        if (!screen.contains(point)) return false;
        calls.push_back("move " + number(point.x) + "," + number(point.y));
        return true;
    }
    // This one never refuses, so a false answer to a mouse event comes from the shield or from a
    // refused move.
    bool pressButton(MouseButton button, bool pressed) override {
        calls.push_back(std::string(button == MouseButton::left ? "left " : "right ") + (pressed ? "down" : "up"));
        return true;
    }
    // The point is left out of the line. For wheel(120) the line is "scroll 0,-120 wheel clicks
    // 0,-2": 120 up is -120 on the desktop's axis, two clicks of 50 fit, and -20 is carried to the
    // next event.
    bool scroll(DesktopPoint, const ViewerScroll& scroll) override {
        calls.push_back("scroll " + number(scroll.dx) + "," + number(scroll.dy) +
                        (scroll.wheel ? " wheel" : " fingers") + (scroll.finish ? " finish" : "") + " clicks " +
                        std::to_string(scroll.clicksX) + "," + std::to_string(scroll.clicksY));
        return true;
    }
    // A refused press answers false, which keeps the translator from noting the key for release;
    // the refused-flag case checks that no "up" follows.
    bool modifier(std::uint32_t keysym, bool pressed) override {
        for (auto sym : refused) {
            if (sym == keysym) return false;
        }
        calls.push_back("modifier " + name(keysym) + (pressed ? " down" : " up"));
        return true;
    }
    bool key(std::uint32_t keysym, bool pressed) override {
        calls.push_back("key " + name(keysym) + (pressed ? " down" : " up"));
        return true;
    }
    // A character whose key symbol is 0 never gets here: the translator skips the call and answers
    // false for the whole text.
    bool typeCharacter(std::uint32_t keysym) override {
        calls.push_back("type " + name(keysym));
        return true;
    }

private:
    // The cases use whole amounts, so cutting to an integer loses nothing and avoids text like
    // "5.000000". It also prints a negative zero as "0", so the sign of a zero does not show.
    static std::string number(double value) { return std::to_string(static_cast<long long>(value)); }
    // Modifiers get their names, other symbols below 0x80 the character itself, and the rest
    // hexadecimal: the e with an acute accent comes out as "0xe9".
    static std::string name(std::uint32_t keysym) {
        switch (keysym) {
            case XK_Control_L: return "Control_L";
            case XK_Control_R: return "Control_R";
            case XK_Shift_L: return "Shift_L";
            case XK_Alt_L: return "Alt_L";
            default: break;
        }
        if (keysym < 0x80) return std::string(1, static_cast<char>(keysym));
        // Room for "0x", the eight digits a 32-bit value can need, and the terminator.
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", keysym);
        return hex;
    }
};

// Viewer key codes (a US layout).
constexpr std::uint16_t kA = 0, kC = 8, kCommand = 55, kShift = 56;

// The key code keeps its default, since the translator handles text before it looks at the code.
// The bytes pass unchecked, which lets a case hold malformed UTF-8.
InputEvent text(const std::string& typed, Type type = Type::keyDown) {
    InputEvent event;
    event.type = type;
    event.text = typed;
    return event;
}

// Amounts are in the viewer's axes, positive up and left. A phase of -1 makes a mouse wheel's
// event; 0 or more makes a continuous gesture's. Momentum therefore needs phase 0 spelled out, as
// in wheel(-40, 0, 0, 1).
InputEvent wheel(std::int32_t vertical, std::int32_t horizontal = 0, std::int64_t phase = -1,
                 std::int64_t momentum = 0) {
    InputEvent event;
    event.type = Type::scrollWheel;
    // Any point would do, as the recording target ignores it.
    event.location = {10, 10};
    event.wheelVertical = vertical;
    event.wheelHorizontal = horizontal;
    event.continuous = phase >= 0;
    event.scrollPhase = phase < 0 ? 0 : phase;
    event.momentumPhase = momentum;
    return event;
}

// One run of events and what must come of it. Rows are filled by position, so the order of the
// fields matters.
struct Case {
    const char* what;
    std::vector<InputEvent> events;
    std::vector<std::string> calls;
    std::vector<bool> answers;  // translate()'s, one per event; empty: all true
    // Last and defaulted, so that most rows can leave it out; a row that needs it must write out
    // `answers` first, as {} when all are true.
    std::vector<std::uint32_t> refused = {};
};

// The rows cover clicks, chords, text and scrolling, and each must hold on its own, whatever its
// place in the table.
TEST(ViewerInputTranslator, AppliesTheViewersRulesToAnyDesktop) {
    // In the gesture row, wheel(40) leaves -40 carried. The next event has phase 1, which clears
    // it, so 60 down gives one click and keeps 10; with the old carry the sum would be 20 and no
    // click. The 20 that follows makes 30, still none. In the momentum row, 30 is likewise
    // forgotten before 40 arrives; together they would have made a click.
    const Case cases[] = {
        {"a click moves the pointer, then presses and releases",
         {pointer(Type::mouseDown, 5, 6), pointer(Type::mouseUp, 7, 8)},
         {"move 5,6", "left down", "move 7,8", "left up"}},
        {"a click on the local user's controls never reaches the desktop",
         {pointer(Type::mouseDown, 120, 110), pointer(Type::mouseUp, 120, 110)},
         {},
         {false, false}},
        {"a press inside, released outside: the release goes with its press",
         {pointer(Type::mouseDown, 159, 139), pointer(Type::mouseUp, 300, 300), pointer(Type::mouseDown, 300, 300)},
         {"move 300,300", "left down"},
         {false, false, true}},
        {"a press outside, released inside: both arrive",
         {pointer(Type::mouseDown, 300, 300), pointer(Type::mouseUp, 120, 110)},
         {"move 300,300", "left down", "move 120,110", "left up"}},
        {"a release where the pointer cannot go still lets go of its button (a display gone mid-drag)",
         {pointer(Type::mouseDown, 500, 400), pointer(Type::mouseUp, 1500, 400)},
         {"move 500,400", "left down", "left up"},
         {true, false}},
        {"a press where the pointer cannot go is not made", {pointer(Type::mouseDown, 1500, 400)}, {}, {false}},
        {"each button drops only its own release",
         {pointer(Type::mouseDown, 120, 110), pointer(Type::mouseDown, 300, 300, MouseButton::right),
          pointer(Type::mouseUp, 300, 300, MouseButton::right), pointer(Type::mouseUp, 300, 300)},
         {"move 300,300", "right down", "move 300,300", "right up"},
         {false, true, true, false}},
        {"a chord presses its flag keys before the key and releases them after it, in reverse",
         {key(Type::keyDown, kC, keyFlagCommand | keyFlagShift), key(Type::keyUp, kC, keyFlagCommand | keyFlagShift)},
         {"modifier Control_L down", "modifier Shift_L down", "key c down", "key c up", "modifier Shift_L up",
          "modifier Control_L up"}},
        {"a flag whose modifier key the viewer holds is not pressed again",
         {key(Type::keyDown, kShift), key(Type::keyDown, kA, keyFlagShift), key(Type::keyUp, kA, keyFlagShift),
          key(Type::keyUp, kShift)},
         {"modifier Shift_L down", "key a down", "key a up", "modifier Shift_L up"}},
        {"a flag key the desktop refuses is not released",
         {key(Type::keyDown, kC, keyFlagCommand | keyFlagShift), key(Type::keyUp, kC)},
         {"modifier Shift_L down", "key c down", "key c up", "modifier Shift_L up"},
         {},
         {XK_Control_L}},
        {"the viewer's command key is this desktop's Control_L",
         {key(Type::keyDown, kCommand), key(Type::keyUp, kCommand)},
         {"modifier Control_L down", "modifier Control_L up"}},
        {"a key code without meaning is refused and sends nothing",
         {key(Type::keyDown, 10), key(Type::keyDown, 200), key(Type::keyUp, 10)},
         {},
         {false, false, false}},
        {"text is typed character by character with its key-down; its key-up does nothing",
         {text("a\xC3\xA9"), text("a\xC3\xA9", Type::keyUp)},
         {"type a", "type 0xe9"}},
        {"a character without a key symbol is skipped and the text answers false",
         {text("a\x01"
               "b")},
         {"type a", "type b"},
         {false}},
        {"bytes that are not UTF-8 are dropped; an overlong form is not read as the character it spells",
         {text("a\xC1\x81\xED\xA0\x80\xE2\x82"
               "b")},
         {"type a", "type b"}},
        {"wheel pixels become clicks toward zero, the remainder carried (desktop axes: up is negative)",
         {wheel(120), wheel(30), wheel(-49), wheel(0, -60)},
         {"scroll 0,-120 wheel clicks 0,-2", "scroll 0,-30 wheel clicks 0,-1", "scroll 0,49 wheel clicks 0,0",
          "scroll 60,0 wheel clicks 1,0"}},
        {"a new gesture forgets what the last one carried",
         {wheel(40), wheel(-60, -100, 1), wheel(-20, 0, 2), wheel(0, 0, 4)},
         {"scroll 0,-40 wheel clicks 0,0", "scroll 100,60 fingers clicks 2,1", "scroll 0,20 fingers clicks 0,0",
          "scroll 0,0 fingers finish clicks 0,0"}},
        {"momentum begins afresh too and ends the gesture at its end",
         {wheel(-30, 0, 4), wheel(-40, 0, 0, 1), wheel(0, 0, 0, 3)},
         {"scroll 0,30 fingers finish clicks 0,0", "scroll 0,40 fingers clicks 0,0",
          "scroll 0,0 fingers finish clicks 0,0"}},
    };
    for (const auto& c : cases) {
        RecordingTarget target;
        target.refused = c.refused;
        // New for each row: carried pixels, held modifier flags and dropped presses live in the
        // translator and would otherwise leak into the next case.
        ViewerInputTranslator translator;
        std::vector<bool> answers;
        // A false answer does not end the run, because later events, such as the release after a
        // dropped press, are part of what is checked.
        for (const auto& event : c.events) answers.push_back(translator.translate(event, target));
        // The whole list is compared, so an extra call or a changed order fails too. EXPECT lets
        // the remaining rows run, and `what` tells which one failed.
        EXPECT_EQ(target.calls, c.calls) << c.what;
        // An empty list stands for one true per event; a list that is given must have an entry for
        // every event, or the sizes differ and the row fails.
        EXPECT_EQ(answers, c.answers.empty() ? std::vector<bool>(c.events.size(), true) : c.answers) << c.what;
    }
}

}  // namespace
}  // namespace tovrelin::desktop
