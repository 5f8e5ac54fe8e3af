// The host-state question and unlocking a locked screen with the user's password.
//
// A password is typed only on positive evidence that the lock screen is what receives it: the
// lock service says the screen is locked (asked afresh) and the locker holds the keyboard. The
// check runs before the display is woken and again right before typing. Passwords are wiped once
// typed and never logged; a viewer gets a few failed attempts per session.

#include <unicode/uchar.h>

#include "remote_host/remote_desktop_service_impl.h"
#include "remote_host/remote_desktop_unlock.h"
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

// Empty, too long, or holding a control or format character.
bool wellFormedPassword(const std::string& password) {
    if (password.empty() || remote::utf16Length(password) > kMaximumPasswordUnits) return false;
    std::size_t at = 0;
    while (at < password.size()) {
        const auto lead = static_cast<unsigned char>(password[at]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (at + length > password.size()) return false;
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(password[at + i]) & 0x3F);
        const auto category = u_charType(static_cast<UChar32>(c));
        if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR) return false;
        at += length;
    }
    return true;
}

// Waits, one lock test every 0.1 s, for the screen to unlock after the password was typed.
struct UnlockWait : std::enable_shared_from_this<UnlockWait> {
    std::weak_ptr<RemoteDesktopService::Impl> service;
    ClientRef client;
    Uuid id;
    Uuid messageID;
    double start = 0;
    RemoteDesktopService::Impl::Done done;
    ClockTimers::Handle timer;

    void schedule(RemoteDesktopService::Impl& impl) {
        timer = impl.timers.after(kLockTestInterval, [self = shared_from_this()] { self->test(); });
    }

    void test() {
        auto impl = service.lock();
        if (!impl) return;
        const bool waiting = impl->hooks.locked() && impl->viewers.isCurrent(id, client) && *impl->owner.enabled &&
                             impl->homeAvailable() && impl->uptime() - start < kUnlockWait;
        if (waiting) {
            schedule(*impl);
            return;
        }
        auto callback = std::move(done);
        finish(callback, [&] { answerUnlock(*impl, client, id, messageID); });
    }
};

// One unlock request on its way between the main loop and the desktop worker. The viewer's
// record and completion are only ever let go on the main loop.
struct UnlockAttempt {
    std::weak_ptr<RemoteDesktopService::Impl> service;
    std::shared_ptr<SecretText> password;
    ClientRef client;
    Uuid id;
    Uuid messageID;
    RemoteDesktopService::Impl::Done done;
};

enum class UnlockEvidence { missing, wakeRefused, held };

void startUnlockWait(RemoteDesktopService::Impl& impl, UnlockAttempt attempt) {
    auto wait = std::make_shared<UnlockWait>();
    wait->service = attempt.service;
    wait->client = std::move(attempt.client);
    wait->id = attempt.id;
    wait->messageID = attempt.messageID;
    wait->start = impl.uptime();
    wait->done = std::move(attempt.done);
    wait->test();
}

// On the main loop with what the desktop said. The viewer may have gone, or lost its right, while
// the desktop was asked: then nothing is typed.
void typeIfStillCurrent(RemoteDesktopService::Impl& impl, UnlockAttempt attempt, UnlockEvidence evidence,
                        std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
        if (!impl.viewers.isCurrent(attempt.id, attempt.client)) throw RemoteDesktopError::disconnected();
        if (evidence == UnlockEvidence::missing) {
            // Nothing proves the lock screen would receive the keys: type nothing.
            RemoteDesktopMessage ack(Kind::ack, attempt.messageID);
            ack.hostLocked = true;
            ack.error = kUnlockFailed;
            ++attempt.client->unlock.failures;
            impl.send(ack, attempt.client);
            attempt.done(nullptr);
            return;
        }
        if (evidence == UnlockEvidence::wakeRefused) throw RemoteDesktopError::unavailable();
        if (!impl.unlockRight(*attempt.client)) throw RemoteDesktopError::unavailable();
    } catch (...) {
        attempt.password->wipe();
        attempt.done(std::current_exception());
        return;
    }
    // The typing hook looks at the lock screen once more right before the first key.
    impl.desktopWork.async([attempt = std::move(attempt), &loop = impl.loop, type = impl.hooks.unlockInput]() mutable {
        std::exception_ptr error;
        try {
            type(attempt.password->value());
        } catch (...) {
            error = std::current_exception();
        }
        attempt.password->wipe();
        loop.post([attempt = std::move(attempt), error]() mutable {
            auto impl = attempt.service.lock();
            if (!impl) return;
            if (error) {
                attempt.done(error);
                return;
            }
            startUnlockWait(*impl, std::move(attempt));
        });
    });
}

}  // namespace

