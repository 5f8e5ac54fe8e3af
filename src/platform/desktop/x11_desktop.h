#pragma once
// The desktop of an X server, every backend on one display.

#include <string>

#include "base/main_loop.h"
#include "platform/desktop/desktop_platform.h"

namespace tovrelin::desktop {

// Displays, capture, pointer image, input through XTest, the clipboard, the session's lock state
// and display wake. Throws DesktopError::unavailable when the server (or an extension a backend
// needs) cannot be reached.
DesktopPlatform makeX11DesktopPlatform(MainLoop& loop, const std::string& displayName = {});

}  // namespace tovrelin::desktop
