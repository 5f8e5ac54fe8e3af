/*
 * Connects a host service, a screen service and several optional services at launch, passes their
 * changes on to the GUI, and stops them at quit. Callbacks from the services lead to small mirror
 * and publish methods, which read the current values afresh and hand them to the ShellUi kept at
 * launch. Work that needs the registry waits for two flags, one for the finished launch and one
 * for the opened registry, and whichever comes second runs it. Requests from the views go the
 * other way, to a service, and several of them answer with an error text.
 */
#include "app/tovrelin_delegate.h"

#include "app/host_actions.h"
#include "base/log.h"

namespace tovrelin::app {

namespace {

// Runs the action at once and returns the text of a std::exception it throws, or nothing when it
// returns normally. Only what is thrown during the call is caught: a callback the action leaves
// behind for later is outside this try.
template <class F>
std::optional<std::string> describeFailure(F&& action) {
    try {
        action();
        return std::nullopt;
    } catch (const std::exception& e) {
        // The window shows a sentence for the kind; the log keeps the kind itself.
        Logger("dev.tovrelin.app", "lifecycle").error(std::string("action failed: ") + e.what());
        return std::string(e.what());
    }
}

}  // namespace

// alive_ is the token behind the callbacks below: each holds a weak_ptr to it and does nothing
// once lock() comes back empty. The bool's value is not read; only its lifetime counts.
TovrelinDelegate::TovrelinDelegate(MainLoop& loop, UserDefaults& defaults, Services services)
    : loop_(loop), defaults_(defaults), services_(std::move(services)), alive_(std::make_shared<bool>(true)) {}

// Members go in reverse order of declaration, so alive_, declared last, expires first. A callback
// fired while the subscriptions or services are being destroyed then finds the token gone and
// leaves the members alone. Keep alive_ last in the class.
TovrelinDelegate::~TovrelinDelegate() = default;

void TovrelinDelegate::applicationDidFinishLaunching(ShellUi& ui) {
    ui_ = &ui;
    auto& host = *services_.host;
    auto& screen = *services_.screen;
    std::weak_ptr<bool> alive = alive_;

    // 1. Open the registry off the loop; a failure leaves the state empty and the first run decides.
    //    What needs it (10 and 22) runs once it is open and launching is done.
    host.prepareAsync([this, alive] {
        // If this callback comes before launching is done, it only leaves the flag, and the last
        // line of this method does the work. If it comes later, launched_ is already set and the
        // work runs from here.
        if (!alive.lock()) return;
        registryOpened_ = true;
        if (launched_) afterRegistryOpened();
    });
    // 2.
    if (services_.updater) services_.updater->start(services_.runningFromAppBundle, services_.info);
    // 3-5. The screen service hands out one-use tokens and asks the host whether sharing is on.
    screen.useDirectScreenSecurity();
    // Sharing is read from the host each time the screen service asks, so nothing has to be kept
    // in step. With the delegate gone the answer is false.
    screen.configureHomeAvailable([this, alive] { return alive.lock() && services_.host->snapshot().sharing; });
    screen.setTokenConsumed([this, alive] {
        if (alive.lock()) services_.host->refreshScreenTokens();
    });
    // 6-9. The host's hooks.
    host.setInvalidateScreenAccess([this, alive] {
        if (alive.lock()) services_.screen->invalidateDeviceAccess();
    });
    host.setScreenEndpointProvider([this, alive](const Uuid& device, bool control) -> std::optional<std::string> {
        if (!alive.lock()) return std::nullopt;
        return services_.screen->deviceEndpoint(device, control);
    });
    host.setExternalAccessNotice([this, alive](const ExternalLogin& login) {
        std::string name = "Tovrelin";
        // The name is looked up in the host's state at the moment of the login, so a device
        // registered after launch is found too.
        if (alive.lock())
            name = DirectExternalAccessNotifications::deviceName(services_.host->snapshot().state, login.deviceID);
        if (alive.lock() && services_.notifications) {
            services_.notifications->add(DirectExternalAccessNotifications::request(login, name));
        }
    });
    // The function is passed without being moved from, because setSharing and startOnboarding use
    // services_.currentLAN again later.
    host.setCurrentLAN(services_.currentLAN);
    // 11.
    if (services_.notice && !services_.notice->started()) services_.notice->start(loop_);
    // 12.
    host.setScreenPortProvider([this, alive]() -> std::optional<std::uint16_t> {
        if (!alive.lock()) return std::nullopt;
        return services_.screen->connectionPort();
    });
    // 13. Sharing on (now, on the next turn, and whenever it turns on) resumes the screen service.
    lastSharing_ = false;
    // Only the step from off to on resumes the screen. If the host publishes off, on, on, off, on,
    // the resume runs twice. lastSharing_ is written on every pass, also for off, or the next
    // switch-on would go unnoticed.
    screenRestore_ = host.observe([this, alive] {
        if (!alive.lock()) return;
        const bool sharing = services_.host->snapshot().sharing;
        if (sharing && !lastSharing_) services_.screen->resumeIfAllowed();
        lastSharing_ = sharing;
    });
    // Sharing that is already on may bring no publication, so the first turn of the loop reads it
    // directly. Storing the value keeps a later publication of the same state from counting as a
    // switch-on.
    loop_.post([this, alive] {
        if (!alive.lock()) return;
        lastSharing_ = services_.host->snapshot().sharing;
        if (lastSharing_) services_.screen->resumeIfAllowed();
    });
    // 14.
    if (services_.screenUnlocked) {
        screenUnlock_ = services_.screenUnlocked([this, alive] {
            if (alive.lock()) services_.screen->resumeIfAllowed();
        });
    }
    // 15-16. Web-preview ports now and on every change of the settings.
    handWebPreviewPorts();
    // The changed key is ignored, so any settings write hands the ports over again. Posting keeps
    // the host call out of the write itself, and since the delegate may be gone when the turn
    // comes, the token is checked inside the posted call.
    webPreviewObserver_ = defaults_.observe([this, alive](const std::string&) {
        loop_.post([this, alive] {
            if (alive.lock()) handWebPreviewPorts();
        });
    });
    // 17-19.
    if (services_.taskNotifications) services_.taskNotifications->start();
    if (services_.endpointUpdates) services_.endpointUpdates->start();
    if (services_.punchRequests) services_.punchRequests->start();

    // The views mirror the services from here on.
    hostMirror_ = host.observe([this, alive] {
        if (alive.lock()) mirrorHost();
    });
    // The endpoint warning, the cloud account and the waiting store are fields of the same
    // HostSnapshot (see hostSnapshot), so their changes go through mirrorHost like the host's own.
    if (services_.endpointUpdates) {
        warningMirror_ = services_.endpointUpdates->observe([this, alive] {
            if (alive.lock()) mirrorHost();
        });
    }
    if (services_.cloudAccount) {
        cloudAccountMirror_ = services_.cloudAccount->observe([this, alive] {
            if (alive.lock()) mirrorHost();
        });
    }
    if (services_.cloudStore) {
        cloudStoreMirror_ = services_.cloudStore->observe([this, alive] {
            if (alive.lock()) mirrorHost();
        });
    }
    screenMirror_ = screen.observe([this, alive] {
        if (alive.lock()) mirrorScreen();
    });
    if (services_.notice) {
        noticeVersion_ = services_.notice->version.subscribe([this, alive](const auto&) {
            if (alive.lock()) publishNotice();
        });
        noticeStore_ = services_.notice->storeVersion.subscribe([this, alive](const auto&) {
            if (alive.lock()) publishNotice();
        });
    }
    if (services_.updater) {
        auto& updater = *services_.updater;
        updateMirror_.push_back(updater.unavailable.subscribe([this, alive](bool) {
            if (alive.lock()) publishUpdates();
        }));
        updateMirror_.push_back(updater.canCheckForUpdates.subscribe([this, alive](bool) {
            if (alive.lock()) publishUpdates();
        }));
        updateMirror_.push_back(updater.automaticChecks.subscribe([this, alive](bool) {
            if (alive.lock()) publishUpdates();
        }));
        updateMirror_.push_back(updater.lastCheck.subscribe([this, alive](const auto&) {
            if (alive.lock()) publishUpdates();
        }));
    }
    // Not every task-notification loop has settings to show. The cast gives null for one that has
    // none, and also when the service is absent, and then there is nothing to observe.
    if (auto* source = dynamic_cast<TaskNotificationSettingsSource*>(services_.taskNotifications.get())) {
        taskNotificationMirror_ = source->observeSettings([this, alive] {
            if (alive.lock()) publishTaskNotifications();
        });
    }
    // These calls give the views their first values without waiting for a service to change.
    publishTaskNotifications();
    mirrorHost();
    mirrorScreen();
    publishNotice();
    publishUpdates();

    // 20-21. The tray item, its panel, and the icon following sharing and a connected viewer.
    ui.buildPanel();
    // updateStatusIcon returns early while this is false, so it must be set before the first icon
    // is asked for below.
    panelBuilt_ = true;
    menuState_ = host.observe([this, alive] {
        if (alive.lock()) updateStatusIcon();
    });
    menuScreenState_ = screen.observe([this, alive] {
        if (alive.lock()) updateStatusIcon();
    });
    updateStatusIcon();

    // Set last, so that a registry callback arriving during the steps above cannot open the
    // first-run window before the panel and the mirrors exist.
    launched_ = true;
    if (registryOpened_) afterRegistryOpened();
}

// Both callers reach this only after launching has stored ui_, so the pointer is used without a
// check. restore comes first and may write the two wishes; the window then depends on the
// registered devices and on the flag finishOnboarding stores.
void TovrelinDelegate::afterRegistryOpened() {
    // 10. The saved wishes.
    DirectHostActions::restore(*services_.host, defaults_);
    // 22.
    if (shouldShowOnboarding(services_.host->snapshot().state, defaults_.boolean("directMac.onboardingFinished"))) {
        ui_->showOnboarding(false);
    }
}

void TovrelinDelegate::applicationWillTerminate() {
    // The icon and resume subscriptions end before anything is stopped, so changes published
    // during the stops neither touch the panel nor start the screen service again.
    menuState_.cancel();
    menuScreenState_.cancel();
    screenRestore_.cancel();
    screenUnlock_.cancel();
    if (ui_ && panelBuilt_) ui_->stopPanel();
    // Clearing the flag turns updateStatusIcon into a no-op and keeps a second call of this method
    // from stopping the panel twice.
    panelBuilt_ = false;
    if (services_.taskNotifications) services_.taskNotifications->stop();
    if (services_.endpointUpdates) services_.endpointUpdates->stop();
    if (services_.punchRequests) services_.punchRequests->stop();
    // Nobody waits for their answers any more: a call held up by the database (another process's
    // write lock, a slow service) must not hold up the quit, nor a launch that waits for it.
    if (services_.cancelCloudCalls) services_.cancelCloudCalls();
    // Unlike setSharing(false), quitting leaves the stored wishes as they are, so the next launch
    // can restore them.
    services_.host->stop();
    services_.screen->shutdown();
    // The mirrors are cancelled after the stops, so a last state published while stopping can
    // still reach the GUI.
    hostMirror_.cancel();
    screenMirror_.cancel();
    warningMirror_.cancel();
    cloudAccountMirror_.cancel();
    cloudStoreMirror_.cancel();
    taskNotificationMirror_.cancel();
}

// Values published again unchanged (the services' periodic passes) reach the GUI thread not at all:
// each hand-over wakes it.
void TovrelinDelegate::mirrorHost() {
    if (!ui_) return;
    HostSnapshot snapshot = hostSnapshot();
    // The optional is empty before the first hand-over and an empty optional equals no snapshot,
    // so the first one is always sent.
    if (mirroredHost_ == snapshot) return;
    mirroredHost_ = snapshot;
    ui_->hostChanged(snapshot);
}

void TovrelinDelegate::mirrorScreen() {
    if (!ui_) return;
    ScreenSnapshot snapshot = services_.screen->snapshot();
    if (mirroredScreen_ == snapshot) return;
    mirroredScreen_ = snapshot;
    ui_->screenChanged(snapshot);
}

// Starts from the host's own snapshot and overlays what the other services know. An absent service
// leaves its field as the host gave it.
HostSnapshot TovrelinDelegate::hostSnapshot() const {
    HostSnapshot snapshot = services_.host->snapshot();
    if (services_.endpointUpdates) snapshot.endpointWarning = services_.endpointUpdates->warning();
    if (services_.cloudAccount) snapshot.cloudAccount = services_.cloudAccount->snapshot();
    if (services_.cloudStore) snapshot.cloudStoreWaiting = services_.cloudStore->waiting();
    return snapshot;
}

void TovrelinDelegate::signInToCloud() {
    if (services_.cloudAccount) services_.cloudAccount->signIn();
}

void TovrelinDelegate::cancelCloudSignIn() {
    if (services_.cloudAccount) services_.cloudAccount->cancelSignIn();
}

void TovrelinDelegate::signOutOfCloud() {
    if (services_.cloudAccount) services_.cloudAccount->signOut();
}

void TovrelinDelegate::updateStatusIcon() {
    if (!ui_ || !panelBuilt_) return;
    // Both inputs are read together whichever service changed, because a connected viewer takes
    // precedence over the sharing state.
    const StatusIcon icon = statusIcon(services_.host->snapshot().sharing, services_.screen->snapshot().connected);
    if (shownIcon_ == icon) return;
    shownIcon_ = icon;
    ui_->setStatusIcon(icon);
}

void TovrelinDelegate::handWebPreviewPorts() {
    // A failure is dropped here, so it neither breaks off the launch nor escapes from a turn of
    // the loop. The next settings change tries again.
    try {
        services_.host->setWebPreviewPorts(webPreviewPorts(defaults_));
    } catch (const std::exception&) {
    }
}

// Sends the whole state at every notification, without the comparison mirrorHost makes;
// publishUpdates and publishTaskNotifications do the same.
void TovrelinDelegate::publishNotice() {
    if (!ui_ || !services_.notice) return;
    ui_->noticeChanged({services_.notice->version.get(), services_.notice->pairingLinkQR()});
}

void TovrelinDelegate::publishTaskNotifications() {
    auto* source = dynamic_cast<TaskNotificationSettingsSource*>(services_.taskNotifications.get());
    if (ui_ && source) ui_->taskNotificationsChanged(source->settingsSection());
}

void TovrelinDelegate::publishUpdates() {
    if (!ui_ || !services_.updater) return;
    const auto& updater = *services_.updater;
    ui_->updatesChanged({updater.unavailable.get(), updater.canCheckForUpdates.get(), updater.automaticChecks.get(),
                         updater.lastCheck.get()});
}

// Switching off stops both services and clears the outside-access wish too, so a later launch
// restores neither. Switching on returns nothing as soon as the start is handed over. An error
// thrown right away, such as no usable LAN, comes back as text, while a later one arrives in the
// callback.
std::optional<std::string> TovrelinDelegate::setSharing(bool on) {
    if (!on) {
        services_.host->stop();
        services_.screen->stop();
        defaults_.set("direct.sharingWanted", false);
        defaults_.set("direct.remoteWanted", false);
        return std::nullopt;
    }
    std::weak_ptr<bool> alive = alive_;
    return describeFailure([&] {
        // The callback can outlive this call, so it captures this and the token by value. The
        // outer lambda runs before the method returns and may capture by reference.
        DirectHostActions::allowLocal(*services_.host, services_.currentLAN, [this, alive](std::exception_ptr error) {
            // A failure is the host's message, which the panel shows.
            if (alive.lock() && !error) sharingStarted();
        });
    });
}

void TovrelinDelegate::sharingStarted() {
    defaults_.set("direct.sharingWanted", true);
    // The key is also recorded by setLoginItem, so a choice the user has already made is not
    // overridden. Switching on, off and on again registers the item once.
    if (!defaults_.boolean(MacLoginItem::decidedKey) && services_.loginItem) {
        MacLoginItem::set(true, *services_.loginItem, defaults_);
    }
}

void TovrelinDelegate::setScreenAccess(bool on) {
    if (on) {
        services_.screen->enable();
    } else {
        services_.screen->stop();
    }
}

std::optional<std::string> TovrelinDelegate::setRemoteAccess(bool on) {
    return describeFailure([&] {
        // The host goes first: if it throws, the wish keeps its old value. Outside logins are
        // announced as notifications, so switching on also asks for permission to show them.
        services_.host->setRemoteAccess(on, false);
        defaults_.set("direct.remoteWanted", on);
        if (on && services_.notifications) services_.notifications->requestAuthorization();
    });
}

// Switches outside access off and on again without touching the stored wish. If one of the calls
// throws, the rest is skipped.
std::optional<std::string> TovrelinDelegate::retryRemoteAccess() {
    return describeFailure([&] {
        services_.host->setRemoteAccess(false, false);
        services_.host->setRemoteAccess(true, false);
        if (services_.notifications) services_.notifications->requestAuthorization();
    });
}

std::optional<std::string> TovrelinDelegate::startOnboarding() {
    std::weak_ptr<bool> alive = alive_;
    return describeFailure([&] {
        DirectHostActions::allowLocal(*services_.host, services_.currentLAN, [this, alive](std::exception_ptr error) {
            if (!alive.lock() || error) return;  // the failure is the host's message
            sharingStarted();
            // Pairing begins only after sharing is up. This may run after describeFailure has
            // returned, so the callback needs its own try, and a failure goes to the log only.
            try {
                services_.host->beginPairing();
            } catch (const std::exception& failure) {
                Logger("dev.tovrelin.app", "lifecycle").error(std::string("pairing did not begin: ") + failure.what());
            }
        });
    });
}

std::optional<std::string> TovrelinDelegate::beginPairing() {
    return describeFailure([&] { services_.host->beginPairing(); });
}

std::optional<std::string> TovrelinDelegate::approve(const Uuid& requestID, pairing::DirectDeviceAccess access) {
    return describeFailure([&] { services_.host->approve(requestID, access); });
}

void TovrelinDelegate::cancelPairing() { services_.host->cancelPairing(); }

void TovrelinDelegate::finishOnboarding() {
    defaults_.set("directMac.onboardingFinished", true);
    services_.host->cancelPairing();
}

void TovrelinDelegate::dismissNotice() {
    if (services_.notice) services_.notice->dismiss();
}

bool TovrelinDelegate::setLoginItem(bool on) {
    if (!services_.loginItem) return false;
    MacLoginItem::set(on, *services_.loginItem, defaults_);
    // Returns what the service reports, not the requested value, since the system may refuse or
    // delay the item.
    return services_.loginItem->enabled();
}

bool TovrelinDelegate::loginItemEnabled() const { return services_.loginItem && services_.loginItem->enabled(); }

void TovrelinDelegate::setAutomaticUpdateChecks(bool on) {
    if (services_.updater) services_.updater->setAutomaticChecks(on);
}

void TovrelinDelegate::checkForUpdates() {
    if (services_.updater) services_.updater->checkForUpdates();
}

bool TovrelinDelegate::pairingLinkQR() const { return services_.notice && services_.notice->pairingLinkQR(); }

}  // namespace tovrelin::app
