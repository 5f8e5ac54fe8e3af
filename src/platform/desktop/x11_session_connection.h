#pragma once
// One Xlib connection of our own to the session's X server, for the input, clipboard, lock and
// wake backends. Each backend keeps its own, so that one backend's round trips never wait behind
// another's; the mutex serialises the threads that share one connection.

#include <mutex>
#include <string>

struct _XDisplay;

namespace tovrelin::desktop {

class X11SessionConnection {
public:
    // `displayName` empty: $DISPLAY. Throws DesktopError::unavailable when no server answers.
    explicit X11SessionConnection(const std::string& displayName = {});
    ~X11SessionConnection();
    X11SessionConnection(const X11SessionConnection&) = delete;
    X11SessionConnection& operator=(const X11SessionConnection&) = delete;

    _XDisplay* display() const { return display_; }
    std::mutex& mutex() const { return mutex_; }

    // Xlib threads and a process-wide error handler that records instead of exiting; both once per
    // process, before the first connection.
    static void prepareProcess();

private:
    _XDisplay* display_ = nullptr;
    mutable std::mutex mutex_;
};

}  // namespace tovrelin::desktop
