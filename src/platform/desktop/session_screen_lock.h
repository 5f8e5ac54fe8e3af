#pragma once
// The session's lock state: the screen saver service on the session bus
// (org.freedesktop.ScreenSaver: GetActive and its ActiveChanged signal), or, when no such
// service answers, logind's LockedHint of this session on the system bus. Neither answering is
// `unknown`.
//
// A thread of its own keeps the last answer (signals, and a fresh question every couple of
// seconds); freshState() asks again at once. lockerHoldsKeyboard() tries to grab the X keyboard:
// a screen locker holds that grab, so "already grabbed" is the evidence that typed keys reach it.
//
// While no service answers, the thread also looks at the display once a second: a topmost
// unmanaged window covering the whole screen while someone else holds the keyboard grab is a
// locker (i3lock, slock, xsecurelock), reported by lockerSeen() (x11_screen_cover.h; windows of
// ours are passed over). A menu or a drag holds the grab too, but does not cover the screen.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/desktop/screen_lock.h"

namespace tovrelin::desktop {

struct SessionScreenLockOptions {
    std::string displayName;                        // X server of the keyboard grab check; "" = $DISPLAY
    std::optional<std::string> sessionBusAddress;   // default: $DBUS_SESSION_BUS_ADDRESS
    std::optional<std::string> systemBusAddress;    // default: the system bus; "" asks no logind
    // Runs a function on the loop that observers live on (onUnlocked calls). Required.
    std::function<void(std::function<void()>)> post;
    double refreshSeconds = 2;
    double lockerLookSeconds = 1;
    int callTimeoutMilliseconds = 1000;
};

class SessionScreenLock final : public ScreenLock {
public:
    // Throws DesktopError::unavailable when the X server cannot be reached.
    explicit SessionScreenLock(SessionScreenLockOptions options);
    ~SessionScreenLock() override;

    ScreenLockState state() const override;
    ScreenLockState freshState() override;
    bool lockerHoldsKeyboard() override;
    bool lockerSeen() const override;
    [[nodiscard]] Subscription onUnlocked(std::function<void()> observer) override;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tovrelin::desktop
