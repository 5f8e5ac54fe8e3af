#include "platform/desktop/x11_session_connection.h"

#include <X11/Xlib.h>

#include <mutex>

#include "platform/desktop/desktop_error.h"

namespace tovrelin::desktop {

namespace {

// Xlib's default handler ends the process on any protocol error; a refused request (a grab, a
// mapping change) is an answer for us, not a reason to die.
int ignoreError(Display*, XErrorEvent*) { return 0; }

}  // namespace

void X11SessionConnection::prepareProcess() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(ignoreError);
    });
}

X11SessionConnection::X11SessionConnection(const std::string& displayName) {
    prepareProcess();
    display_ = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (!display_) throw DesktopError::unavailable();
}

X11SessionConnection::~X11SessionConnection() {
    if (display_) XCloseDisplay(display_);
}

}  // namespace tovrelin::desktop
