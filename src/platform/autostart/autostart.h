#pragma once
// Open at login: the application's XDG autostart entry ($XDG_CONFIG_HOME/autostart, ~/.config when
// unset). The desktop session starts every entry there at login; an entry marked Hidden or
// disabled for GNOME counts as off, as desktop settings tools write it that way.

#include <string>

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

    // `executable` is what the entry starts; `configHome` the XDG config folder.
    XdgAutostart(std::string executable, std::string configHome);
    // The running program, under the user's config folder.
    static XdgAutostart forCurrentUser();

    bool enabled() const override;
    void registerItem() override;
    void unregisterItem() override;

    std::string entryPath() const;

private:
    std::string executable_;
    std::string configHome_;
};

// The Exec value for a program path: quoted as the desktop entry format asks.
std::string desktopExecQuoted(const std::string& path);

}  // namespace tovrelin::autostart
