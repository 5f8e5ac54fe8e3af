#include "platform/autostart/autostart.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>

#include <sys/stat.h>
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

bool isRunnable(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Where the session finds the program an entry names: a path as it is, a bare name on PATH.
bool programExists(const std::string& program) {
    if (program.empty()) return false;
    if (program.find('/') != std::string::npos) return isRunnable(program);
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (!folder.empty() && isRunnable(folder + "/" + program)) return true;
    }
    return false;
}

std::string resolved(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return {};
    std::string result(real);
    std::free(real);
    return result;
}

}  // namespace

std::string desktopExecQuoted(const std::string& path) {
    std::string quoted = "\"";
    for (char c : path) {
        // Inside quotes these take a backslash, and the file's own string escaping doubles every
        // backslash again (a readers' library refuses "\$" as an unknown escape). "%" starts a
        // field code and is doubled.
        if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
        if (c == '\\') quoted += "\\\\\\";
        if (c == '%') quoted += '%';
        quoted += c;
    }
    return quoted + "\"";
}

std::string desktopStringEscaped(const std::string& value) {
    std::string escaped;
    for (char c : value) {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::string desktopExecProgram(const std::string& value) {
    // The file's string escapes first, then the Exec quoting.
    std::string text;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            text += value[i];
            continue;
        }
        switch (value[++i]) {
            case 's': text += ' '; break;
            case 'n': text += '\n'; break;
            case 't': text += '\t'; break;
            case 'r': text += '\r'; break;
            case '\\': text += '\\'; break;
            default:
                text += '\\';
                text += value[i];
                break;
        }
    }
    std::string program;
    std::size_t i = text.find_first_not_of(" \t");
    if (i == std::string::npos) return {};
    if (text[i] == '"') {
        for (++i;; ++i) {
            if (i >= text.size()) return {};  // no closing quote
            if (text[i] == '"') break;
            if (text[i] == '\\' && i + 1 < text.size()) ++i;
            program += text[i];
        }
    } else {
        const auto end = text.find_first_of(" \t", i);
        program = text.substr(i, end == std::string::npos ? std::string::npos : end - i);
    }
    std::string unfielded;
    for (std::size_t j = 0; j < program.size(); ++j) {
        unfielded += program[j];
        if (program[j] == '%' && j + 1 < program.size() && program[j + 1] == '%') ++j;
    }
    return unfielded;
}

namespace {

constexpr std::string_view kTreeTail = "/lib/tovrelin/Tovrelin.app/Contents/MacOS/Tovrelin";
constexpr std::string_view kLauncherTail = "/bin/Tovrelin";

// <prefix>/bin/Tovrelin that leads to the program installed under the same prefix, and that
// program can run.
bool isInstalledLauncher(const std::string& launcher) {
    if (!launcher.ends_with(kLauncherTail)) return false;
    const std::string tree = launcher.substr(0, launcher.size() - kLauncherTail.size()) + std::string(kTreeTail);
    const std::string target = resolved(launcher);
    return !target.empty() && target == resolved(tree) && isRunnable(target);
}

}  // namespace

std::string launcherFor(const std::string& executable) {
    static constexpr std::string_view tail = kTreeTail;
    if (executable.size() <= tail.size() ||
        executable.compare(executable.size() - tail.size(), tail.size(), tail) != 0) {
        return executable;
    }
    const std::string launcher = executable.substr(0, executable.size() - tail.size()) + "/bin/Tovrelin";
    const std::string target = resolved(launcher);
    return !target.empty() && target == resolved(executable) ? launcher : executable;
}

XdgAutostart::XdgAutostart(std::string executable, std::string configHome, std::vector<std::string> installedLaunchers)
    : executable_(std::move(executable)),
      configHome_(std::move(configHome)),
      installedLaunchers_(std::move(installedLaunchers)) {}

XdgAutostart XdgAutostart::forCurrentUser() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string home = (config && *config == '/') ? std::string(config) : paths::homeDirectory() + "/.config";
    return XdgAutostart(launcherFor(executablePath()), home,
                        std::vector<std::string>(std::begin(kInstalledLaunchers), std::end(kInstalledLaunchers)));
}

std::string XdgAutostart::entryPath() const { return configHome_ + "/autostart/" + kEntryName; }

