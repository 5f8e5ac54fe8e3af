/*
 * Holds a zsh script that installs tmux through Homebrew only when tmux is missing, then shows
 * that it runs.
 */
#include "terminal/tmux_installation.h"

namespace tovrelin::terminal {

// With set -e a failing step ends the script, which is how the bare `command -v` lines act as
// checks. The EXIT trap saves $? first because its next commands overwrite it. rehash makes zsh
// search the path again after an install.
const std::string_view TmuxInstallation::command =
    "export PATH=\"$HOME/.local/bin:/opt/homebrew/bin:/usr/local/bin:$PATH\"; \n"
    "set -e\n"
    "trap 'tovrelin_install_exit=$?; if [ -n \"${tovrelin_brew_installer:-}\" ]; then /bin/rm -f -- "
    "\"$tovrelin_brew_installer\"; fi; if [ \"$tovrelin_install_exit\" -ne 0 ]; then printf \"\\nInstallation "
    "did not finish. Check the error above, then retry from Tovrelin.\\n\"; fi' EXIT\n"
    "if ! command -v tmux >/dev/null 2>&1; then\n"
    "    if ! command -v brew >/dev/null 2>&1; then\n"
    "        printf 'Installing Homebrew first. It may ask for your Mac password.\\n'\n"
    "        tovrelin_brew_installer=$(/usr/bin/mktemp -t tovrelin-homebrew)\n"
    "        /usr/bin/curl --fail --show-error --location --proto '=https' --tlsv1.2 \\\n"
    "            https://raw.githubusercontent.com/Homebrew/install/HEAD/install.sh -o \"$tovrelin_brew_installer\"\n"
    "        /bin/bash \"$tovrelin_brew_installer\"\n"
    "    fi\n"
    "    rehash\n"
    "    command -v brew >/dev/null 2>&1\n"
    "    brew install tmux\n"
    "fi\n"
    "rehash\n"
    "command -v tmux >/dev/null 2>&1\n"
    "tmux -V\n"
    "printf '\\ntmux is ready. Return to Tovrelin to start a task.\\n'";

}  // namespace tovrelin::terminal
