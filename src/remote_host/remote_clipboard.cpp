/*
 * Guards both directions of the clipboard alike: the right is checked before the pasteboard is
 * touched, and text passes the policy before it leaves or enters.
 */
#include "remote_host/remote_clipboard.h"

#include "remote/remote_desktop_error.h"
#include "remote/remote_desktop_limits.h"

namespace tovrelin::remote_host {

using remote::RemoteDesktopError;

std::string RemoteClipboard::read(bool allowed) const {
    if (!allowed) throw RemoteDesktopError::unavailable();
    auto text = pasteboard_.readText();
    if (!text) throw RemoteDesktopError::unavailable();
    remote::RemoteClipboardPolicy::validate(*text);
    // A plain return of *text would copy the string, since it names the inside of the optional.
    return std::move(*text);
}

void RemoteClipboard::write(const std::string& text, bool allowed) const {
    if (!allowed) throw RemoteDesktopError::unavailable();
    remote::RemoteClipboardPolicy::validate(text);
    if (!pasteboard_.writeText(text)) throw RemoteDesktopError::unavailable();
}

}  // namespace tovrelin::remote_host
