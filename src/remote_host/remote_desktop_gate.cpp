// The screen gate: every answer to what may happen now (the entry check, new device endpoints,
// pictures, input, unlocking, the clipboard), put together here alone from the service's switches,
// the user's home, the lock, the desktop's permissions and each viewer's rights.

#include "remote_host/remote_desktop_service_impl.h"

namespace tovrelin::remote_host {

bool RemoteDesktopService::Impl::serving() const { return *owner.enabled && homeAvailable(); }

bool RemoteDesktopService::Impl::picturesAllowed() const {
    return serving() && !hooks.locked() && hooks.captureAvailable();
}

bool RemoteDesktopService::Impl::serviceAnswers() const {
    return serving() && ((hooks.locked() && usesDirectScreenSecurity) || hooks.captureAvailable());
}

bool RemoteDesktopService::Impl::takesViewers() const { return serviceAnswers() && endpoint.has_value(); }

bool RemoteDesktopService::Impl::issuesDeviceEndpoints() const {
    return serving() && (hooks.locked() ? usesDirectScreenSecurity : hooks.captureAvailable()) && endpoint.has_value();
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
