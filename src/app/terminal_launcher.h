#pragma once
// Finding a terminal emulator to run a command file in, and the script that installs tmux with
// the system's package manager in it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrelin::app {

struct TerminalProgram {
    std::string name;                // a name looked up on PATH, or an absolute path
    std::vector<std::string> flags;  // what comes before the file it runs
    bool operator==(const TerminalProgram&) const = default;
};

// The programs to try, in order and without repeats: the user's $TERMINAL, Debian's
// x-terminal-emulator, the desktop's own terminal (from XDG_CURRENT_DESKTOP), xterm.
std::vector<TerminalProgram> terminalPrograms(const std::function<std::optional<std::string>(const char*)>& variable);

// The first executable `name` on `path` (a PATH value), or `name` itself when it is an
// executable absolute path.
std::optional<std::string> findProgram(const std::string& name, const std::string& path);

// Starts the first terminal found on the process's PATH on `file`, detached. Throws Error, in
// the UI language, naming the programs tried when none is installed; false when the one found
// did not start.
bool openInTerminal(const std::string& file);

// The zsh script, run visibly in a terminal, that installs tmux with whichever of apt-get, dnf,
// zypper or pacman is present, through pkexec or sudo unless it already runs as root.
extern const std::string_view kTmuxInstallCommand;

}  // namespace tovrelin::app
