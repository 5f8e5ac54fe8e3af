#pragma once
// What the application shell needs of the services it wires. The host service and the screen
// service never call each other: the delegate connects them through the hooks below. Every call
// here happens on the main loop's thread, and `observe` callbacks run there too.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/published.h"
#include "base/uuid.h"
#include "pairing/device_access.h"
#include "host_store/host_state.h"
#include "pairing/pairing_lan.h"
#include "pairing/pairing_invitation.h"
#include "pairing/pairing_request.h"
#include "task_delivery/mac_cloud_task_settings.h"

namespace tovrelin::app {

enum class RouterMappingState { off, requesting, mapped, unavailable };

struct MappingSnapshot {
    bool enabled = false;
    RouterMappingState state = RouterMappingState::off;
    bool operator==(const MappingSnapshot&) const = default;
};

// One outside-home login, as the notice needs it.
struct ExternalLogin {
    Uuid sessionID;
    Uuid deviceID;
    std::string sourceAddress;
};

// A device's latest outside-home login, as the devices tab shows it.
struct ExternalAccessRecord {
    double date = 0;  // seconds since 2001-01-01 00:00:00 UTC
    std::string sourceAddress;
    bool operator==(const ExternalAccessRecord&) const = default;
};

// The user's sign-in to the cloud account that holds the records, where the record database
// has one (not the local file).
enum class CloudAccountState { checking, signedOut, signingIn, signedIn };

struct CloudAccountSnapshot {
    CloudAccountState state = CloudAccountState::checking;
    bool signInFailed = false;  // the last sign-in ended without a sign-in, not by the user's cancel
    bool operator==(const CloudAccountSnapshot&) const = default;
};

// Everything the views show of the host service, copied on the loop and handed to the GUI.
struct HostSnapshot {
    bool sharing = false;
    // A start is under way: the switch shows on, with the progress mark, until it ends either way.
    bool starting = false;
    std::optional<host_store::DirectHostState> state;
    std::optional<std::string> message;
    bool rejoining = false;
    bool networkChangeBlocked = false;
    bool routerMappingHeld = false;
    MappingSnapshot mapping;
    bool punchAvailable = false;
    std::optional<pairing::DirectPairingInvitation> invitation;
    std::optional<pairing::DirectPairingRequest> pending;
    bool approved = false;
    std::optional<Uuid> lastPairedDeviceID;
    // Not the host's own: the endpoint publisher's warning, shown with outside access.
    std::optional<std::string> endpointWarning;
    // Not the host's own either: the cloud sign-in, absent where there is none to make.
    std::optional<CloudAccountSnapshot> cloudAccount;
    // Nor this: the record store waits for its file, which another process holds.
    bool cloudStoreWaiting = false;
    std::map<Uuid, ExternalAccessRecord> lastExternalAccess;
    bool operator==(const HostSnapshot&) const = default;
};

class HostService {
public:
    virtual ~HostService() = default;

    virtual HostSnapshot snapshot() const = 0;
    // Called after a change of what `snapshot()` returns.
    [[nodiscard]] virtual Subscription observe(std::function<void()> changed) = 0;

    virtual void prepare() = 0;  // throws
    // Opens the registry without holding up the caller; `opened` runs on the loop afterwards, opened
    // or not. Here: prepare() at once.
    virtual void prepareAsync(std::function<void()> opened) {
        try {
            prepare();
        } catch (const std::exception&) {
        }
        opened();
    }
    virtual void start(const pairing::DirectPairingLAN& lan) = 0;  // throws
    // As start, without holding up the caller: `done` hears the outcome on the loop (a failure is
    // also published as the host's message), unless a stop or another start overtakes it. Here:
    // start() at once.
    virtual void startAsync(const pairing::DirectPairingLAN& lan, std::function<void(std::exception_ptr error)> done) {
        try {
            start(lan);
        } catch (const std::exception&) {
            if (done) done(std::current_exception());
            return;
        }
        if (done) done(nullptr);
    }
    virtual void stop() = 0;
    virtual void restore(bool remote) = 0;
    virtual void setRemoteAccess(bool on, bool automatic) = 0;  // throws
    virtual bool hasKnownRouterNetworks() const = 0;
    virtual void setWebPreviewPorts(const std::vector<std::uint16_t>& ports) = 0;  // throws
    virtual void refreshScreenTokens() = 0;

