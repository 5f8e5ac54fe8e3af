#pragma once
// Input posted to an X server through XTest.
//
// The viewer's rules (chords, shielded presses, wheel clicks) are ViewerInputTranslator's; this is
// their X side. Pointer events go to their location in root-window pixels. X has only wheel clicks
// (buttons 4 to 7). Key symbols are typed through the key that carries them in the current keymap,
// or else through a spare key code remapped for them, which gets its empty mapping back
// kRestoreGrace after the last key went up.
//
// The windows that shield the local user's controls (the sharing indicator's stop button) from
// remote presses are those marked with kRemoteInputShield (remote_input_shield.h).
//
// A right-hand modifier the keymap has no key for (Control_R, Shift_R, Alt_R) is pressed through
// its left-hand twin; which modifier stands for each viewer flag is the translator's (key_symbols.h).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/desktop/input_injector.h"

namespace tovrelin::desktop {

class X11InputInjector final : public InputInjector {
public:
    // Applications read a changed keymap only when they handle the key, so one that is busy for a
    // moment must still find the borrowed symbol then; a few seconds is what a busy desktop lags.
    static constexpr std::chrono::milliseconds kRestoreGrace{3000};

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
