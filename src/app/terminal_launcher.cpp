#include "app/terminal_launcher.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "base/errors.h"
#include "base/process.h"
#include "language/text_lookup.h"

namespace tovrelin::app {

namespace {

// Desktops (as XDG_CURRENT_DESKTOP names them) whose own terminal is known, with how it runs a file.
struct DesktopTerminal {
    std::string_view desktop;
    TerminalProgram program;
};

const std::vector<DesktopTerminal>& desktopTerminals() {
    static const std::vector<DesktopTerminal> table = {
        {"GNOME", {"gnome-terminal", {"--"}}},
        {"Unity", {"gnome-terminal", {"--"}}},
        {"X-Cinnamon", {"gnome-terminal", {"--"}}},
        {"KDE", {"konsole", {"-e"}}},
        {"XFCE", {"xfce4-terminal", {"-x"}}},
        {"MATE", {"mate-terminal", {"-x"}}},
        {"LXQt", {"qterminal", {"-e"}}},
        {"LXDE", {"lxterminal", {"-e"}}},
    };
    return table;
}

}  // namespace

std::vector<TerminalProgram> terminalPrograms(const std::function<std::optional<std::string>(const char*)>& variable) {
    std::vector<TerminalProgram> programs;
    auto add = [&](TerminalProgram program) {
        if (program.name.empty()) return;
        for (const auto& known : programs) {
            if (known.name == program.name) return;
        }
        programs.push_back(std::move(program));
    };
    if (auto chosen = variable("TERMINAL")) {
        // Only the program: a value with options of its own cannot be split safely here.
        const std::string name = chosen->substr(0, chosen->find(' '));
        add({name, {"-e"}});
    }
    add({"x-terminal-emulator", {"-e"}});
    if (auto desktops = variable("XDG_CURRENT_DESKTOP")) {
        std::string_view rest = *desktops;
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            const std::string_view desktop = rest.substr(0, colon);
            for (const auto& entry : desktopTerminals()) {
                if (entry.desktop == desktop) add(entry.program);
            }
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    add({"xterm", {"-e"}});
    return programs;
}

std::optional<std::string> findProgram(const std::string& name, const std::string& path) {
    if (name.find('/') != std::string::npos) {
        if (name.front() == '/' && ::access(name.c_str(), X_OK) == 0) return name;
        return std::nullopt;
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = path.find(':', start);
        const std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty()) {
            const std::string candidate = dir + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

bool openInTerminal(const std::string& file) {
    const char* pathVariable = std::getenv("PATH");
    const std::string path = pathVariable ? pathVariable : "/usr/local/bin:/usr/bin:/bin";
    const auto programs = terminalPrograms([](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value || !*value) return std::nullopt;
        return std::string(value);
    });
    std::string tried;
    for (const auto& program : programs) {
        const auto found = findProgram(program.name, path);
        if (!found) {
            tried += (tried.empty() ? "" : ", ") + program.name;
            continue;
        }
        ProcessOptions options;
        options.executable = "/bin/sh";
        // The shell starts the terminal in the background and returns; the terminal outlives us.
        options.arguments = {"-c", "\"$0\" \"$@\" </dev/null >/dev/null 2>&1 &", *found};
        options.arguments.insert(options.arguments.end(), program.flags.begin(), program.flags.end());
        options.arguments.push_back(file);
        options.inheritEnvironment = true;
        options.timeout = std::chrono::seconds(5);
        try {
            return runProcess(options).exitCode == 0;
        } catch (const std::exception&) {
            return false;
        }
    }
    const auto language = language::AppLanguage::current();
    throw Error(language::L("터미널 프로그램을 찾지 못했습니다.", language) + " " +
                language::L("찾아본 프로그램:", language) + " " + tried + ". " +
                language::L("xterm 같은 터미널 프로그램을 설치한 뒤 다시 시도하세요.", language));
}

const std::string_view kTmuxInstallCommand =
    "set -e\n"
    "trap 'tovrelin_install_exit=$?; if [ \"$tovrelin_install_exit\" -ne 0 ]; then printf \"\\nInstallation did not "
    "finish. Check the error above, then retry from Tovrelin.\\n\"; fi' EXIT\n"
    "if ! command -v tmux >/dev/null 2>&1; then\n"
    "    tovrelin_root=()\n"
    "    if [ \"$EUID\" -ne 0 ]; then\n"
    "        if [ -n \"${DISPLAY:-}\" ] && command -v pkexec >/dev/null 2>&1; then tovrelin_root=(pkexec)\n"
    "        elif command -v sudo >/dev/null 2>&1; then tovrelin_root=(sudo)\n"
    "        else printf 'Installing tmux needs pkexec or sudo, and neither is installed.\\n'; exit 1; fi\n"
    "    fi\n"
    "    printf 'Installing tmux with the package manager. It may ask for your password.\\n'\n"
    "    if command -v apt-get >/dev/null 2>&1; then \"${tovrelin_root[@]}\" /bin/sh -c 'apt-get update && apt-get "
    "install -y tmux'\n"
    "    elif command -v dnf >/dev/null 2>&1; then \"${tovrelin_root[@]}\" dnf install -y tmux\n"
    "    elif command -v zypper >/dev/null 2>&1; then \"${tovrelin_root[@]}\" zypper --non-interactive install tmux\n"
    "    elif command -v pacman >/dev/null 2>&1; then \"${tovrelin_root[@]}\" pacman -S --noconfirm --needed tmux\n"
    "    else printf 'No package manager found (apt-get, dnf, zypper or pacman). Install tmux yourself.\\n'; exit 1; "
    "fi\n"
    "fi\n"
    "rehash\n"
    "command -v tmux >/dev/null 2>&1\n"
    "tmux -V\n"
    "printf '\\ntmux is ready. Return to Tovrelin to start a task.\\n'";

}  // namespace tovrelin::app
