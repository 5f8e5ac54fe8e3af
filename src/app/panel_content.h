/*
 * Declares the panel's content widget and the callbacks through which it reaches the windows and
 * questions that its owner provides.
 */
#pragma once

#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "app/settings_types.h"
#include "app/shell_model.h"

class QVBoxLayout;

namespace tovrelin::app {

// What the panel shows, rebuilt from the model after each change.
class PanelContent : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void(DirectSettingsTab)> openSettings;
        std::function<void()> openTasks;
        std::function<void()> addDevice;
        // Receives the work to run once outside access is confirmed.
        std::function<void(std::function<void()>)> confirmExternalAccess;
        std::function<void()> quit;
    };
    PanelContent(ShellModel& model, Actions actions);
    void rebuild();

private:
    ShellModel& model_;
    Actions actions_;
    QVBoxLayout* layout_;
    // Result of the last perform call, kept across rebuilds until another replaces it.
    std::optional<std::string> error_;
};

}  // namespace tovrelin::app
