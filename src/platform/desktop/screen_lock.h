#pragma once
// Whether the session's screen is locked, as the session's lock service says.
//
// `unknown` means no lock service answered. Access decisions treat it as unlocked, so that the
// screen host does not pause for ever on a desktop without one; anything that would type on the
// assumption that the lock screen has focus (an unlock password) must ask positivelyLocked(),
// which never answers true for `unknown`.

#include <functional>

#include "base/published.h"

namespace tovrelin::desktop {

enum class ScreenLockState { unlocked, locked, unknown };

class ScreenLock {
public:
    virtual ~ScreenLock() = default;

    virtual ScreenLockState state() const = 0;

    // The screen counts as locked for access decisions (pausing, refusing pictures and input).
    bool lockedForAccess() const { return state() == ScreenLockState::locked; }
    // The lock service says the screen is locked: the only basis for typing an unlock password.
    bool positivelyLocked() const { return state() == ScreenLockState::locked; }

    // The state as the lock service answers it now, for decisions that must not rest on what was
    // last heard (typing a password). Backends that keep a cached state ask again here.
    virtual ScreenLockState freshState() { return state(); }
    // The locker holds the keyboard right now, so typed keys reach it and nothing else. False when
    // that cannot be told.
    virtual bool lockerHoldsKeyboard() { return false; }

    // Called on the caller's loop when the screen has been unlocked.
    [[nodiscard]] virtual Subscription onUnlocked(std::function<void()> observer) = 0;
};

}  // namespace tovrelin::desktop
