#pragma once
// The zsh script that the terminal-tasks window runs, visibly, to install tmux (through Homebrew,
// which it installs first when missing).

#include <string_view>

namespace tovrelin::terminal {

struct TmuxInstallation {
    // 19 lines joined by line feeds, none after the last. Uses zsh's `rehash`.
    static const std::string_view command;
};

}  // namespace tovrelin::terminal