    virtual void beginPairing() = 0;                                                      // throws
    virtual void approve(const Uuid& requestID, pairing::DirectDeviceAccess access) = 0;  // throws
    virtual void cancelPairing() = 0;

    // The devices tab's changes; each throws what the host refused.
    virtual void setAccess(pairing::DirectDeviceAccess access, const Uuid& device) = 0;
    virtual void setRemoteShell(bool on, const Uuid& device) = 0;
    virtual void revoke(const Uuid& device) = 0;

    // Hooks the delegate installs.
    struct Hooks {
        std::function<void()> invalidateScreenAccess;
        std::function<std::optional<std::string>(const Uuid& device, bool control)> screenEndpointProvider;
        std::function<void(const ExternalLogin&)> externalAccessNotice;
        std::function<std::optional<std::uint16_t>()> screenPortProvider;
        std::function<pairing::DirectPairingLAN()> currentLAN;
    };
    virtual void setInvalidateScreenAccess(std::function<void()> hook) = 0;
    virtual void setScreenEndpointProvider(decltype(Hooks::screenEndpointProvider) hook) = 0;
    virtual void setExternalAccessNotice(decltype(Hooks::externalAccessNotice) hook) = 0;
    virtual void setScreenPortProvider(decltype(Hooks::screenPortProvider) hook) = 0;
    virtual void setCurrentLAN(decltype(Hooks::currentLAN) hook) = 0;
};

struct ScreenSnapshot {
    bool viewAllowed = false;
    bool connected = false;
    std::optional<std::string> message;
    bool controlAllowed = false;
    bool clipboardAllowed = false;
    bool operator==(const ScreenSnapshot&) const = default;
};

class ScreenService {
public:
    virtual ~ScreenService() = default;
    virtual ScreenSnapshot snapshot() const = 0;
    [[nodiscard]] virtual Subscription observe(std::function<void()> changed) = 0;

    virtual void useDirectScreenSecurity() = 0;
    virtual void configureHomeAvailable(std::function<bool()> homeAvailable) = 0;
    virtual void setTokenConsumed(std::function<void()> hook) = 0;
    virtual void invalidateDeviceAccess() = 0;
    virtual std::optional<std::string> deviceEndpoint(const Uuid& device, bool control) = 0;  // throws
    virtual std::optional<std::uint16_t> connectionPort() const = 0;
    virtual void resumeIfAllowed() = 0;
    virtual void enable() = 0;
    virtual void stop() = 0;
    virtual void shutdown() = 0;
    // The service decides; the switches show what it then publishes.
    virtual void setControl(bool on) = 0;
    virtual void setClipboard(bool on) = 0;
};

// The endpoint publisher, the punch-request answerer and the notification deliverer: loops
// that are started at launch and stopped at quit.
class BackgroundLoop {
public:
    virtual ~BackgroundLoop() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
};

// The task-notification deliverer's settings section, for the terminal tasks window.
class TaskNotificationSettingsSource {
public:
    virtual ~TaskNotificationSettingsSource() = default;
    virtual task_delivery::MacCloudTaskSettingsSection settingsSection() = 0;
    // Called after every change of the deliverer's status or count.
    [[nodiscard]] virtual Subscription observeSettings(std::function<void()> changed) = 0;
};

// Signing in to and out of the cloud account. The calls only start the work: they return at once,
// and the snapshot follows what happens.
// The record store being opened in the background while another process holds its file.
class CloudStoreStatus {
public:
    virtual ~CloudStoreStatus() = default;
    virtual bool waiting() const = 0;
    [[nodiscard]] virtual Subscription observe(std::function<void()> changed) = 0;
};

class CloudAccount {
public:
    virtual ~CloudAccount() = default;
    virtual CloudAccountSnapshot snapshot() const = 0;
    [[nodiscard]] virtual Subscription observe(std::function<void()> changed) = 0;
    virtual void signIn() = 0;
    virtual void cancelSignIn() = 0;
    virtual void signOut() = 0;
};

class EndpointPublisher : public BackgroundLoop {
public:
    // The warning the panel shows, when publishing fails.
    virtual std::optional<std::string> warning() const = 0;
    // Called after every change of the warning.
    [[nodiscard]] virtual Subscription observe(std::function<void()>) { return {}; }
};

}  // namespace tovrelin::app
