#pragma once
// Whether a font with Hangul is there to draw the Korean texts: the package only recommends one,
// and without it Korean would show as missing-glyph boxes.

#include <string>
#include <vector>

namespace tovrelin::app {

// Among the fonts the desktop's fontconfig set-up lists.
bool hangulFontInstalled();
// Among exactly these font files (for tests: nothing of the machine's set-up is read).
bool hangulFontAmong(const std::vector<std::string>& fontFiles);

}  // namespace tovrelin::app
