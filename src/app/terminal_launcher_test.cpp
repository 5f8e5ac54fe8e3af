// The terminal to open a command file in, what the user reads when there is none, and the tmux
// installer against fake package managers on PATH (run by the real zsh).

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "app/terminal_launcher.h"
#include "app/testing/qt_application.h"
#include "base/defaults.h"
#include "base/process.h"
#include "language/app_language.h"

namespace tovrelin::app {
namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

void writeScript(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
}

class TerminalLauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tovrelin-terminal-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        bin = folder + "/bin";
        std::filesystem::create_directories(bin);
        for (const char* name : {"PATH", "TERMINAL", "XDG_CURRENT_DESKTOP", "XDG_CONFIG_HOME"}) {
            if (const char* value = std::getenv(name)) saved[name] = value;
        }
        ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
        ::setenv("PATH", bin.c_str(), 1);
        ::unsetenv("TERMINAL");
        ::unsetenv("XDG_CURRENT_DESKTOP");
        testing::application();
        UserDefaults::standard().reload();
    }
    void TearDown() override {
        UserDefaults::standard().remove(language::AppLanguage::preferenceKey);
        for (const char* name : {"PATH", "TERMINAL", "XDG_CURRENT_DESKTOP", "XDG_CONFIG_HOME"}) {
            if (saved.count(name)) {
                ::setenv(name, saved[name].c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
        std::filesystem::remove_all(folder);
    }
    std::string folder, bin;
    std::map<std::string, std::string> saved;
};

TEST(TerminalProgramsTest, TheUsersChoiceThenDebiansThenTheDesktopsThenXterm) {
    using Programs = std::vector<TerminalProgram>;
    const TerminalProgram debian{"x-terminal-emulator", {"-e"}}, xterm{"xterm", {"-e"}};
    struct Case {
        std::optional<std::string> terminal, desktop;
        Programs expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, {debian, xterm}},
        {"foot", std::nullopt, {{"foot", {"-e"}}, debian, xterm}},
        {"kitty --single-instance", "KDE", {{"kitty", {"-e"}}, debian, {"konsole", {"-e"}}, xterm}},
        {"xterm", std::nullopt, {xterm, debian}},  // named once, where the user put it
        {std::nullopt, "ubuntu:GNOME", {debian, {"gnome-terminal", {"--"}}, xterm}},
        {std::nullopt, "XFCE", {debian, {"xfce4-terminal", {"-x"}}, xterm}},
        {std::nullopt, "Hyprland", {debian, xterm}},  // a desktop with no known terminal of its own
    };
    for (const auto& c : cases) {
        const auto programs = terminalPrograms([&](const char* name) -> std::optional<std::string> {
            if (std::string(name) == "TERMINAL") return c.terminal;
            if (std::string(name) == "XDG_CURRENT_DESKTOP") return c.desktop;
            return std::nullopt;
        });
        EXPECT_EQ(programs, c.expected) << c.terminal.value_or("-") << " " << c.desktop.value_or("-");
    }
}

TEST_F(TerminalLauncherTest, WithoutATerminalTheUserHearsWhichWereTried) {
    ::setenv("TERMINAL", "foot", 1);
    ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    struct Case {
        const char* language;
        const char* expected;
    };
    const Case cases[] = {
        {"en",
         "No terminal program was found. Tried: foot, x-terminal-emulator, gnome-terminal, xterm. Install one, such "
         "as xterm, and try again."},
        {"ko",
         "터미널 프로그램을 찾지 못했습니다. 찾아본 프로그램: foot, x-terminal-emulator, gnome-terminal, xterm. xterm "
         "같은 "
         "터미널 프로그램을 설치한 뒤 다시 시도하세요."},
    };
    for (const auto& c : cases) {
        UserDefaults::standard().set(language::AppLanguage::preferenceKey, std::string(c.language));
        try {
            openInTerminal(folder + "/task.command");
            ADD_FAILURE() << "opened without a terminal";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.expected);
        }
    }
}

TEST_F(TerminalLauncherTest, TheFirstTerminalFoundRunsTheFile) {
    ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    // Only the desktop's terminal is installed; it is started with its own way of running a file.
    writeScript(bin + "/gnome-terminal", "printf '%s\\n' \"$@\" > " + folder + "/arguments\n");
    EXPECT_TRUE(openInTerminal(folder + "/task.command"));
    // Started in the background: its arguments appear shortly.
    for (int i = 0; i < 500 && slurp(folder + "/arguments").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(slurp(folder + "/arguments"), "--\n" + folder + "/task.command\n");
}

// The installer picks the package manager present and asks it for tmux; with none it says so.
TEST_F(TerminalLauncherTest, TmuxInstallerUsesThePackageManagerPresent) {
    // zsh is a run dependency; a machine without it is not set up for these tests.
    ASSERT_EQ(::access("/bin/zsh", X_OK), 0) << "zsh is not installed (scripts/deps)";
    struct Case {
        const char* manager;   // nullptr: none
        const char* expected;  // the calls it got, one per line
    };
    const Case cases[] = {
        {"apt-get", "apt-get update\napt-get install -y tmux\n"},
        {"dnf", "dnf install -y tmux\n"},
        {"zypper", "zypper --non-interactive install tmux\n"},
        {"pacman", "pacman -S --noconfirm --needed tmux\n"},
        {nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manager ? c.manager : "none");
        std::filesystem::remove_all(bin);
        std::filesystem::create_directories(bin);
        std::filesystem::remove(folder + "/calls");
        // Run by a normal user the installer goes through sudo: here one that runs the command as it is.
        writeScript(bin + "/sudo", "exec \"$@\"\n");
        if (c.manager) {
            // The fake installs a tmux that reports its version.
            writeScript(bin + "/" + c.manager, "echo \"" + std::string(c.manager) + " $*\" >> " + folder + "/calls\n" +
                                                   "case \"$*\" in *tmux*) printf '#!/bin/sh\\necho tmux 3.3a\\n' > " +
                                                   bin + "/tmux; /bin/chmod 755 " + bin + "/tmux;; esac\n");
        }
        ProcessOptions options;
        options.executable = "/bin/zsh";
        options.arguments = {"-c", std::string(kTmuxInstallCommand)};
        options.environment = {{"PATH", bin}, {"HOME", folder}};
        options.timeout = std::chrono::seconds(20);
        const auto result = runProcess(options);
        const std::string output(result.output.begin(), result.output.end());
        EXPECT_EQ(slurp(folder + "/calls"), c.expected);
        if (c.manager) {
            EXPECT_EQ(result.exitCode, 0) << output;
            EXPECT_NE(output.find("tmux 3.3a"), std::string::npos) << output;
            EXPECT_NE(output.find("tmux is ready."), std::string::npos) << output;
        } else {
            EXPECT_NE(result.exitCode, 0) << output;
            EXPECT_NE(output.find("No package manager found (apt-get, dnf, zypper or pacman)."), std::string::npos)
                << output;
            EXPECT_NE(output.find("Installation did not finish."), std::string::npos) << output;
        }
    }
}

}  // namespace
}  // namespace tovrelin::app
