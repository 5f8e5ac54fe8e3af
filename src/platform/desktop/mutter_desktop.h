#pragma once
// The desktop of a GNOME Wayland session, through the compositor's remote-desktop and screen-cast
// services: displays from its monitors, frames from PipeWire, input and the clipboard through the
// sharing's calls, the pointer from the stream's metadata. One sharing (a remote-desktop session
// with a stream per monitor) serves capture, input and the clipboard together; it is made on
// first use and ends with the last capture.

#include <functional>
#include <memory>

#include "base/main_loop.h"
#include "platform/desktop/desktop_platform.h"
#include "platform/desktop/session_screen_lock.h"

namespace tovrelin::desktop {

// Throws DesktopError::unavailable when the compositor's services are not on the session bus.
DesktopPlatform makeMutterDesktopPlatform(MainLoop& loop);

// The lock state from the session's screen saver service (GNOME Shell's, else the freedesktop
// one), watched on a thread of its own; `unknown` where neither answers. An unlock password is
// typed only while GNOME Shell itself says its lock screen is up: a Wayland client cannot see who
// holds the keyboard, and GNOME Shell's lock screen takes every keyboard's keys. Another
// compositor's desktop passes LockScreenKeyboard::none, and no password is typed.
std::shared_ptr<ScreenLock> makeScreenSaverLock(MainLoop& loop,
                                                LockScreenKeyboard keyboard = LockScreenKeyboard::gnomeShellLocked);

}  // namespace tovrelin::desktop
