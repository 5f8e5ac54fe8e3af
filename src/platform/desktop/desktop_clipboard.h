#pragma once
// The desktop's clipboard, plain text only.

#include <optional>
#include <string>

namespace tovrelin::desktop {

class DesktopClipboard {
public:
    virtual ~DesktopClipboard() = default;
    // The clipboard's plain text (UTF-8), none when it holds none.
    virtual std::optional<std::string> readText() = 0;
    // Clears the clipboard, then offers the text. False when taking ownership was refused (the
    // clipboard is cleared then).
    virtual bool writeText(const std::string& text) = 0;
};

}  // namespace tovrelin::desktop
