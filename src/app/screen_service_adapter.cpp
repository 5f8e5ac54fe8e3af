#include "app/screen_service_adapter.h"

#include <cstdlib>

#include "app/stand_in_services.h"
#include "platform/audio/pulse_audio_capture.h"
#include "platform/desktop/desktop_backend.h"
#include "platform/desktop/desktop_error.h"
#include "platform/desktop/mutter_desktop.h"
#include "platform/desktop/portal_desktop.h"
#include "platform/desktop/x11_desktop.h"
#include "screen_indicator/screen_sharing_indicator.h"

namespace tovrelin::app {

// The subscriptions capture this, so the adapter has to stay at one address; wire() creates it on
// the heap and moves only the pointer.
ScreenServiceAdapter::ScreenServiceAdapter(MainLoop& loop, remote_host::RemoteDesktopServiceOptions options)
    : service_(std::make_unique<remote_host::RemoteDesktopService>(loop, std::move(options))), notice_(loop) {
    auto& s = *service_;
    // These five fields are the ones snapshot() reads. A field added there needs a subscription
    // here as well, or observers would not hear of its changes.
    fields_.push_back(s.viewAllowed.subscribe([this](bool) { notice_.changed(); }));
    fields_.push_back(s.connected.subscribe([this](bool) { notice_.changed(); }));
    fields_.push_back(s.message.subscribe([this](const auto&) { notice_.changed(); }));
    fields_.push_back(s.controlAllowed.subscribe([this](bool) { notice_.changed(); }));
    fields_.push_back(s.clipboardAllowed.subscribe([this](bool) { notice_.changed(); }));
}

ScreenServiceAdapter::~ScreenServiceAdapter() {
    // The subscriptions go before the service, so that a field changing while the service shuts
    // down no longer calls into this half-destroyed adapter.
    fields_.clear();
    service_.reset();
}

ScreenSnapshot ScreenServiceAdapter::snapshot() const {
    ScreenSnapshot snapshot;
    snapshot.viewAllowed = service_->viewAllowed.get();
    snapshot.connected = service_->connected.get();
    snapshot.message = service_->message.get();
    snapshot.controlAllowed = service_->controlAllowed.get();
    snapshot.clipboardAllowed = service_->clipboardAllowed.get();
    return snapshot;
}

Subscription ScreenServiceAdapter::observe(std::function<void()> changed) {
    return notice_.observe(std::move(changed));
}

void ScreenServiceAdapter::useDirectScreenSecurity() { service_->useDirectScreenSecurity(); }
void ScreenServiceAdapter::configureHomeAvailable(std::function<bool()> homeAvailable) {
    service_->configure(std::move(homeAvailable));
}
void ScreenServiceAdapter::setTokenConsumed(std::function<void()> hook) { service_->setTokenConsumed(std::move(hook)); }
void ScreenServiceAdapter::invalidateDeviceAccess() { service_->invalidateDeviceAccess(); }
std::optional<std::string> ScreenServiceAdapter::deviceEndpoint(const Uuid& device, bool control) {
    return service_->deviceEndpoint(device, control);
}
// No endpoint gives nullopt, which callers can tell apart from a port number.
std::optional<std::uint16_t> ScreenServiceAdapter::connectionPort() const {
    const auto endpoint = service_->connectionEndpoint();
    if (!endpoint) return std::nullopt;
    return static_cast<std::uint16_t>(endpoint->port());
}
void ScreenServiceAdapter::resumeIfAllowed() { service_->resumeIfAllowed(); }
void ScreenServiceAdapter::enable() { service_->enable(); }
void ScreenServiceAdapter::stop() { service_->stop(); }
void ScreenServiceAdapter::shutdown() { service_->shutdown(); }
void ScreenServiceAdapter::setControl(bool on) { service_->setControl(on); }
void ScreenServiceAdapter::setClipboard(bool on) { service_->setClipboard(on); }

namespace {

ScreenWiring standIn(std::string reason) {
    ScreenWiring wiring;
    wiring.screen = std::make_unique<StandInScreenService>(reason);
    wiring.standInReason = std::move(reason);
    return wiring;
}

ScreenWiring wire(MainLoop& loop, desktop::DesktopPlatform platform) {
    ScreenWiring wiring;
    remote_host::RemoteDesktopServiceOptions options;
    options.desktop = std::move(platform);
    // The session's sound server; a desktop without one still shares its picture.
    options.audio = std::make_shared<audio::PulseAudioCapture>();
    // Copied out before options is moved into the adapter, because options.desktop must not be
    // relied on afterwards.
    auto lock = options.desktop.lock;
    auto adapter = std::make_unique<ScreenServiceAdapter>(loop, std::move(options));
    // The local user sees while a device watches or controls the screen, and can stop it.
    adapter->service().setActivityIndicatorFactory(screen_indicator::ScreenSharingIndicator::factory());
    // Comes after the indicator factory is set, since adapter is null once it has been moved from.
    wiring.screen = std::move(adapter);
    // The hook keeps its own copy of lock and does not go through the adapter.
    wiring.screenUnlocked = [lock](std::function<void()> unlocked) { return lock->onUnlocked(std::move(unlocked)); };
    return wiring;
}

}  // namespace

ScreenWiring makeScreenService(MainLoop& loop) {
    const auto environment = desktop::DesktopSessionEnvironment::current();
    const auto choice = desktop::chooseDesktopBackend(environment, desktop::DesktopBackendProbes::session());
    switch (choice.kind) {
        case desktop::DesktopBackendKind::none: return standIn(choice.reason);
        case desktop::DesktopBackendKind::mutter:
            try {
                return wire(loop, desktop::makeMutterDesktopPlatform(loop, environment));
            } catch (const std::exception& e) {
                return standIn(std::string("GNOME's remote-desktop service cannot be used: ") + e.what());
            }
        case desktop::DesktopBackendKind::portal:
            try {
                return wire(loop, desktop::makePortalDesktopPlatform(loop, UserDefaults::standard(), choice.portal,
                                                                     environment));
            } catch (const std::exception& e) {
                return standIn(std::string("the desktop portal's screen cast cannot be used: ") + e.what());
            }
        // Leaves the switch for the X11 code below, which is reached by this kind alone.
        case desktop::DesktopBackendKind::x11: break;
    }
    // The optional is read directly, so the chooser must answer x11 only for a session that names
    // a display. The copy is also used in the failure text.
    const std::string display = *environment.x11Display;
    try {
        return wire(loop, desktop::makeX11DesktopPlatform(loop, display));
    } catch (const std::exception& e) {
        return standIn("the X display " + display + " cannot be used: " + e.what());
    }
}

}  // namespace tovrelin::app
