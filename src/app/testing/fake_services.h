#pragma once
// Fake services for the shell's tests: each records what it was asked in one shared log.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/services.h"
#include "app/tovrelin_delegate.h"
#include "base/errors.h"
#include "pairing/transport/pairing_error.h"
#include "platform/autostart/testing/fake_login_item.h"
#include "platform/notify/testing/fake_user_notification_center.h"

namespace tovrelin::app::testing {

using Log = std::vector<std::string>;

// Unlike the other services here, the host's state is a plain field and the notification is
// separate. A test that edits state directly must call publish() afterwards for observers to hear
// of it.
class FakeHost : public HostService {
public:
    explicit FakeHost(Log& log) : log_(log) {}
    HostSnapshot snapshot() const override { return state; }
    Subscription observe(std::function<void()> changed) override {
        return revision_.subscribe([changed = std::move(changed)](int) { changed(); });
    }
    // The number carries no meaning: observe() drops it, and observers read the new state through
    // snapshot(). Adding one gives each publish a value different from the last.
    void publish() { revision_ = revision_.get() + 1; }

    void prepare() override {
        log_.push_back("host.prepare");
        // Thrown after the log entry, so a failed attempt still shows as "host.prepare", and
        // state.state is left as it was.
        if (prepareFails) throw Error("registry unreadable");
        // Fills in registry only when nothing is there yet, so a state set by the test, or changed
        // since an earlier prepare, survives a repeated call. Nothing is published here.
        if (!state.state) state.state = registry;
    }
    // With holdOpen the registry opens when the test calls heldOpen.
    void prepareAsync(std::function<void()> opened) override {
        if (!holdOpen) return HostService::prepareAsync(std::move(opened));
        // This path neither logs nor touches state; heldOpen is just the caller's callback. A
        // second held call replaces the first callback.
        heldOpen = std::move(opened);
    }
    void start(const pairing::DirectPairingLAN& lan) override {
        log_.push_back("host.start " + lan.address);
        // Set before publish(), so an observer that takes a snapshot during the notification
        // already sees sharing as on.
        state.sharing = true;
        publish();
    }
    // With holdStart the start ends when the test calls heldStart (sharing is then the test's to set).
    void startAsync(const pairing::DirectPairingLAN& lan, std::function<void(std::exception_ptr)> done) override {
        if (!holdStart) return HostService::startAsync(lan, std::move(done));
        // Logged as "host.startAsync", not "host.start", so the log tells a held start from a
        // completed one. The test picks the outcome by the exception_ptr it passes to heldStart.
        log_.push_back("host.startAsync " + lan.address);
        heldStart = std::move(done);
    }
    void stop() override {
        log_.push_back("host.stop");
        state.sharing = false;
        publish();
    }
    void restore(bool remote) override { log_.push_back(std::string("host.restore ") + (remote ? "remote" : "local")); }
    void setRemoteAccess(bool on, bool automatic) override {
        // For example, on with automatic logs "host.remote on automatic", and off without it logs
        // "host.remote off".
        log_.push_back(std::string("host.remote ") + (on ? "on" : "off") + (automatic ? " automatic" : ""));
        if (remoteFails) throw pairing::transport::PairingError::unavailable();
    }
    bool hasKnownRouterNetworks() const override { return knownNetworks; }
    void setWebPreviewPorts(const std::vector<std::uint16_t>& ports) override {
        // Only the number of ports is logged: ports 3000 and 8080 give "host.webPreview 2".
        log_.push_back("host.webPreview " + std::to_string(ports.size()));
    }
    void refreshScreenTokens() override { log_.push_back("host.refreshScreenTokens"); }
    void beginPairing() override {
        log_.push_back("host.beginPairing");
        // Pairing needs sharing to be on, through start() or a state set by the test. The refused
        // request is still in the log.
        if (!state.sharing) throw pairing::transport::PairingError::unavailable();
    }
    void approve(const Uuid&, pairing::DirectDeviceAccess access) override {
        log_.push_back("host.approve " + std::string(access.text()));
    }
    void cancelPairing() override { log_.push_back("host.cancelPairing"); }
    void setAccess(pairing::DirectDeviceAccess access, const Uuid&) override {
        log_.push_back("host.setAccess " + std::string(access.text()));
        // The one flag deviceChangeFails makes setAccess, setRemoteShell and revoke all fail, each
        // after logging; approve is not affected.
        if (deviceChangeFails) throw pairing::transport::PairingError::invalid();
    }
    void setRemoteShell(bool on, const Uuid&) override {
        log_.push_back(std::string("host.setRemoteShell ") + (on ? "on" : "off"));
        if (deviceChangeFails) throw pairing::transport::PairingError::invalid();
    }
    void revoke(const Uuid&) override {
        log_.push_back("host.revoke");
        if (deviceChangeFails) throw pairing::transport::PairingError::invalid();
    }
    // The hook setters log under "hook." instead of "host.", which keeps the wiring apart from the
    // requests in the log. Setting a hook again replaces the earlier one.
    void setInvalidateScreenAccess(std::function<void()> hook) override {
        log_.push_back("hook.invalidateScreenAccess");
        hooks.invalidateScreenAccess = std::move(hook);
    }
    void setScreenEndpointProvider(decltype(Hooks::screenEndpointProvider) hook) override {
        log_.push_back("hook.screenEndpointProvider");
        hooks.screenEndpointProvider = std::move(hook);
    }
    void setExternalAccessNotice(decltype(Hooks::externalAccessNotice) hook) override {
        log_.push_back("hook.externalAccessNotice");
        hooks.externalAccessNotice = std::move(hook);
    }
    void setScreenPortProvider(decltype(Hooks::screenPortProvider) hook) override {
        log_.push_back("hook.screenPortProvider");
        hooks.screenPortProvider = std::move(hook);
    }
    void setCurrentLAN(decltype(Hooks::currentLAN) hook) override {
        log_.push_back("hook.currentLAN");
        hooks.currentLAN = std::move(hook);
    }

