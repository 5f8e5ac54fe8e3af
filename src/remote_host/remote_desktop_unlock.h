#pragma once
// Unlocking a locked screen for a viewer: the evidence that must hold before a password is typed.

#include <string>

#include "remote_host/remote_desktop_service_impl.h"

namespace tovrelin::remote_host {

// Failed unlock answers one viewer session may receive; its next request closes it.
inline constexpr int kMaximumUnlockFailures = 5;

// The lock service says locked when asked now, and the locker holds the keyboard.
bool lockScreenHasKeyboard(desktop::ScreenLock& lock);

// Types the password and Return only when lockScreenHasKeyboard holds at this very moment.
bool typeUnlockPasswordIfLocked(desktop::ScreenLock& lock, desktop::InputInjector& input, const std::string& password);

// The reply to an unlock request once typing and waiting are over.
void answerUnlock(RemoteDesktopService::Impl& impl, const ClientRef& client, const Uuid& id, const Uuid& messageID);

}  // namespace tovrelin::remote_host
