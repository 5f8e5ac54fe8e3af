#pragma once
// The screen-access section of the access tab: viewing, control and clipboard switches that only
// ask the screen service, and a status row. It keeps no state: the switches show what the service
// publishes, so a refused request leaves them where they were.

#include <functional>
#include <optional>
#include <string>

#include "app/settings_form.h"

namespace tovrelin::app {

struct RemoteDesktopSettingsContent {
    bool connectionAllowed = false;
    bool viewAllowed = false;
    bool controlAllowed = false;
    bool clipboardAllowed = false;
    bool connected = false;
    std::optional<std::string> message;
    std::function<void(bool)> setView;
    std::function<void(bool)> setControl;
    std::function<void(bool)> setClipboard;
    std::function<void()> openHelp;  // what screen sharing needs on this desktop
    std::function<void()> stop;

    form::Section* build() const;
};

}  // namespace tovrelin::app
