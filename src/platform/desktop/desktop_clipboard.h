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
    // Replaces the clipboard's content with the text in one step. False when that was refused; the
    // clipboard then keeps what it held.
    virtual bool writeText(const std::string& text) = 0;
};

}  // namespace tovrelin::desktop
