#pragma once
// The GUI side of the shell: the tray item, its panel and the first-run window, all on the Qt
// thread. `ShellModel` mirrors what the delegate publishes (delivered through queued calls) and
// posts the views' actions to the main loop; views render the model only.

#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/settings_types.h"
#include "app/shell_rules.h"
#include "app/tovrelin_delegate.h"
#include "app/window_activation.h"

class QMessageBox;
class QVBoxLayout;

namespace tovrelin::app {

// The text for the current UI language.
QString T(const char* korean);

// Widens an alert so a window manager's title bar, with its icon and buttons, shows the whole
// title: Qt sizes a message box to its text, leaving the title bar 50 px more than the title.
void keepTitleWhole(QMessageBox* alert);

class ShellModel : public QObject {
    Q_OBJECT
public:
    using Action = std::function<std::optional<std::string>(TovrelinDelegate&)>;
    using Poster = std::function<void(std::function<void()>)>;  // runs work on the main loop

    ShellModel(TovrelinDelegate* delegate, Poster post, QObject* parent = nullptr);

    HostSnapshot host;
    ScreenSnapshot screen;
    ShellUi::NoticeState notice;
    ShellUi::UpdateState updates;

    // Runs `action` on the loop; `done` gets its error text back on the GUI thread.
    void perform(Action action, std::function<void(std::optional<std::string>)> done = nullptr);
    void run(std::function<void(TovrelinDelegate&)> action);

    void setHost(HostSnapshot snapshot);
    void setScreen(ScreenSnapshot snapshot);
    void setNotice(ShellUi::NoticeState notice);
    void setUpdates(ShellUi::UpdateState updates);

    // Calls `redraw` after each change while `view` lives. While a picker inside `view` is open,
    // the redraw waits until it closes: rebuilding would close it under the user's pointer.
    void followChanges(QWidget* view, std::function<void()> redraw);

signals:
    void changed();

private:
    TovrelinDelegate* delegate_;
    Poster post_;
};

// An on/off switch controlled by its caller: flipping it only asks; it shows `isOn` until the
// caller's state changes.
class MacSwitch : public QWidget {
    Q_OBJECT
public:
    MacSwitch(const QString& title, bool isOn, std::function<void(bool)> action, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {40, 22}; }
    bool isOn() const { return on_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;

private:
    bool on_;
    std::function<void(bool)> action_;
};

enum class ButtonRole { none, cancel, destructive };
QWidget* makeMacButton(const QString& title, bool primary, bool destructive, ButtonRole role,
                       std::function<void()> action, QWidget* parent = nullptr);

// The borderless panel under the tray icon.
class MenuPanel : public QWidget {
    Q_OBJECT
public:
    explicit MenuPanel(QWidget* content);
    void toggle(const Rect& button);
    // Unless a confirmation shows. `lostFocus`: hidden because something else was clicked, which
    // may be the tray icon itself, whose click must then not reopen it.
    void hidePanel(bool lostFocus = false);
    bool confirming() const { return confirming_; }
    void confirm(const QString& title, const QString& message, const QString& allowTitle, const QString& cancelTitle,
                 std::function<void()> allow);
    void contentResized();
    void stop();
    // With no tray to hang under, the panel is an ordinary window; the next toggle (a click on a
    // tray icon that has since docked) turns it back into the panel.
    void showAsWindow();
    bool windowed() const { return windowed_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent*) override;

private:
    QWidget* content_;
    void setWindowed(bool windowed);
    bool confirming_ = false;
    bool windowed_ = false;
    bool activeSinceShown_ = false;
    bool hiding_ = false;  // hide() itself gives up the focus; that is no click elsewhere  // a focus loss counts only after the panel had focus
    qint64 hiddenAt_ = 0;
};

class PanelContent : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void(DirectSettingsTab)> openSettings;
        std::function<void()> openTasks;
        std::function<void()> addDevice;
        std::function<void(std::function<void()>)> confirmExternalAccess;
        std::function<void()> quit;
    };
    PanelContent(ShellModel& model, Actions actions);
    void rebuild();

private:
    ShellModel& model_;
    Actions actions_;
    QVBoxLayout* layout_;
    std::optional<std::string> error_;
};

class OnboardingWindow : public QWidget {
    Q_OBJECT
public:
    OnboardingWindow(ShellModel& model, bool addingDevice, std::function<void()> finish);
    void rebuild();

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void start();
    std::function<void()> defaultAction_;  // what Return does on the current step
    QWidget* registrationView();
    QWidget* qrView(const std::string& text);

    ShellModel& model_;
    bool addingDevice_;
    std::function<void()> finish_;
    bool started_ = false;
    bool starting_ = false;
    std::optional<std::string> error_;
    std::optional<std::string> registrationError_;
    pairing::DirectDeviceAccess access_ = pairing::DirectDeviceAccess::screenControl;
    std::optional<Uuid> accessFor_;
    bool accessSeeded_ = false;
    std::string qrText_;
    QImage qrImage_;
    QVBoxLayout* layout_;
    QTimer countdown_;
    QPointer<QLabel> countdownLabel_;
    double expiresAt_ = 0;
};

class QtShell : public QObject, public ShellUi {
    Q_OBJECT
public:
    QtShell(TovrelinDelegate& delegate, ShellModel::Poster post, std::function<void()> quit);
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
    // Another launch asked this one to show itself: the windows that are open come forward, or
    // the panel opens when none is. `startupId` is the launcher's startup notification id.
    void reopen(const QString& startupId = {});

signals:
    void trayShown(bool inTray);  // false: no tray host, the panel shows in a window

private:
    void onGui(std::function<void()> work);
    void openOnboarding(bool addingDevice);
    std::vector<QWidget*> openWindows() const;
    void showPanelWindow();
    bool eventFilter(QObject* watched, QEvent* event) override;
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
