#pragma once
// The GUI side of the shell, all on the Qt thread: the tray item, its panel and the windows it
// opens, wired to the delegate through one `ShellModel`.

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/menu_panel.h"
#include "app/onboarding_window.h"
#include "app/panel_content.h"
#include "app/settings_types.h"
#include "app/shell_model.h"
#include "app/shell_rules.h"
#include "app/tovrelin_delegate.h"
#include "app/window_activation.h"

namespace tovrelin::app {

class TrayHostWatch;

class QtShell : public QObject, public ShellUi {
    Q_OBJECT
public:
    // `autostart`: started by the desktop at login, where the tray often comes up a moment after
    // the application.
    QtShell(TovrelinDelegate& delegate, ShellModel::Poster post, std::function<void()> quit, bool autostart = false);
    // How long an application started at login waits for a tray before its panel becomes a window.
    static constexpr int kTrayWaitMilliseconds = 10000;
    ~QtShell() override;

    // ShellUi, called from the loop's thread.
    void buildPanel() override;
    void setStatusIcon(StatusIcon icon) override;
    void showOnboarding(bool addingDevice) override;
    void stopPanel() override;
    void hostChanged(const HostSnapshot& snapshot) override;
    void screenChanged(const ScreenSnapshot& snapshot) override;
    void noticeChanged(const NoticeState& notice) override;
    void updatesChanged(const UpdateState& state) override;
    void taskNotificationsChanged(const task_delivery::MacCloudTaskSettingsSection& section) override;

    ShellModel& model() { return model_; }
    MenuPanel* panel() { return panel_; }
    QSystemTrayIcon* tray() { return tray_; }
    OnboardingWindow* onboardingWindow() { return onboarding_; }
    void togglePanel();
    // The panel under the tray icon, unless it is open already.
    void openPanel();
    // The start has shown what it shows (a window, or only the tray icon, which on a status-notifier
    // host is no window of ours): the launcher's busy feedback for the launch ends (its startup id
    // and its activation token; `withWindow`: a window of the start shows).
    void endStartupFeedback(const QString& startupId, const QString& activationToken, bool withWindow);
    // Another launch asked this one to show itself: the windows that are open come forward, or
    // the panel opens when none is. `startupId` is the launcher's startup notification id.
    void reopen(const QString& startupId = {});

signals:
    void trayShown(bool inTray);  // false: no tray host, the panel shows in a window
    void trayAwaited();           // no tray yet at login: one is waited for before trayShown


private:
    void onGui(std::function<void()> work);
    void openOnboarding(bool addingDevice);
    std::vector<QWidget*> openWindows() const;
    // `activate`: false for a window that comes up on its own, which takes no focus.
    void showPanelWindow(bool activate = true);
    // Without a tray: at login, a while for one to come up; otherwise the panel window at once.
    void withoutTray();
    void trayWaitEnded(bool inTray, bool activate = true);
    void trayChanged();
    std::unique_ptr<TrayHostWatch> trayWatch_;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool autostart_ = false;
    QTimer* trayWait_ = nullptr;  // running while a tray is waited for
    bool reopenPending_ = false;  // asked before the panel existed
    QString pendingStartupId_;
    bool panelAfterOnboarding_ = false;  // the panel window waits for the first-run window to close
public:
    void openSettings(DirectSettingsTab tab);
    void openTasks();
    QWidget* settingsWindow() const { return settingsWindow_; }
    QWidget* tasksWindow() const { return tasksWindow_; }
    DirectSettingsNavigation& navigation() { return navigation_; }

private:
    ShellModel model_;
    std::function<void()> quit_;
    QSystemTrayIcon* tray_ = nullptr;
    QMenu* trayMenu_ = nullptr;  // the tray icon's; a top-level menu, so owned here
    MenuPanel* panel_ = nullptr;
    PanelContent* content_ = nullptr;
    QPointer<OnboardingWindow> onboarding_;
    QPointer<QWidget> settingsWindow_;
    QPointer<QWidget> tasksWindow_;
    DirectSettingsNavigation navigation_;
    std::optional<task_delivery::MacCloudTaskSettingsSection> taskNotifications_;
    std::optional<StatusIcon> shownIcon_;  // the tray redraws on every setIcon
    std::unique_ptr<WindowActivation> activation_;
};

}  // namespace tovrelin::app
