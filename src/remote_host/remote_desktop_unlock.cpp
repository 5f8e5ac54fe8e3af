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

std::optional<Uuid> idOf(const std::map<Uuid, ClientRef>& clients, const ClientRef& client) {
    for (auto& [id, entry] : clients) {
        if (entry == client) return id;
    }
    return std::nullopt;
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
        const bool waiting = impl->hooks.locked() && impl->isCurrent(id, client) && *impl->owner.enabled &&
                             impl->homeAvailable() && impl->uptime() - start < kUnlockWait;
        if (waiting) {
            schedule(*impl);
            return;
        }
        auto callback = std::move(done);
        finish(callback, [&] { answerUnlock(*impl, client, id, messageID); });
    }
};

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
    if (!impl.isCurrent(id, client) || !*impl.owner.enabled || !impl.homeAvailable()) {
        throw RemoteDesktopError::disconnected();
    }
    RemoteDesktopMessage ack(Kind::ack, messageID);
    ack.hostLocked = impl.hooks.locked();
    if (*ack.hostLocked) {
        ack.error = kUnlockFailed;
        ++client->unlockFailures;
    }
    impl.send(ack, client);
}

void RemoteDesktopService::Impl::handleHostStateRequest(const RemoteDesktopMessage& message, const ClientRef& client,
                                                        Done done) {
    finish(done, [&] {
        RemoteDesktopMessage state(Kind::hostState, message.id);
        state.hostLocked = hooks.locked();
        if (!*state.hostLocked) client->waitingForUnlock = false;
        state.canUnlock = unlockRight(*client);
        send(state, client);
    });
}

void RemoteDesktopService::Impl::handleUnlockRequest(const RemoteDesktopMessage& message, const ClientRef& client,
                                                     Done done) {
    // The password leaves the message at once; nothing of it stays in the decoded request.
    auto& field = const_cast<std::optional<std::string>&>(message.unlockPassword);
    SecretText password(field.value_or(std::string()));
    if (field) wipeText(*field);
    field.reset();

    const Uuid messageID = message.id;
    try {
        if (!unlockRight(*client)) throw RemoteDesktopError::unavailable();
        if (!wellFormedPassword(password.value())) throw RemoteDesktopError::unavailable();
        // Guessing is not what a session is for: after a few failures it ends.
        if (client->unlockFailures >= kMaximumUnlockFailures) throw RemoteDesktopError::unavailable();
        const auto id = idOf(clients, client);
        if (!id) throw RemoteDesktopError::disconnected();

        if (!hooks.locked()) {
            password.wipe();
            answerUnlock(*this, client, *id, messageID);
            done(nullptr);
            return;
        }
        if (!hooks.positivelyLocked() || !lockScreenHasKeyboard(*desktop.lock)) {
            // Nothing proves the lock screen would receive the keys: type nothing.
            password.wipe();
            RemoteDesktopMessage ack(Kind::ack, messageID);
            ack.hostLocked = true;
            ack.error = kUnlockFailed;
            ++client->unlockFailures;
            send(ack, client);
            done(nullptr);
            return;
        }
        if (!hooks.wakeDisplay()) throw RemoteDesktopError::unavailable();
        hooks.unlockInput(password.value());
        password.wipe();

        auto wait = std::make_shared<UnlockWait>();
        wait->service = weak_from_this();
        wait->client = client;
        wait->id = *id;
        wait->messageID = messageID;
        wait->start = uptime();
        wait->done = std::move(done);
        wait->test();
    } catch (...) {
        password.wipe();
        if (done) done(std::current_exception());
    }
}

}  // namespace tovrelin::remote_host
