#pragma once
// The first-run window: the start, then the registration steps (the QR invitation, the device's
// request, the wait for the device, done).

#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "app/shell_model.h"

class QVBoxLayout;

namespace tovrelin::app {

class OnboardingWindow : public QWidget {
    Q_OBJECT
public:
    OnboardingWindow(ShellModel& model, bool addingDevice, std::function<void()> finish);
    void rebuild();

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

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
    // Whether this window has shown an invitation's code: only such a code can expire.
    bool invitationShown_ = false;
    std::string qrText_;
    QImage qrImage_;
    QVBoxLayout* layout_;
    // Ticks only while the window shows a countdown: a closed or hidden window must not wake the
    // process every second.
    void followCountdown();
    QTimer* countdown_;
    QPointer<QLabel> countdownLabel_;
    double expiresAt_ = 0;
};

}  // namespace tovrelin::app
