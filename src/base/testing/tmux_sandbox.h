#pragma once
// A private tmux for tests: its own HOME and TMUX_TMPDIR, commands run through a login zsh with
// a fixed environment, and only this sandbox's tmux server ended afterwards (by its socket).

#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <string>

#include "base/process.h"

namespace tovrelin::testing {

struct TmuxSandbox {
    std::filesystem::path home;
    std::filesystem::path tmuxDir;

    ProcessResult shell(const std::string& command) const {
        ProcessOptions options;
        options.executable = "/bin/zsh";
        options.arguments = {"-lc", command};
        options.environment = {
            {"HOME", home.string()}, {"TMUX_TMPDIR", tmuxDir.string()}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
        options.timeout = std::chrono::seconds(15);
        return runProcess(options);
    }

    void killServer() const {
        ProcessOptions kill;
        kill.executable = "/usr/bin/tmux";
        kill.arguments = {"-S", (tmuxDir / ("tmux-" + std::to_string(::geteuid())) / "default").string(),
                          "kill-server"};
        kill.output = ProcessOptions::Output::Discard;
        kill.timeout = std::chrono::seconds(10);
        try {
            runProcess(kill);
        } catch (const std::exception&) {
        }
    }
};

}  // namespace tovrelin::testing
