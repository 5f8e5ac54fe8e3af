#pragma once
// The application delegate: starts and stops every service in a fixed order, connects the host
// service and the screen service through hooks, and carries out what the views ask for. It lives
// on the main loop's thread; the windows live on the GUI thread behind `ShellUi`, which hears
// about state changes and is asked to open windows.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/mobile_app_notice.h"
#include "app/services.h"
#include "app/shell_rules.h"
#include "base/defaults.h"
#include "base/main_loop.h"
#include "platform/autostart/autostart.h"
#include "platform/notify/user_notifications.h"
#include "updates/mac_app_updater.h"

namespace tovrelin::app {

// The GUI side as the delegate sees it. Calls come from the loop's thread; an implementation
// hands them to its own thread.
class ShellUi {
public:
    virtual ~ShellUi() = default;
    virtual void buildPanel() = 0;
    virtual void setStatusIcon(StatusIcon icon) = 0;
    virtual void showOnboarding(bool addingDevice) = 0;
    virtual void stopPanel() = 0;
    virtual void hostChanged(const HostSnapshot& snapshot) = 0;
    virtual void screenChanged(const ScreenSnapshot& snapshot) = 0;
    struct NoticeState {
        std::optional<std::string> version;
        bool pairingLinkQR = false;
        bool operator==(const NoticeState&) const = default;
    };
    virtual void noticeChanged(const NoticeState& notice) = 0;
    struct UpdateState {
        bool unavailable = true;
        bool canCheck = false;
        bool automaticChecks = false;
        std::optional<double> lastCheck;
        bool operator==(const UpdateState&) const = default;
    };
    virtual void updatesChanged(const UpdateState& state) = 0;
    // The task-notification section, whenever the deliverer's status or count changes.
    virtual void taskNotificationsChanged(const task_delivery::MacCloudTaskSettingsSection&) {}
};

struct Services {
    std::unique_ptr<HostService> host;
    std::unique_ptr<ScreenService> screen;
    std::unique_ptr<EndpointPublisher> endpointUpdates;
    std::unique_ptr<BackgroundLoop> punchRequests;
    std::unique_ptr<BackgroundLoop> taskNotifications;
    std::unique_ptr<CloudAccount> cloudAccount;    // none where the records need no sign-in
    std::unique_ptr<CloudStoreStatus> cloudStore;  // none where the store is not opened late
    // Ends the record database's calls still on their way (and every later one), at quit.
    std::function<void()> cancelCloudCalls;
    std::unique_ptr<updates::MacAppUpdater> updater;
    std::unique_ptr<MobileAppNotice> notice;
    std::unique_ptr<notify::UserNotificationCenter> notifications;
    std::unique_ptr<autostart::LoginItemService> loginItem;
    std::function<pairing::DirectPairingLAN()> currentLAN;
    // Subscribes to "the screen was unlocked"; none where the desktop does not say.
    std::function<Subscription(std::function<void()>)> screenUnlocked;
    bool runningFromAppBundle = false;
    Json info = Json::object();
};

class TovrelinDelegate {
public:
    TovrelinDelegate(MainLoop& loop, UserDefaults& defaults, Services services);
    ~TovrelinDelegate();

    void applicationDidFinishLaunching(ShellUi& ui);
    void applicationWillTerminate();

    // What the views ask for. Each returns the error text to show, or nothing on success.
    std::optional<std::string> setSharing(bool on);
    void setScreenAccess(bool on);
    std::optional<std::string> setRemoteAccess(bool on);  // "on" only after the user confirmed
    std::optional<std::string> retryRemoteAccess();
    std::optional<std::string> startOnboarding();  // the first-run start button
    std::optional<std::string> beginPairing();     // the new-QR button
    std::optional<std::string> approve(const Uuid& requestID, pairing::DirectDeviceAccess access);
    void cancelPairing();     // decline, closing the first-run window
    void finishOnboarding();  // the first-run finish action
    void dismissNotice();
    bool setLoginItem(bool on);  // returns the real state afterwards
    bool loginItemEnabled() const;
    void setAutomaticUpdateChecks(bool on);
    void checkForUpdates();
    bool pairingLinkQR() const;
    // The cloud sign-in's actions; each only starts its work.
    void signInToCloud();
    void cancelCloudSignIn();
    void signOutOfCloud();

    HostService& host() { return *services_.host; }
    ScreenService& screen() { return *services_.screen; }
    Services& services() { return services_; }

private:
    // Sharing switched on by the user came up: the wish is stored, and the login item decided once.
    void sharingStarted();
    void updateStatusIcon();
    HostSnapshot hostSnapshot() const;
    void handWebPreviewPorts();
    void publishNotice();
    void publishUpdates();
    void publishTaskNotifications();

    MainLoop& loop_;
    UserDefaults& defaults_;
    Services services_;
    ShellUi* ui_ = nullptr;
    bool panelBuilt_ = false;

    Subscription menuState_;
    Subscription menuScreenState_;
    Subscription screenRestore_;
    Subscription screenUnlock_;
    Subscription hostMirror_;
    Subscription screenMirror_;
    Subscription warningMirror_;
    Subscription cloudAccountMirror_;
    Subscription cloudStoreMirror_;
    Subscription noticeVersion_;
    Subscription noticeStore_;
    std::vector<Subscription> updateMirror_;
    Subscription taskNotificationMirror_;
    UserDefaults::Subscription webPreviewObserver_;
    bool lastSharing_ = false;
    // Launching has reached its end / the registry has been opened (or failed to): the saved wishes
    // and the first-run window wait for both.
    bool launched_ = false;
    bool registryOpened_ = false;
    void mirrorHost();
    void afterRegistryOpened();
    void mirrorScreen();
    std::optional<HostSnapshot> mirroredHost_;  // what the GUI last got
    std::optional<ScreenSnapshot> mirroredScreen_;
    std::optional<StatusIcon> shownIcon_;
    std::shared_ptr<bool> alive_;
};

}  // namespace tovrelin::app
