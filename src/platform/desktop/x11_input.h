#pragma once
// Input posted to an X server through XTest.
//
// Pointer events go to their location in root-window pixels. Scroll amounts are pixels; X has
// only wheel clicks (buttons 4 to 7), so they go through an accumulator that carries fractions of
// a click to the next event and starts afresh with each gesture. Key codes are the viewer's
// virtual key codes, mapped to key symbols of a US layout; modifier flags are pressed as keys
// around the key they belong to. Text is typed character by character: through the key that
// carries the character in the current keymap, or else through a spare key code remapped for it,
// which gets its empty mapping back kRestoreGrace after the last key went up.
//
// A press that lands on a window marked with kRemoteInputShield (the sharing indicator, which is
// on the screen the viewer sees) is dropped, together with its release: the viewer must not be
// able to press the local user's stop button.
//
// The viewer's command modifier is pressed as Control_L, so that its copy, paste and undo
// shortcuts do what they do on this desktop; control is Control_R, option Alt_L, shift Shift_L.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/desktop/input_injector.h"

namespace tovrelin::desktop {

class X11InputInjector final : public InputInjector {
public:
    static constexpr std::int64_t kPixelsPerWheelClick = 50;
    // Applications read a changed keymap only when they handle the key, so one that is busy for a
    // moment must still find the borrowed symbol then; a few seconds is what a busy desktop lags.
    static constexpr std::chrono::milliseconds kRestoreGrace{3000};
    // The property (any type, any value) that shields a window from remote presses.
    static constexpr const char* kRemoteInputShield = "_TOVRELIN_REMOTE_INPUT_SHIELD";

    // Throws DesktopError::unavailable without a server or without the XTest extension.
    explicit X11InputInjector(const std::string& displayName = {});
    ~X11InputInjector() override;  // gives the spare key codes back

    bool post(const InputEvent& event) override;
    std::optional<DesktopPoint> pointerLocation() const override;
    void beginBatch() override;
    void endBatch() override;
    void flush() override;
    // Returns once the server has taken every event posted so far: a round trip. The pointer's
    // position is read on another connection, which the server may answer first.
    void sync();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tovrelin::desktop
