#pragma once
// Open at login: the application's XDG autostart entry ($XDG_CONFIG_HOME/autostart, ~/.config when
// unset). The desktop session starts every entry there at login; an entry marked Hidden or
// disabled for GNOME counts as off, as desktop settings tools write it that way, and so does one
// whose program is no longer there (a moved or removed tree): the session would start nothing.

#include <string>
#include <vector>

#include "base/errors.h"

namespace tovrelin::autostart {

class AutostartError : public Error {
public:
    using Error::Error;
};

class LoginItemService {
public:
    virtual ~LoginItemService() = default;
    virtual bool enabled() const = 0;
    virtual void registerItem() = 0;    // throws AutostartError
    virtual void unregisterItem() = 0;  // throws AutostartError
};

class XdgAutostart final : public LoginItemService {
public:
    static constexpr const char* kEntryName = "dev.tovrelin.Tovrelin.desktop";
    // The application's icon in the icon theme, and the line desktops show under its name.
    static constexpr const char* kIconName = "dev.tovrelin.Tovrelin";
    static constexpr const char* kComment = "Reach this computer from your own phones and tablets";
    // The option the entry starts the program with.
    static constexpr const char* kStartedAtLogin = "--autostart";

    // Where an installed program's launcher is: the package's, then `cmake --install`'s default
    // prefix. Each counts only while it leads to the tree installed beside it
    // (<prefix>/lib/tovrelin/Tovrelin.app/Contents/MacOS/Tovrelin) and that program can run.
    static constexpr const char* kInstalledLaunchers[] = {"/usr/bin/Tovrelin", "/usr/local/bin/Tovrelin"};

    // `executable` is this copy of the program; `configHome` the XDG config folder;
    // `installedLaunchers` where installed programs are looked for, first first.
    XdgAutostart(std::string executable, std::string configHome, std::vector<std::string> installedLaunchers = {});
    // The running program (its installed launcher when there is one), under the user's config
    // folder.
    static XdgAutostart forCurrentUser();

    bool enabled() const override;
    // Writes the entry, switched on, for startedProgram(); the lines the user added to an entry
    // that is there are kept.
    void registerItem() override;
    void unregisterItem() override;

    // An entry that is on but starts another copy of the program (a self-built one the package was
    // installed over, or one since moved or removed) is written again for startedProgram(), the
    // user's own lines kept; whether it was. An entry switched off, one whose program is not a
    // copy of this one (a user's wrapper), one that starts an installed program while this copy
    // is not installed, or no entry, is left as it is. Throws AutostartError when the entry cannot
    // be written.
    bool updateItem();

    std::string entryPath() const;
    // What an entry written now starts: this copy when it is installed, else the first installed
    // program there is, else this copy.
    std::string startedProgram() const;

private:
    std::string executable_;
    std::string configHome_;
    std::vector<std::string> installedLaunchers_;
};

// The Exec value for a program path: quoted as the desktop entry format asks.
std::string desktopExecQuoted(const std::string& path);
// A string value (TryExec's path) with the format's own escape for a backslash.
std::string desktopStringEscaped(const std::string& value);
// The program an Exec value starts (its first argument, unquoted and unescaped); empty when the
// value is malformed.
std::string desktopExecProgram(const std::string& value);

// What an autostart entry should start for the program at `executable`: an installed tree
// (<prefix>/lib/tovrelin/Tovrelin.app/Contents/MacOS/Tovrelin) is started through
// <prefix>/bin/Tovrelin when that link leads to this very program, so the entry outlives a
// reinstall that moves the tree; anything else (a build tree) is started where it is.
std::string launcherFor(const std::string& executable);

}  // namespace tovrelin::autostart
