#pragma once
// The desktop of a GNOME Wayland session, through the compositor's remote-desktop and screen-cast
// services: displays from its monitors, frames from PipeWire, input and the clipboard through the
// sharing's calls, the pointer from the stream's metadata. One sharing (a remote-desktop session
// with a stream per monitor) serves capture, input and the clipboard together; it is made on
// first use and ends once no capture runs, input holds no button or key pressed through it and
// nothing else used it for a moment. GNOME's own stop (the compositor closing it) is the person's:
// no sharing is made again until they allow it.

#include "base/main_loop.h"
#include "platform/desktop/desktop_platform.h"
#include "platform/desktop/desktop_session.h"

namespace tovrelin::desktop {

// `session`: the Wayland display whose keymap says what can be typed, and where the sharing
// indicator's X display is. Throws DesktopError::unavailable when the compositor's services are
// not on the session bus.
DesktopPlatform makeMutterDesktopPlatform(
    MainLoop& loop, const DesktopSessionEnvironment& session = DesktopSessionEnvironment::current());

}  // namespace tovrelin::desktop
