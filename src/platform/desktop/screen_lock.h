#pragma once
// Whether the session's screen is locked, as the session's lock service says.
//
// `unknown` means no lock service answered. Access decisions then rest on what the display shows:
// a locker without a service (one that only covers the screen and holds the keyboard) counts as
// locked, anything else as unlocked, so that the screen host does not pause for ever on a desktop
// without a lock service. Anything that would type on the assumption that the lock screen has
// focus (an unlock password) must ask positivelyLocked(), which never answers true for `unknown`.

#include <functional>

#include "base/published.h"

namespace tovrelin::desktop {

enum class ScreenLockState { unlocked, locked, unknown };

class ScreenLock {
public:
    virtual ~ScreenLock() = default;

    virtual ScreenLockState state() const = 0;

    // The screen counts as locked for access decisions (pausing, refusing pictures and input).
    bool lockedForAccess() const {
        const ScreenLockState current = state();
        return current == ScreenLockState::locked || (current == ScreenLockState::unknown && lockerSeen());
    }
    // The lock service says the screen is locked: the only basis for typing an unlock password.
    bool positivelyLocked() const { return state() == ScreenLockState::locked; }

    // The state as the lock service answers it now, for decisions that must not rest on what was
    // last heard (typing a password). Backends that keep a cached state ask again here.
    virtual ScreenLockState freshState() { return state(); }
    // A locker was seen on the display at the backend's last look (no round trip here).
    virtual bool lockerSeen() const { return false; }
    // The locker holds the keyboard right now, so typed keys reach it and nothing else. False when
    // that cannot be told.
    virtual bool lockerHoldsKeyboard() { return false; }

    // Called on the caller's loop when the screen has been unlocked.
    [[nodiscard]] virtual Subscription onUnlocked(std::function<void()> observer) = 0;
};

}  // namespace tovrelin::desktop
