#pragma once
// The devices tab: one section per paired device with its access picker, its outside-home
// terminal switch, its last outside login, and revoking after a confirmation.

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "app/settings_form.h"
#include "app/shell_model.h"

#include <QMessageBox>

namespace tovrelin::app {

class DirectDeviceSettingsView : public QWidget {
    Q_OBJECT
public:
    DirectDeviceSettingsView(ShellModel& model, std::function<void()> addDevice);
    void rebuild();
    QMessageBox* revokeConfirmation() const { return confirmation_; }

private:
    void confirmRevoke(const DirectDeviceSettingsItem& item);
    void keep(std::optional<std::string> error);

    ShellModel& model_;
    std::function<void()> addDevice_;
    std::optional<std::string> error_;
    form::Form* form_;
    QPointer<QMessageBox> confirmation_;
};

// "Allow terminal and files away from home" with its tooltip, which gains a line while outside
// access is off.
QString remoteShellHelp(bool externalEnabled);

}  // namespace tovrelin::app
