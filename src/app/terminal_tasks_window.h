#pragma once
// The terminal tasks window (560 x 660): starting a task of the chosen tool in a project folder,
// the running tasks with open and end buttons, the task-notification and web-preview sections, and
// what a phone needs to connect. The tmux installer sheet, the message alert and the removal
// confirmation follow the model's state.

#include <QComboBox>
#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "app/shell_model.h"
#include "app/settings_form.h"
#include "app/terminal_sessions_model.h"
#include "task_delivery/mac_cloud_task_settings.h"

#include <QMessageBox>

namespace tovrelin::app {

// The pop-up of tools; shows the bound tool (the first for an unknown one) and sets it on a choice.
class TerminalToolPicker : public QComboBox {
    Q_OBJECT
public:
    TerminalToolPicker(terminal::TerminalTool selection, std::function<void(terminal::TerminalTool)> choose);
    void update(terminal::TerminalTool selection);

private:
    std::function<void(terminal::TerminalTool)> choose_;
};

// The web-preview switch and port list, stored in settings at every edit, with the warning shown
// while the list is on and does not parse.
class MacWebPreviewSettings : public form::Section {
public:
    explicit MacWebPreviewSettings(UserDefaults& defaults);
    bool warningShown() const;

private:
    void refresh();
    UserDefaults& defaults_;
    QWidget* warning_;
    QWidget* field_;
};

class TerminalSessionsView : public QWidget {
    Q_OBJECT
public:
    // `notifications` gives the task-notification section as it is now; the model is made on first
    // show unless one is given.
    TerminalSessionsView(ShellModel& shell, UserDefaults& defaults, std::unique_ptr<MacTerminalSessions> model,
                         std::function<task_delivery::MacCloudTaskSettingsSection()> notifications);
    ~TerminalSessionsView() override;

    MacTerminalSessions& model() { return *model_; }
    void rebuild();
    void notificationsChanged(task_delivery::MacCloudTaskSettingsSection section);
    QDialog* tmuxSheet() const { return tmuxSheet_; }
    QMessageBox* alert() const { return alert_; }
    QMessageBox* removalConfirmation() const { return removal_; }
    void confirmRemoval(const terminal::TerminalSession& session);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void syncSheets();

    ShellModel& shell_;
    UserDefaults& defaults_;
    std::unique_ptr<MacTerminalSessions> model_;
    std::function<task_delivery::MacCloudTaskSettingsSection()> notificationsSource_;
    std::optional<task_delivery::MacCloudTaskSettingsSection> notifications_;
    form::Form* form_;
    QPointer<QDialog> tmuxSheet_;
    QPointer<QMessageBox> alert_;
    QPointer<QMessageBox> removal_;
    language::AppLanguage shownLanguage_ = language::AppLanguage::english;
};

// The section before the deliverer's first pass.
task_delivery::MacCloudTaskSettingsSection initialTaskNotificationSection();

}  // namespace tovrelin::app
