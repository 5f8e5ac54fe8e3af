#pragma once
// The program's own options, read whole before Qt starts: help and the version are answered, and
// anything the program does not know is refused, without a display and without opening a window.
// Qt's own options (-platform and the like) are let through for Qt to take.

#include <cstdlib>
#include <functional>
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

// `arguments` without the program's name. Help and the version win wherever they stand; otherwise
// the first argument that is neither ours nor one of Qt's documented options is refused (as is a
// Qt option that lacks its value). Once Qt has taken its own (`qtTookItsOwn`), whatever is left
// that is not ours is refused: an option Qt did not take after all.
CommandLine readCommandLine(const std::vector<std::string>& arguments, bool qtTookItsOwn);

// The language of what the program prints in a terminal: the locale's messages category
// (LC_ALL, LC_MESSAGES, LANG, the first set; LANGUAGE's first choice before it unless the locale
// is C or POSIX), Korean when that names Korean. The windows' stored choice does not count: the
// terminal is the shell's, with its own fonts. `read` gives an environment variable or null.
language::AppLanguage terminalLanguage(const std::function<const char*(const char*)>& read = [](const char* name) {
    return static_cast<const char*>(std::getenv(name));
});

// What --help prints, in the given language.
std::string usageText(language::AppLanguage ui);
// What --version prints: the name and the version from Info.json.
std::string versionLine(const Json& info);
// What a refused option prints before the usage.
std::string refusalText(const std::string& option, language::AppLanguage ui);

// Whether the windows would have nowhere to show: Qt's platform (`-platform` among `arguments`,
// else `qtPlatform`, QT_QPA_PLATFORM) is a desktop one, X11 or Wayland or Qt's own choice, and
// neither `display` (DISPLAY) nor `waylandDisplay` (WAYLAND_DISPLAY) names a display server. Qt
// would abort there.
bool withoutDesktopSession(const std::vector<std::string>& arguments, const char* qtPlatform, const char* display,
                           const char* waylandDisplay);
// What the program prints then, before it ends with 1.
std::string noDesktopSessionText(language::AppLanguage ui);
// What it prints at the start when it runs as root, whom no device can connect to.
std::string asRootText(language::AppLanguage ui);

}  // namespace tovrelin::app
