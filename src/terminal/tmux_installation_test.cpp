#include "terminal/tmux_installation.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/process.h"
#include "terminal/terminal_session.h"

namespace tovrelin::terminal {
namespace {

namespace stdfs = std::filesystem;

// Line feeds separate here, so the piece after the last one counts too: "a\nb" gives two lines,
// "a\n" gives "a" and an empty line, and empty text gives one empty line.
std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find('\n', start);
        result.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return result;
        start = end + 1;
    }
}

TEST(InstallScriptText, Shape) {
    auto script = lines(TmuxInstallation::command);
    // Stops the test on a mismatch, because the fixed indexes and the table of 19 indents below
    // rely on this size.
    ASSERT_EQ(script.size(), 19u);
    EXPECT_NE(TmuxInstallation::command.back(), '\n');
    // The script must search the same folders as the terminal commands, or a tmux it accepts might
    // not be found when a task starts.
    EXPECT_EQ(script[0], TerminalCommands::path);
    EXPECT_EQ(script[2],
              "trap 'tovrelin_install_exit=$?; if [ -n \"${tovrelin_brew_installer:-}\" ]; then /bin/rm -f -- "
              "\"$tovrelin_brew_installer\"; fi; if [ \"$tovrelin_install_exit\" -ne 0 ]; then printf "
              "\"\\nInstallation did not finish. Check the error above, then retry from Tovrelin.\\n\"; fi' EXIT");
    EXPECT_EQ(script[7], "        /usr/bin/curl --fail --show-error --location --proto '=https' --tlsv1.2 \\");
    EXPECT_EQ(script[8].substr(0, 20), "            https://");
    EXPECT_EQ(script[8].substr(script[8].size() - 30), " -o \"$tovrelin_brew_installer\"");
    EXPECT_EQ(script[18], "printf '\\ntmux is ready. Return to Tovrelin to start a task.\\n'");
    const std::size_t indents[] = {0, 0, 0, 0, 4, 8, 8, 8, 12, 8, 4, 4, 4, 4, 0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < script.size(); ++i) {
        EXPECT_EQ(script[i].find_first_not_of(' '), indents[i]) << "line " << i + 1;
    }
}

// The script as the window runs it: a .command file with zsh as interpreter, with stand-ins for
// brew and tmux on the search path and nothing else there.
class TmuxInstallScript : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/h-term-install-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
        stdfs::create_directories(base_ / "home" / ".local" / "bin");
        stdfs::create_directories(base_ / "stubs");
        stdfs::create_directories(base_ / "tmp");
        // The first line names zsh as the interpreter, so run can execute the file directly.
        writeExecutable(base_ / "install-tmux.command", "#!/bin/zsh\n" + std::string(TmuxInstallation::command));
    }
    void TearDown() override {
        std::error_code ignored;
        stdfs::remove_all(base_, ignored);
    }

    static void writeExecutable(const stdfs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
        stdfs::permissions(path, stdfs::perms::owner_all);
    }
    // Must stay free of single quotes, since InstallsThroughBrew places this text inside a
    // single-quoted shell string.
    static std::string tmuxStub() { return "#!/bin/sh\n[ \"$1\" = -V ] && echo \"tmux 9.9-stub\"\nexit 0\n"; }
    // brew records its arguments and, when told to install, runs the given shell lines.
    void installBrew(const std::string& onInstall) {
        // Arguments are appended, so a second call would show as a second line. The search path
        // from run names neither /bin nor /usr/bin, so onInstall should keep to shell builtins and
        // full paths.
        writeExecutable(base_ / "stubs" / "brew", "#!/bin/sh\necho \"$@\" >> \"$HOME/brew.args\"\n" + onInstall);
    }

    ProcessResult run() const {
        ProcessOptions options;
        options.executable = (base_ / "install-tmux.command").string();
        // TMPDIR names a folder that starts empty, so a test can check that nothing is left in it.
        options.environment = {{"HOME", (base_ / "home").string()},
                               {"PATH", (base_ / "stubs").string()},
                               {"TMPDIR", (base_ / "tmp").string()}};
        options.timeout = std::chrono::seconds(30);
        return runProcess(options);
    }
    std::string read(const stdfs::path& path) const {
        std::ifstream in(path);
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }

    stdfs::path base_;
};

constexpr std::string_view kReady = "\ntmux is ready. Return to Tovrelin to start a task.\n";
constexpr std::string_view kFailed =
    "\nInstallation did not finish. Check the error above, then retry from Tovrelin.\n";

TEST_F(TmuxInstallScript, TmuxAlreadyThere) {
    writeExecutable(base_ / "stubs" / "tmux", tmuxStub());
    // This brew fails when called, so an unneeded install would change the status as well as leave
    // brew.args behind.
    installBrew("exit 1\n");
    ProcessResult result = run();
    EXPECT_TRUE(result.exited && result.exitCode == 0);
    EXPECT_EQ(toString(result.output), "tmux 9.9-stub\n" + std::string(kReady));
    EXPECT_FALSE(stdfs::exists(base_ / "home" / "brew.args"));
    EXPECT_TRUE(stdfs::is_empty(base_ / "tmp"));
}

TEST_F(TmuxInstallScript, InstallsThroughBrew) {
    // The installed tmux lands in a folder that the script's search path already names.
    installBrew(
        "[ \"$1 $2\" = 'install tmux' ] || exit 9\n"
        "printf '%s' '" +
        tmuxStub() + "' > \"$HOME/.local/bin/tmux\"\n/bin/chmod 700 \"$HOME/.local/bin/tmux\"\n");
    ProcessResult result = run();
    EXPECT_TRUE(result.exited && result.exitCode == 0) << toString(result.output);
    EXPECT_EQ(toString(result.output), "tmux 9.9-stub\n" + std::string(kReady));
    EXPECT_EQ(read(base_ / "home" / "brew.args"), "install tmux\n");
    EXPECT_TRUE(stdfs::is_empty(base_ / "tmp"));  // nothing downloaded
}

TEST_F(TmuxInstallScript, FailuresEndWithTheirStatusAndTheNotice) {
    struct Case {
        std::string name;
        std::string brew;
        int status;
    };
    // In the first case brew's own status 3 must come through the exit trap unchanged. In the
    // second brew succeeds, and the script's later `command -v tmux` ends it with 1.
    const Case cases[] = {
        {"brew install fails", "echo 'Error: no bottle' >&2\nexit 3\n", 3},
        {"tmux still missing afterwards", "exit 0\n", 1},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        installBrew(test.brew);
        ProcessResult result = run();
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exitCode, test.status);
        std::string output = toString(result.output);
        // Without this check, a shorter output would make the unsigned subtraction below wrap
        // round, and substr would throw.
        ASSERT_GE(output.size(), kFailed.size());
        EXPECT_EQ(output.substr(output.size() - kFailed.size()), kFailed);
        EXPECT_EQ(output.find("tmux is ready"), std::string::npos);
    }
}

}  // namespace
}  // namespace tovrelin::terminal
