#pragma once
// The settings window: a 620 x 660 frame with a tab bar over the selected tab's content. The
// general tab holds the language picker, open-at-login and the update settings; the devices and
// access tabs are views of their own. The selected tab lives in one navigation object that the
// shell keeps, so the window keeps its tab between openings.

#include <QPointer>
#include <QStackedWidget>
#include <QWidget>

#include <functional>

#include "app/access_settings_view.h"
#include "app/device_settings_view.h"
#include "app/shell_model.h"
#include "app/settings_types.h"
#include "language/app_language.h"

class QHBoxLayout;

namespace tovrelin::app {

class DirectFeatureSettingsView : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> addDevice;
        DirectAccessSettingsView::Actions access;
    };
    DirectFeatureSettingsView(ShellModel& model, DirectSettingsNavigation& navigation, Actions actions);

    // Every open window's texts follow at once: the model announces a change to all its views.
    void chooseLanguage(language::AppLanguage language);
    void rebuild();

    DirectDeviceSettingsView* devices() const { return devices_; }
    DirectAccessSettingsView* access() const { return access_; }

private:
    void rebuildTabBar();
    void rebuildGeneral();

    ShellModel& model_;
    DirectSettingsNavigation& navigation_;
    Actions actions_;
    Subscription tabChanges_;
    QHBoxLayout* tabBar_;
    QStackedWidget* stack_;
    form::Form* general_;
    DirectDeviceSettingsView* devices_;
    DirectAccessSettingsView* access_;
    std::optional<bool> loginItem_;  // the system's state as last read
};

}  // namespace tovrelin::app
