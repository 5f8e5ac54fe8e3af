#pragma once
// Unlocking a locked screen for a viewer: the evidence that must hold before a password is typed,
// and the viewer's host-state question.

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/main_loop.h"
#include "platform/desktop/input_injector.h"
#include "platform/desktop/screen_lock.h"
#include "remote/remote_desktop_message.h"
#include "remote_host/clock_timers.h"
#include "remote_host/remote_desktop_shared.h"
#include "remote_host/remote_desktop_viewers.h"

namespace tovrelin::remote_host {

// Failed unlock answers one viewer session may receive; its next request closes it.
inline constexpr int kMaximumUnlockFailures = 5;

// The lock service says locked when asked now, and the locker holds the keyboard.
bool lockScreenHasKeyboard(desktop::ScreenLock& lock);

// The desktop took none of the keys of a password (a compositor that keeps remote input from its
// lock screen): the request fails as one without evidence does.
struct UnlockInputRefused : std::exception {
    const char* what() const noexcept override { return "the desktop refused the unlock keys"; }
};

// Types the password and Return only when lockScreenHasKeyboard holds at this very moment; throws
// UnlockInputRefused when the desktop takes none of the keys.
bool typeUnlockPasswordIfLocked(desktop::ScreenLock& lock, desktop::InputInjector& input, const std::string& password);

// A viewer's hostStateRequest and unlockRequest: remote_desktop_unlock's, held by the service, on
// the main loop; the lock checks, the wake and the typing run on the desktop worker. Its state is
// each viewer's unlock record (RemoteDesktopClient::UnlockState).
class RemoteDesktopUnlock {
public:
    struct Environment : ConcernContext {
        std::shared_ptr<desktop::ScreenLock> lock;
        const RemoteDesktopHooks& hooks;                       // read when used: they may be replaced
        std::function<void(std::string_view koreanText)> say;  // the service's message, localized
    };
    explicit RemoteDesktopUnlock(Environment environment) : env_(std::move(environment)) {}

    // A viewer that comes in on a locked screen waits for it to unlock (the access watch keeps it).
    void welcome(RemoteDesktopClient& client, bool locked) { client.unlock.waiting = locked; }
    // Whether the viewer still waits for the screen to unlock: the access watch keeps such viewers.
    static bool waitsForUnlock(const RemoteDesktopClient& client) { return client.unlock.waiting; }
    void hostState(const remote::RemoteDesktopMessage& message, const ClientRef& client, RequestDone done);
    // `done` comes when the answer has left (up to the unlock wait later); the viewer's other
    // messages are handled meanwhile, its unlock requests one after the other.
    void unlock(const remote::RemoteDesktopMessage& message, const ClientRef& client, RequestDone done);

private:
    struct Attempt;
    struct Wait;
    enum class Evidence { missing, wakeRefused, held, refused /* the desktop did not take the keys */ };

    // Runs one unlock request of the viewer; the next one it sent meanwhile follows its end.
    void begin(const ClientRef& client, std::shared_ptr<SecretText> password, const Uuid& messageID, RequestDone done);
    void typeIfStillCurrent(Attempt attempt, Evidence evidence, std::exception_ptr error);
    void startWait(Attempt attempt);
    // The reply to an unlock request once typing and waiting are over.
    void answer(const ClientRef& client, const Uuid& id, const Uuid& messageID);

    Environment env_;
};

}  // namespace tovrelin::remote_host
