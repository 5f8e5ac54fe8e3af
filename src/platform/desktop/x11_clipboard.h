#pragma once
// The CLIPBOARD selection of an X session as plain text (UTF8_STRING, with STRING as the older
// form), served and read by a thread with its own connection and window.
//
// Writing takes the selection's ownership with the new text already in place, so the clipboard
// changes in one step: if the server refuses the ownership, the previous owner keeps it and the
// user's clipboard is untouched. While this process owns the selection it answers other clients'
// requests; the text is gone from the session once the process ends (as for any X client),
// unless a clipboard manager took a copy.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/desktop/desktop_clipboard.h"

namespace tovrelin::desktop {

class X11Clipboard final : public DesktopClipboard {
public:
    // Largest text read from another owner; more counts as no text.
    static constexpr std::size_t kMaximumReadBytes = 1 << 20;

    // Throws DesktopError::unavailable without a server.
    explicit X11Clipboard(const std::string& displayName = {},
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
    ~X11Clipboard() override;

    std::optional<std::string> readText() override;
    bool writeText(const std::string& text) override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tovrelin::desktop
