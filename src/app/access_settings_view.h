#pragma once
// The access tab: the screen-access section and the outside-home section with its switch, the
// confirmation before switching on, the status rows, retry, the router setup guide and the
// router page lookup. Switching here never records the saved wish for outside access.

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/router_guide.h"
#include "app/settings_form.h"
#include "app/shell_model.h"
#include "base/worker_threads.h"

namespace tovrelin::app {

class DirectAccessSettingsView : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        // The router's page address, worked out off the GUI thread; nothing when there is none.
        std::function<std::optional<std::string>()> routerPage;
        // Whether the desktop took the address to a browser.
        std::function<bool(const std::string&)> openURL;
    };
    // The routing table and interfaces of this machine, and the desktop's browser.
    static Actions systemActions();

    DirectAccessSettingsView(ShellModel& model, Actions actions);
    ~DirectAccessSettingsView() override;  // waits for no lookup
    void rebuild();

    // A lookup runs until its answer is handled; a click meanwhile is ignored, so one click never
    // opens the browser twice.
    void openRouterSettings();
    void showGuide();
    QMessageBox* confirmation() const { return confirmation_; }
    QDialog* guideSheet() const { return guideSheet_; }
    DirectRouterSetupGuide* guide() const { return guide_; }
    bool openingRouter() const { return openingRouter_; }

private:
    void setEnabledWish(bool on);
    void confirm();
    void turnOn();
    void retry();
    void keep(std::optional<std::string> error);
    // A page in the browser; where none opens, the tab says so and shows the address instead.
    void openInBrowser(const std::string& url);
    void addCloudAccountRow(form::Section& section, const CloudAccountSnapshot& account);
    RouterGuideInputs guideInputs();

    ShellModel& model_;
    Actions actions_;
    form::Form* form_;
    std::optional<std::string> error_;
    bool openingRouter_ = false;
    bool allowAfterGuide_ = false;
    QPointer<QMessageBox> confirmation_;
    QPointer<QDialog> guideSheet_;
    QPointer<DirectRouterSetupGuide> guide_;
    // The router page's lookup. The GUI thread never waits for it: at the view's end a lookup
    // still under way is told to drop its answer and left to the reaper.
    WorkerThreads lookups_{std::chrono::milliseconds(0)};
};

}  // namespace tovrelin::app
