#pragma once
// One Xlib connection of our own to the session's X server, for the input, clipboard, lock and
// wake backends, opened like every X connection of ours (a lost server is reported, not fatal).
// Each backend keeps its own, so that one backend's round trips never wait behind
// another's; the mutex serialises the threads that share one connection.

#include <mutex>
#include <string>

#include "platform/desktop/x11_connection.h"

namespace tovrelin::desktop {

class X11SessionConnection {
public:
    // `displayName` empty: $DISPLAY. Throws DesktopError::unavailable when no server answers.
    explicit X11SessionConnection(const std::string& displayName = {});
    ~X11SessionConnection();
    X11SessionConnection(const X11SessionConnection&) = delete;
    X11SessionConnection& operator=(const X11SessionConnection&) = delete;

    Display* display() const { return display_.get(); }
    std::mutex& mutex() const { return mutex_; }
    // The server went away: nothing more can be done with this connection.
    bool lost() const { return x11::lost(display_.get()); }

private:
    x11::DisplayPtr display_;
    mutable std::mutex mutex_;
};

}  // namespace tovrelin::desktop
