// The host-state question and unlocking a locked screen with the user's password.
//
// A password is typed only on positive evidence that the lock screen is what receives it: the
// lock service says the screen is locked (asked afresh) and the locker holds the keyboard. The
// check runs before the display is woken and again right before typing. Passwords are wiped once
// typed and never logged; a viewer gets a few failed attempts per session.

#include "remote_host/remote_desktop_unlock.h"

#include "base/unicode_controls.h"
#include "remote/remote_desktop_error.h"
#include "remote_host/secret_text.h"
#include "remote_host/unlock_typing.h"

namespace tovrelin::remote_host {

using remote::RemoteDesktopError;
using remote::RemoteDesktopMessage;
using Kind = RemoteDesktopMessage::Kind;

namespace {

constexpr std::size_t kMaximumPasswordUnits = 256;
constexpr double kUnlockWait = 8;
constexpr double kLockTestInterval = 0.1;
constexpr const char* kUnlockFailed = "unlockFailed";
// What the panel says when a password was not typed, or not taken.
constexpr std::string_view kTextNoEvidence = "잠금 화면이 입력을 받는지 확인할 수 없어 암호를 입력하지 않았습니다.";
constexpr std::string_view kTextInputRefused =
    "데스크톱이 잠금 화면에 원격 입력을 허용하지 않아 잠금을 해제하지 못했습니다.";

// Empty, too long, or holding a control or format character.
bool wellFormedPassword(const std::string& password) {
    if (password.empty() || remote::utf16Length(password) > kMaximumPasswordUnits) return false;
    return !hasControlOrFormatScalar(password);
}

}  // namespace

// One unlock request on its way between the main loop and the desktop worker. The viewer's
// record and completion are only ever let go on the main loop.
struct RemoteDesktopUnlock::Attempt {
    std::weak_ptr<void> life;
    std::shared_ptr<SecretText> password;
    ClientRef client;
    Uuid id;
    Uuid messageID;
    RequestDone done;
};

// Waits, one lock test every 0.1 s, for the screen to unlock after the password was typed.
struct RemoteDesktopUnlock::Wait : std::enable_shared_from_this<Wait> {
    RemoteDesktopUnlock* unlock = nullptr;  // valid while `life` can be locked
    std::weak_ptr<void> life;
    ClientRef client;
    Uuid id;
    Uuid messageID;
    double start = 0;
    RequestDone done;
    ClockTimers::Handle timer;

    void schedule() {
        timer = unlock->env_.timers.after(kLockTestInterval, [self = shared_from_this()] { self->test(); });
    }

    void test() {
        auto alive = life.lock();
        if (!alive) return;
        const auto& env = unlock->env_;
        const bool waiting = env.hooks.locked() && env.replies.isCurrent(id, client) && env.access.serving() &&
                             env.clock.uptime() - start < kUnlockWait;
        if (waiting) {
            schedule();
            return;
        }
        auto callback = std::move(done);
        finish(callback, [&] { unlock->answer(client, id, messageID); });
    }
};

void RemoteDesktopUnlock::startWait(Attempt attempt) {
    auto wait = std::make_shared<Wait>();
    wait->unlock = this;
    wait->life = attempt.life;
    wait->client = std::move(attempt.client);
    wait->id = attempt.id;
    wait->messageID = attempt.messageID;
    wait->start = env_.clock.uptime();
    wait->done = std::move(attempt.done);
    wait->test();
}

// On the main loop with what the desktop said. The viewer may have gone, or lost its right, while
// the desktop was asked: then nothing is typed.
void RemoteDesktopUnlock::typeIfStillCurrent(Attempt attempt, Evidence evidence, std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
        if (!env_.replies.isCurrent(attempt.id, attempt.client)) throw RemoteDesktopError::disconnected();
        if (evidence == Evidence::missing || evidence == Evidence::refused) {
            // Nothing proves the lock screen would receive the keys, or it did not take them: the
            // screen stays locked, the viewer hears so at once and the panel says why.
            RemoteDesktopMessage ack(Kind::ack, attempt.messageID);
            ack.hostLocked = true;
            ack.error = kUnlockFailed;
            ++attempt.client->unlock.failures;
            env_.replies.send(ack, attempt.client);
            env_.say(evidence == Evidence::missing ? kTextNoEvidence : kTextInputRefused);
            attempt.done(nullptr);
            return;
        }
        if (evidence == Evidence::wakeRefused) throw RemoteDesktopError::unavailable();
        if (!env_.access.unlockAllowed(*attempt.client)) throw RemoteDesktopError::unavailable();
    } catch (...) {
        attempt.password->wipe();
        attempt.done(std::current_exception());
        return;
    }
    // The typing hook looks at the lock screen once more right before the first key.
    env_.desktopWork.async(
        [this, attempt = std::move(attempt), &loop = env_.loop, type = env_.hooks.unlockInput]() mutable {
            std::exception_ptr error;
            bool refused = false;
            try {
                type(attempt.password->value());
            } catch (const UnlockInputRefused&) {
                refused = true;
            } catch (...) {
                error = std::current_exception();
            }
            attempt.password->wipe();
            loop.post([this, attempt = std::move(attempt), error, refused]() mutable {
                auto alive = attempt.life.lock();
                if (!alive) return;
                if (error) {
                    attempt.done(error);
                    return;
                }
                if (refused) {
                    typeIfStillCurrent(std::move(attempt), Evidence::refused, nullptr);
                    return;
                }
                startWait(std::move(attempt));
            });
        });
}

