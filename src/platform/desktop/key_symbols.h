#pragma once
// The viewer's keys as key symbols (the X11 and XKB numbering every backend here speaks): its
// virtual key codes on a US layout, its modifier keys and flags, and characters to type.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovrelin::desktop {

// Virtual key codes of the viewer (a US layout) to key symbols; 0 where the key has no meaning here.
extern const std::array<std::uint32_t, 128> kKeyTable;

// The modifier keys of the viewer and the flag each one stands for.
std::optional<std::uint32_t> modifierFlag(std::uint16_t keyCode);

// The keys pressed for flags, in the order a chord presses them: the viewer's command is
// Control_L, option Alt_L, control Control_R, shift Shift_L.
extern const std::array<std::pair<std::uint32_t, std::uint32_t>, 4> kFlagKeys;

// Code points of UTF-8 text; bytes that are not well-formed UTF-8 are dropped.
std::vector<char32_t> codePoints(const std::string& text);

// The key symbol that types the character; 0 for control characters without a key.
std::uint32_t keySymForCharacter(char32_t c);

}  // namespace tovrelin::desktop
