#include "platform/autostart/autostart.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <unistd.h>

#include "base/app_info.h"
#include "base/fs.h"
#include "base/paths.h"

namespace tovrelin::autostart {

namespace {

std::string trim(std::string text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

}  // namespace

std::string desktopExecQuoted(const std::string& path) {
    std::string quoted = "\"";
    for (char c : path) {
        // Inside quotes these must be escaped; "%" is a field code and is doubled.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    return quoted + "\"";
}

XdgAutostart::XdgAutostart(std::string executable, std::string configHome)
    : executable_(std::move(executable)), configHome_(std::move(configHome)) {}

XdgAutostart XdgAutostart::forCurrentUser() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string home = (config && *config == '/') ? std::string(config) : paths::homeDirectory() + "/.config";
    return XdgAutostart(executablePath(), home);
}

std::string XdgAutostart::entryPath() const { return configHome_ + "/autostart/" + kEntryName; }

bool XdgAutostart::enabled() const {
    std::optional<Bytes> bytes;
    try {
        fs::ReadChecks checks;
        checks.maxSize = 64 << 10;
        bytes = fs::readFile(entryPath(), checks);
    } catch (const Error&) {
        return false;
    }
    if (!bytes) return false;
    std::istringstream lines(std::string(bytes->begin(), bytes->end()));
    std::string line;
    bool inEntry = false;
    bool sawEntry = false;
    while (std::getline(lines, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            inEntry = line == "[Desktop Entry]";
            sawEntry = sawEntry || inEntry;
            continue;
        }
        if (!inEntry) continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const auto key = trim(line.substr(0, equals));
        const auto value = trim(line.substr(equals + 1));
        if (key == "Hidden" && value == "true") return false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
    }
    return sawEntry;
}

void XdgAutostart::registerItem() {
    std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Tovrelin\n"
        "Exec=" + desktopExecQuoted(executable_) + "\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    try {
        fs::createDirectories(configHome_ + "/autostart", 0700);
        fs::atomicWrite(entryPath(), toBytes(entry), 0644);
    } catch (const Error& e) {
        throw AutostartError(std::string("cannot write the autostart entry: ") + e.what());
    }
}

void XdgAutostart::unregisterItem() {
    if (::unlink(entryPath().c_str()) != 0 && errno != ENOENT) {
        throw AutostartError(std::string("cannot remove the autostart entry: ") + std::strerror(errno));
    }
}

}  // namespace tovrelin::autostart