bool lockScreenHasKeyboard(desktop::ScreenLock& lock) {
    return lock.freshState() == desktop::ScreenLockState::locked && lock.lockerHoldsKeyboard();
}

bool typeUnlockPasswordIfLocked(desktop::ScreenLock& lock, desktop::InputInjector& input, const std::string& password) {
    if (!lockScreenHasKeyboard(lock)) return false;
    if (!postUnlockPassword(input, password)) throw UnlockInputRefused();
    return true;
}

void RemoteDesktopUnlock::answer(const ClientRef& client, const Uuid& id, const Uuid& messageID) {
    if (!env_.replies.isCurrent(id, client) || !env_.access.serving()) {
        throw RemoteDesktopError::disconnected();
    }
    RemoteDesktopMessage ack(Kind::ack, messageID);
    ack.hostLocked = env_.hooks.locked();
    if (*ack.hostLocked) {
        ack.error = kUnlockFailed;
        ++client->unlock.failures;
    }
    env_.replies.send(ack, client);
}

void RemoteDesktopUnlock::hostState(const RemoteDesktopMessage& message, const ClientRef& client, RequestDone done) {
    finish(done, [&] {
        RemoteDesktopMessage state(Kind::hostState, message.id);
        state.hostLocked = env_.hooks.locked();
        if (!*state.hostLocked) client->unlock.waiting = false;
        state.canUnlock = env_.access.unlockAllowed(*client);
        env_.replies.send(state, client);
    });
}

void RemoteDesktopUnlock::unlock(const RemoteDesktopMessage& message, const ClientRef& client, RequestDone done) {
    // The password leaves the message at once; nothing of it stays in the decoded request. It goes
    // on to the desktop worker in this one record, wiped once typed or refused.
    auto& field = const_cast<std::optional<std::string>&>(message.unlockPassword);
    auto password = std::make_shared<SecretText>(field.value_or(std::string()));
    if (field) wipeText(*field);
    field.reset();

    if (!wellFormedPassword(password->value())) {
        password->wipe();
        done(std::make_exception_ptr(RemoteDesktopError::unavailable()));
        return;
    }
    if (client->unlock.running) {
        client->unlock.waitingRequests.push_back({std::move(password), message.id, std::move(done)});
        return;
    }
    begin(client, std::move(password), message.id, std::move(done));
}

void RemoteDesktopUnlock::begin(const ClientRef& client, std::shared_ptr<SecretText> password, const Uuid& messageID,
                                RequestDone requestDone) {
    client->unlock.running = true;
    // Whichever way this request ends, the viewer's next one starts then (a failure closes the
    // viewer, which lets its waiting requests go).
    RequestDone done = [this, life = env_.replies.life(), client,
                        requestDone = std::move(requestDone)](std::exception_ptr error) {
        client->unlock.running = false;
        requestDone(error);
        auto alive = life.lock();
        if (!alive || error || client->unlock.waitingRequests.empty()) return;
        auto next = std::move(client->unlock.waitingRequests.front());
        client->unlock.waitingRequests.erase(client->unlock.waitingRequests.begin());
        if (!env_.replies.idOf(client)) return;
        begin(client, std::move(next.password), next.messageID, std::move(next.done));
    };
    std::optional<Uuid> id;
    try {
        if (!env_.access.unlockAllowed(*client)) throw RemoteDesktopError::unavailable();
        // Guessing is not what a session is for: after a few failures it ends.
        if (client->unlock.failures >= kMaximumUnlockFailures) throw RemoteDesktopError::unavailable();
        id = env_.replies.idOf(client);
        if (!id) throw RemoteDesktopError::disconnected();

        if (!env_.hooks.locked()) {
            password->wipe();
            answer(client, *id, messageID);
            done(nullptr);
            return;
        }
    } catch (...) {
        password->wipe();
        done(std::current_exception());
        return;
    }
    // Asking the lock service afresh, testing the keyboard grab and waking the display are round
    // trips to other programs: the desktop worker makes them and the main loop decides on the answer.
    Attempt attempt{env_.replies.life(), password, client, *id, messageID, std::move(done)};
    env_.desktopWork.async([this, attempt = std::move(attempt), &loop = env_.loop, lock = env_.lock,
                            positivelyLocked = env_.hooks.positivelyLocked, wake = env_.hooks.wakeDisplay]() mutable {
        auto evidence = Evidence::missing;
        std::exception_ptr error;
        try {
            if (positivelyLocked() && lockScreenHasKeyboard(*lock)) {
                evidence = wake() ? Evidence::held : Evidence::wakeRefused;
            }
        } catch (...) {
            error = std::current_exception();
        }
        if (evidence != Evidence::held) attempt.password->wipe();
        loop.post([this, attempt = std::move(attempt), evidence, error]() mutable {
            if (auto alive = attempt.life.lock()) typeIfStillCurrent(std::move(attempt), evidence, error);
        });
    });
}

}  // namespace tovrelin::remote_host
