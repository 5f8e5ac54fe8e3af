#pragma once
// Typing an unlock password into the lock screen: one key press per character the user sees
// (a base character with its combining marks, or an emoji sequence, goes as one), then Return.
// The caller decides whether typing is safe; the text is neither kept nor logged.

#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/input_injector.h"

namespace tovrelin::remote_host {

inline constexpr std::uint16_t kReturnKeyCode = 36;

// Splits UTF-8 text into user-perceived characters (an approximation of extended grapheme
// clusters that keeps marks, variation selectors, skin tones, tags and joined sequences together).
std::vector<std::string> userPerceivedCharacters(std::string_view text);

// False when the desktop took none of the events (one it cannot make is skipped).
bool postUnlockPassword(desktop::InputInjector& input, std::string_view password);

}  // namespace tovrelin::remote_host
