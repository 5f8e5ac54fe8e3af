/*
 * Groups the desktop's services as shared pointers, so copies of the bundle refer to the same
 * service objects. A default-built bundle holds only null pointers until its maker fills them in.
 */
#pragma once
// Everything the screen host reaches of the desktop, in one bundle handed to it at construction.

#include <memory>

#include "platform/desktop/cursor_source.h"
#include "platform/desktop/desktop_clipboard.h"
#include "platform/desktop/desktop_displays.h"
#include "platform/desktop/desktop_permissions.h"
#include "platform/desktop/display_wake.h"
#include "platform/desktop/input_injector.h"
#include "platform/desktop/screen_capture.h"
#include "platform/desktop/screen_lock.h"

namespace tovrelin::desktop {

struct DesktopPlatform {
    std::shared_ptr<DesktopDisplays> displays;
    std::shared_ptr<ScreenCapture> capture;
    std::shared_ptr<InputInjector> input;
    std::shared_ptr<CursorSource> cursor;
    std::shared_ptr<DesktopClipboard> clipboard;
    std::shared_ptr<ScreenLock> lock;
    std::shared_ptr<DisplayWake> wake;
    std::shared_ptr<DesktopPermissions> permissions;

    // A single null pointer makes this false. It checks presence only: whether capture or control
    // is allowed now is asked of permissions.
    bool complete() const { return displays && capture && input && cursor && clipboard && lock && wake && permissions; }
};

}  // namespace tovrelin::desktop