    HostSnapshot state;
    // What prepare() copies into state.state; changing it after that copy has no effect on the
    // snapshot.
    host_store::DirectHostState registry;
    bool prepareFails = false;
    bool holdOpen = false;
    bool holdStart = false;
    std::function<void(std::exception_ptr)> heldStart;
    std::function<void()> heldOpen;
    bool remoteFails = false;
    bool knownNetworks = false;
    bool deviceChangeFails = false;
    Hooks hooks;

private:
    // A reference, so the test's Log must outlive the fake.
    Log& log_;
    Published<int> revision_{0};
};

// The requests here are only logged: enable() or setControl(true) leaves the snapshot unchanged. A
// test plays the service's answer by assigning state, which is itself what observers subscribe to.
class FakeScreen : public ScreenService {
public:
    explicit FakeScreen(Log& log) : log_(log) {}
    ScreenSnapshot snapshot() const override { return state.get(); }
    Subscription observe(std::function<void()> changed) override {
        return state.subscribe([changed = std::move(changed)](const ScreenSnapshot&) { changed(); });
    }
    void useDirectScreenSecurity() override { log_.push_back("screen.useDirectScreenSecurity"); }
    void configureHomeAvailable(std::function<bool()> predicate) override {
        log_.push_back("screen.configureHomeAvailable");
        homeAvailable = std::move(predicate);
    }
    void setTokenConsumed(std::function<void()> hook) override {
        log_.push_back("screen.tokenConsumed");
        tokenConsumed = std::move(hook);
    }
    void invalidateDeviceAccess() override { log_.push_back("screen.invalidateDeviceAccess"); }
    std::optional<std::string> deviceEndpoint(const Uuid&, bool control) override {
        // The answer shows which kind of access was asked for, whatever the device; the call is
        // not logged.
        return std::string(control ? "control" : "view");
    }
    std::optional<std::uint16_t> connectionPort() const override { return 41000; }
    void resumeIfAllowed() override { log_.push_back("screen.resumeIfAllowed"); }
    void enable() override { log_.push_back("screen.enable"); }
    void stop() override { log_.push_back("screen.stop"); }
    void shutdown() override { log_.push_back("screen.shutdown"); }
    void setControl(bool on) override { log_.push_back(std::string("screen.setControl ") + (on ? "on" : "off")); }
    void setClipboard(bool on) override { log_.push_back(std::string("screen.setClipboard ") + (on ? "on" : "off")); }

    Published<ScreenSnapshot> state;
    std::function<bool()> homeAvailable;
    std::function<void()> tokenConsumed;

private:
    Log& log_;
};

class FakeLoop : public EndpointPublisher {
public:
    // The name prefixes each entry, so several loops can share a log: one named "lan" logs
    // "lan.start" and "lan.stop".
    FakeLoop(Log& log, std::string name) : log_(log), name_(std::move(name)) {}
    void start() override { log_.push_back(name_ + ".start"); }
    void stop() override { log_.push_back(name_ + ".stop"); }
    std::optional<std::string> warning() const override { return std::nullopt; }

private:
    Log& log_;
    std::string name_;
};

// signIn() and signOut() do not move the account's state; the test assigns state to play the
// result.
class FakeCloudAccount : public CloudAccount {
public:
    explicit FakeCloudAccount(Log& log) : log_(log) {}
    CloudAccountSnapshot snapshot() const override { return state.get(); }
    Subscription observe(std::function<void()> changed) override {
        return state.subscribe([changed = std::move(changed)](const CloudAccountSnapshot&) { changed(); });
    }
    void signIn() override { log_.push_back("cloud.signIn"); }
    void cancelSignIn() override { log_.push_back("cloud.cancelSignIn"); }
    void signOut() override { log_.push_back("cloud.signOut"); }
    Published<CloudAccountSnapshot> state;

private:
    Log& log_;
};

using autostart::testing::FakeLoginItem;
using notify::testing::FakeNotifications;

// Panel and onboarding calls go to the log, while icon, host and screen deliveries are only
// counted, so frequent updates do not disturb a comparison of the log.
class FakeUi : public ShellUi {
public:
    explicit FakeUi(Log& log) : log_(log) {}
    void buildPanel() override { log_.push_back("ui.buildPanel"); }
    void setStatusIcon(StatusIcon value) override {
        icon = value;
        ++handOvers;
    }
    void showOnboarding(bool adding) override {
        log_.push_back(std::string("ui.showOnboarding ") + (adding ? "adding" : "first"));
    }
    void stopPanel() override { log_.push_back("ui.stopPanel"); }
    void hostChanged(const HostSnapshot& host) override {
        ++handOvers;
        // A copy, so it keeps what was delivered even if the host's state changes later.
        lastHost = host;
    }
    void screenChanged(const ScreenSnapshot&) override { ++handOvers; }
    // Notices and updates are neither logged nor counted in handOvers.
    void noticeChanged(const NoticeState&) override {}
    void updatesChanged(const UpdateState&) override {}
    // Empty until the first icon is set, which tells "never set" from any real icon.
    std::optional<StatusIcon> icon;
    std::optional<HostSnapshot> lastHost;  // what the views were last handed
    int handOvers = 0;                     // host, screen and icon deliveries, each a wake-up of the GUI thread

private:
    Log& log_;
};

}  // namespace tovrelin::app::testing