namespace {

// What an entry says: whether it is switched on (an entry group, not hidden, not disabled) and the
// program it starts. Nothing when there is no entry to read.
struct EntryState {
    bool on = false;
    std::string program;
    std::string text;
};

std::optional<EntryState> readEntry(const std::string& path) {
    std::optional<Bytes> bytes;
    try {
        fs::ReadChecks checks;
        checks.maxSize = 64 << 10;
        bytes = fs::readFile(path, checks);
    } catch (const Error&) {
        return std::nullopt;
    }
    if (!bytes) return std::nullopt;
    EntryState state;
    state.text.assign(bytes->begin(), bytes->end());
    std::istringstream lines(state.text);
    std::string line;
    bool inEntry = false;
    bool sawEntry = false;
    bool off = false;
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
        if (key == "Hidden" && value == "true") off = true;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") off = true;
        if (key == "Exec") state.program = desktopExecProgram(value);
    }
    state.on = sawEntry && !off;
    return state;
}

// The keys the program writes; every other line of an entry is the user's and is kept.
bool isOwnKey(const std::string& key) {
    static constexpr std::string_view own[] = {
        "Type", "Name", "Comment", "Icon", "Exec", "TryExec", "Terminal", "Hidden", "X-GNOME-Autostart-enabled"};
    return std::find(std::begin(own), std::end(own), key) != std::end(own);
}

// `ours` (the entry group's header and the program's keys) with the user's lines of `previous`
// kept: those before the group, the group's other keys and comments after the program's, and
// every other group.
std::string mergedEntry(const std::string& ours, const std::string& previous) {
    std::istringstream lines(previous);
    std::string line;
    std::string before;
    std::string kept;
    enum { head, entry, after } part = head;
    bool found = false;
    while (std::getline(lines, line)) {
        const std::string bare = trim(line);
        if (!bare.empty() && bare[0] == '[') {
            if (bare == "[Desktop Entry]" && !found) {
                found = true;
                part = entry;
                continue;
            }
            part = after;
        }
        if (part == entry && !bare.empty() && bare[0] != '#') {
            const auto equals = bare.find('=');
            if (equals != std::string::npos && isOwnKey(trim(bare.substr(0, equals)))) continue;
        }
        (part == head ? before : kept) += line + "\n";
    }
    if (!found) return ours;
    return before + ours + kept;
}

}  // namespace

bool XdgAutostart::enabled() const {
    const auto entry = readEntry(entryPath());
    return entry && entry->on && programExists(entry->program);
}

std::string XdgAutostart::startedProgram() const {
    // An installed copy starts itself; any other (a build tree's) starts the installed program
    // when there is one, so that the entry does not follow a trial run and then die with its tree.
    if (isInstalledLauncher(executable_)) return executable_;
    for (const auto& launcher : installedLaunchers_)
        if (isInstalledLauncher(launcher)) return launcher;
    return executable_;
}

bool XdgAutostart::updateItem() {
    const auto entry = readEntry(entryPath());
    if (!entry || !entry->on) return false;
    const std::string& program = entry->program;
    // A copy of this program carries its name; anything else in the entry is the user's.
    const auto slash = program.rfind('/');
    if (slash == std::string::npos || program.substr(slash + 1) != "Tovrelin") return false;
    const std::string started = startedProgram();
    if (program == started) return false;
    const std::string named = resolved(program);
    if (!named.empty() && named == resolved(started)) return false;
    // An installed program the entry starts is kept by a copy that is not installed itself.
    if (!isInstalledLauncher(executable_) && (isInstalledLauncher(program) || launcherFor(program) != program))
        return false;
    registerItem();
    return true;
}

void XdgAutostart::registerItem() {
    const std::string started = startedProgram();
    std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Tovrelin\n"
        "Comment=" +
        std::string(kComment) +
        "\n"
        "Icon=" +
        std::string(kIconName) +
        "\n"
        // Started at login, the program gives the tray a moment to come up before it shows its
        // panel as a window.
        "Exec=" +
        desktopExecQuoted(started) + " " + kStartedAtLogin +
        "\n"
        // The session skips an entry whose program is gone (the package purged) instead of
        // failing to start it at every login.
        "TryExec=" +
        desktopStringEscaped(started) +
        "\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    if (const auto previous = readEntry(entryPath())) entry = mergedEntry(entry, previous->text);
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
