#pragma once
// The program's own options. Help and the version are answered before Qt starts, so they work
// without a display and never open a window; Qt's own options (-platform and the like) are Qt's
// to take, and anything left over after that is refused.

#include <string>
#include <vector>

#include "base/json.h"
#include "language/app_language.h"
#include "platform/autostart/autostart.h"

namespace tovrelin::app {

struct CommandLine {
    enum class Action { run, help, version, refuse };
    Action action = Action::run;
    // Started by the desktop at login: a tray that starts a moment later is waited for.
    bool autostart = false;
    std::string refused;  // the first option not understood

    static constexpr const char* kAutostart = autostart::XdgAutostart::kStartedAtLogin;
};

// `arguments` without the program's name. Before Qt has seen them, only help and the version are
// looked for; afterwards (`qtTookItsOwn`), whatever is not ours is refused.
CommandLine readCommandLine(const std::vector<std::string>& arguments, bool qtTookItsOwn);

// What --help prints, in the UI language.
std::string usageText(language::AppLanguage ui);
// What --version prints: the name and the version from Info.json.
std::string versionLine(const Json& info);
// What a refused option prints before the usage.
std::string refusalText(const std::string& option, language::AppLanguage ui);

}  // namespace tovrelin::app
