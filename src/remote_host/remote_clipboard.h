#pragma once
// The desktop clipboard as the screen protocol uses it: plain text within the clipboard limits,
// only for a viewer holding the clipboard right.

#include <string>

#include "platform/desktop/desktop_clipboard.h"

namespace tovrelin::remote_host {

class RemoteClipboard {
public:
    explicit RemoteClipboard(desktop::DesktopClipboard& pasteboard) : pasteboard_(pasteboard) {}

    // RemoteDesktopError: unavailable when not allowed or holding no text, invalid when the text
    // breaks the clipboard limits.
    std::string read(bool allowed) const;
    // The same errors; the text replaces the clipboard in one step, and on any error the clipboard
    // keeps what it held.
    void write(const std::string& text, bool allowed) const;

private:
    desktop::DesktopClipboard& pasteboard_;
};

}  // namespace tovrelin::remote_host
