#pragma once
// The session's lock state: the screen saver service on the session bus
// (org.freedesktop.ScreenSaver, else GNOME Shell's org.gnome.ScreenSaver: GetActive and their
// ActiveChanged signal), or, when no such service answers, logind's LockedHint of this session on
// the system bus. Neither answering is `unknown`. freshState() asks again at once.
//
// A thread of its own keeps the last answer. It sleeps until something changes: a lock signal, a
// service coming or going on either bus (NameOwnerChanged), logind's PropertiesChanged, or (while
// no service answers) a change among the X root window's children. A bus that cannot be reached
// is tried again, less and less often.
//
// On X, lockerHoldsKeyboard() tries to grab the keyboard: a screen locker holds that grab, so
// "already grabbed" is the evidence that typed keys reach it. While no service answers, a topmost
// unmanaged window covering the whole screen while someone else holds the keyboard grab is a
// locker (i3lock, slock, xsecurelock), reported by lockerSeen() (x11_screen_cover.h; windows of
// ours are passed over). A menu or a drag holds the grab too, but does not cover the screen. X
// tells no other client of a grab, so while such a window covers the screen the grab is tested
// again every lockerLookSeconds; otherwise the display is only looked at when it changed.
//
// In a Wayland session the X display is Xwayland, which shows only X clients: no X connection is
// made and no locker is looked for. GNOME Shell's lock screen is part of the compositor and takes
// the keys of every keyboard, the compositor's remote-desktop ones included, so there the
// keyboard counts as the lock screen's exactly while org.gnome.ScreenSaver says it is active.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/main_loop.h"
#include "platform/desktop/screen_lock.h"

namespace tovrelin::desktop {

enum class LockScreenKeyboard {
    x11Grab,           // an X locker holds the keyboard grab
    gnomeShellLocked,  // GNOME Shell (the compositor) says its lock screen is up
    none,              // nothing shows that remote keys would reach a lock screen
};

struct SessionScreenLockOptions {
    LockScreenKeyboard keyboard = LockScreenKeyboard::x11Grab;
    std::string displayName;                       // X server of x11Grab; "" = $DISPLAY
    std::optional<std::string> sessionBusAddress;  // default: $DBUS_SESSION_BUS_ADDRESS
    std::optional<std::string> systemBusAddress;   // default: the system bus; "" asks no logind
    // Runs a function on the loop that observers live on (onUnlocked calls). Required.
    std::function<void(std::function<void()>)> post;
    double reconnectSeconds = 2;   // first retry of a bus that cannot be reached; doubles up to a minute
    double lockerLookSeconds = 1;  // grab test again while a window covers the screen
    int callTimeoutMilliseconds = 1000;
};

class SessionScreenLock final : public ScreenLock {
public:
    // Throws DesktopError::unavailable when the X server of x11Grab cannot be reached.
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

// The lock state from the session's screen saver service (GNOME Shell's, else the freedesktop
// one), watched on a thread of its own; `unknown` where neither answers. An unlock password is
// typed only while GNOME Shell itself says its lock screen is up: a Wayland client cannot see who
// holds the keyboard, and GNOME Shell's lock screen takes every keyboard's keys. Another
// compositor's desktop passes LockScreenKeyboard::none, and no password is typed.
std::shared_ptr<ScreenLock> makeScreenSaverLock(MainLoop& loop,
                                                LockScreenKeyboard keyboard = LockScreenKeyboard::gnomeShellLocked);

}  // namespace tovrelin::desktop
