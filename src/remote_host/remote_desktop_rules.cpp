// The screen rules: every answer to what may happen now (the entry check and the start, new device
// endpoints, each kind of message, pictures, input, unlocking, the clipboard, the access watch's
// pause), put together here alone from the service's switches, the user's home, the lock, the
// desktop's permissions and each viewer's rights.

#include <array>
#include <cstddef>

#include "remote_host/remote_desktop_service_impl.h"

namespace tovrelin::remote_host {

using remote::RemoteDesktopError;
using Kind = remote::RemoteDesktopMessage::Kind;

namespace {

// What a kind of message needs once its viewer is in.
enum class Needs {
    refused,    // never asked of the host then: the hello comes once, the rest are the host's own kinds
    nothing,    // answered whatever the viewer's rights
    pictures,   // the screen may be shown now
    input,      // the viewer's input right (which needs pictures); a paste needs the clipboard too
    clipboard,  // the viewer's clipboard right
    unlock,     // the viewer's unlock right
};

struct MessageRule {
    Kind kind;
    bool passesWhileLocked;  // the others wait for the screen to be unlocked
    Needs needs;
};

// Every kind of message, in the order of its enum. Only the host's state and unlocking pass while
// the screen is locked: a viewer that came to a locked screen may ask nothing else of it.
constexpr std::array kMessageRules{
    MessageRule{Kind::hello, false, Needs::refused},
    MessageRule{Kind::ready, false, Needs::refused},
    MessageRule{Kind::frameRequest, false, Needs::pictures},
    MessageRule{Kind::frame, false, Needs::refused},
    MessageRule{Kind::input, false, Needs::input},
    MessageRule{Kind::ack, false, Needs::refused},
    MessageRule{Kind::failure, false, Needs::refused},
    MessageRule{Kind::displaysRequest, false, Needs::pictures},
    MessageRule{Kind::displays, false, Needs::refused},
    MessageRule{Kind::clipboardRead, false, Needs::clipboard},
    MessageRule{Kind::clipboardWrite, false, Needs::clipboard},
    MessageRule{Kind::clipboardText, false, Needs::refused},
    MessageRule{Kind::streamStart, false, Needs::pictures},
    MessageRule{Kind::streamStarted, false, Needs::refused},
    MessageRule{Kind::videoFrame, false, Needs::refused},
    MessageRule{Kind::streamAck, false, Needs::pictures},
    MessageRule{Kind::streamKeyframe, false, Needs::pictures},
    MessageRule{Kind::streamStop, false, Needs::pictures},
    MessageRule{Kind::audioStart, false, Needs::pictures},
    MessageRule{Kind::audioStop, false, Needs::pictures},
    MessageRule{Kind::audioFrame, false, Needs::refused},
    MessageRule{Kind::hostStateRequest, true, Needs::nothing},
    MessageRule{Kind::hostState, false, Needs::refused},
    MessageRule{Kind::unlockRequest, true, Needs::unlock},
    MessageRule{Kind::cursor, false, Needs::refused},
};

constexpr bool everyKindInItsPlace() {
    for (std::size_t index = 0; index < kMessageRules.size(); ++index) {
        if (static_cast<std::size_t>(kMessageRules[index].kind) != index) return false;
    }
    return static_cast<std::size_t>(Kind::cursor) + 1 == kMessageRules.size();
}
static_assert(everyKindInItsPlace(), "each kind of message has its row, in the order of the enum");

bool isPaste(const remote::RemoteDesktopMessage& message) {
    if (!message.input) return false;
    const auto& input = *message.input;
    return input.key == remote::RemoteDesktopInput::Key::paste || (input.chord && input.chord->isPaste());
}

}  // namespace

bool RemoteDesktopService::Impl::serving() const { return *owner.enabled && homeAvailable(); }

RemoteDesktopService::Impl::HostAccess RemoteDesktopService::Impl::hostAccess() const {
    if (!homeAvailable()) return HostAccess::homeUnavailable;
    if (hooks.locked()) return HostAccess::locked;
    return hooks.captureAvailable() ? HostAccess::open : HostAccess::captureWithdrawn;
}

bool RemoteDesktopService::Impl::keptThroughPause(HostAccess pause, const RemoteDesktopClient& client) {
    return pause == HostAccess::locked && RemoteDesktopUnlock::waitsForUnlock(client);
}

bool RemoteDesktopService::Impl::picturesAllowed() const { return *owner.enabled && hostAccess() == HostAccess::open; }

bool RemoteDesktopService::Impl::screenAnswers(bool lockedCounts) const {
    return (lockedCounts && hooks.locked() && usesDirectScreenSecurity) || hooks.captureAvailable();
}

bool RemoteDesktopService::Impl::serviceAnswers() const { return serving() && screenAnswers(true); }

bool RemoteDesktopService::Impl::takesViewers() const { return serviceAnswers() && endpoint.has_value(); }

bool RemoteDesktopService::Impl::issuesDeviceEndpoints() const {
    return serving() && (hooks.locked() ? usesDirectScreenSecurity : hooks.captureAvailable()) && endpoint.has_value();
}

std::optional<RemoteDesktopError> RemoteDesktopService::Impl::refusal(const remote::RemoteDesktopMessage& message,
                                                                      const RemoteDesktopClient& client) const {
    const auto& rule = kMessageRules.at(static_cast<std::size_t>(message.kind));
    if (!rule.passesWhileLocked && hooks.locked()) return RemoteDesktopError::unavailable();
    bool allowed = true;
    switch (rule.needs) {
        case Needs::refused: return RemoteDesktopError::invalid();
        case Needs::nothing: break;
        case Needs::pictures: allowed = picturesAllowed(); break;
        case Needs::input:
            // The viewer was told it has no control: input from it is a fault, not a request.
            if (!inputAllowed(client)) return RemoteDesktopError::invalid();
            allowed = !isPaste(message) || clipboardAllowed(client);
            break;
        case Needs::clipboard: allowed = clipboardAllowed(client); break;
        case Needs::unlock: allowed = unlockAllowed(client); break;
    }
    if (!allowed) return RemoteDesktopError::unavailable();
    return std::nullopt;
}

RemoteDesktopService::Impl::ViewerRights RemoteDesktopService::Impl::rights(const RemoteDesktopClient& client) const {
    ViewerRights rights;
    rights.control = *owner.controlAllowed && client.controlRequested && client.deviceControlAllowed;
    const bool inputNow = inputPermitted();
    rights.input = rights.control && hooks.controlAvailable() && inputNow;
    rights.unlock = usesDirectScreenSecurity && rights.input;
    rights.clipboard = remote::RemoteClipboardPolicy::allowsTransfer(
        *owner.clipboardAllowed, *owner.controlAllowed && hooks.controlAvailable(), client.controlRequested,
        client.deviceControlAllowed, !hooks.locked(), inputNow);
    return rights;
}

bool RemoteDesktopService::Impl::inputAllowed(const RemoteDesktopClient& client) const {
    return picturesAllowed() && rights(client).input;
}

bool RemoteDesktopService::Impl::unlockAllowed(const RemoteDesktopClient& client) const {
    return rights(client).unlock;
}

bool RemoteDesktopService::Impl::clipboardAllowed(const RemoteDesktopClient& client) const {
    return rights(client).clipboard;
}

}  // namespace tovrelin::remote_host