bool lockScreenHasKeyboard(desktop::ScreenLock& lock) {
    return lock.freshState() == desktop::ScreenLockState::locked && lock.lockerHoldsKeyboard();
}

bool typeUnlockPasswordIfLocked(desktop::ScreenLock& lock, desktop::InputInjector& input, const std::string& password) {
    if (!lockScreenHasKeyboard(lock)) return false;
    postUnlockPassword(input, password);
    return true;
}

void answerUnlock(RemoteDesktopService::Impl& impl, const ClientRef& client, const Uuid& id, const Uuid& messageID) {
    if (!impl.viewers.isCurrent(id, client) || !*impl.owner.enabled || !impl.homeAvailable()) {
        throw RemoteDesktopError::disconnected();
    }
    RemoteDesktopMessage ack(Kind::ack, messageID);
    ack.hostLocked = impl.hooks.locked();
    if (*ack.hostLocked) {
        ack.error = kUnlockFailed;
        ++client->unlock.failures;
    }
    impl.send(ack, client);
}

void RemoteDesktopService::Impl::handleHostStateRequest(const RemoteDesktopMessage& message, const ClientRef& client,
                                                        Done done) {
    finish(done, [&] {
        RemoteDesktopMessage state(Kind::hostState, message.id);
        state.hostLocked = hooks.locked();
        if (!*state.hostLocked) client->unlock.waiting = false;
        state.canUnlock = unlockRight(*client);
        send(state, client);
    });
}

void RemoteDesktopService::Impl::handleUnlockRequest(const RemoteDesktopMessage& message, const ClientRef& client,
                                                     Done done) {
    // The password leaves the message at once; nothing of it stays in the decoded request. It goes
    // on to the desktop worker in this one record, wiped once typed or refused.
    auto& field = const_cast<std::optional<std::string>&>(message.unlockPassword);
    auto password = std::make_shared<SecretText>(field.value_or(std::string()));
    if (field) wipeText(*field);
    field.reset();

    const Uuid messageID = message.id;
    std::optional<Uuid> id;
    try {
        if (!unlockRight(*client)) throw RemoteDesktopError::unavailable();
        if (!wellFormedPassword(password->value())) throw RemoteDesktopError::unavailable();
        // Guessing is not what a session is for: after a few failures it ends.
        if (client->unlock.failures >= kMaximumUnlockFailures) throw RemoteDesktopError::unavailable();
        id = viewers.idOf(client);
        if (!id) throw RemoteDesktopError::disconnected();

        if (!hooks.locked()) {
            password->wipe();
            answerUnlock(*this, client, *id, messageID);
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
    UnlockAttempt attempt{weak_from_this(), password, client, *id, messageID, std::move(done)};
    desktopWork.async([attempt = std::move(attempt), &loop = loop, lock = desktop.lock,
                       positivelyLocked = hooks.positivelyLocked, wake = hooks.wakeDisplay]() mutable {
        auto evidence = UnlockEvidence::missing;
        std::exception_ptr error;
        try {
            if (positivelyLocked() && lockScreenHasKeyboard(*lock)) {
                evidence = wake() ? UnlockEvidence::held : UnlockEvidence::wakeRefused;
            }
        } catch (...) {
            error = std::current_exception();
        }
        if (evidence != UnlockEvidence::held) attempt.password->wipe();
        loop.post([attempt = std::move(attempt), evidence, error]() mutable {
            if (auto impl = attempt.service.lock()) typeIfStillCurrent(*impl, std::move(attempt), evidence, error);
        });
    });
}

}  // namespace tovrelin::remote_host
