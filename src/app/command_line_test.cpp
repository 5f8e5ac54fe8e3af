#include "app/command_line.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>

#include "base/process.h"
#include "base/testing/openssl_cli.h"  // TempDir

namespace tovrelin::app {
namespace {

const std::string kApp = TOVRELIN_BINARY_DIR "/Tovrelin.app/Contents/MacOS/Tovrelin";

// Help and the version win wherever they stand; otherwise the whole line is read before Qt: the
// login option and Qt's documented options (with their values) pass, the first other one is
// refused. Once Qt has taken its own, anything left but ours is refused.
TEST(CommandLineTest, HelpAndVersionFirstThenOnlyOurOwnAndQtsOptions) {
    using Action = CommandLine::Action;
    struct Case {
        std::vector<std::string> arguments;
        bool qtTookItsOwn;
        Action action;
        bool autostart;
        std::string refused;
    };
    const Case cases[] = {
        {{}, false, Action::run, false, ""},
        {{"--autostart", "--help"}, false, Action::help, false, ""},
        {{"-h"}, true, Action::help, false, ""},
        {{"--bogus", "--version"}, false, Action::version, false, ""},
        {{"--autostart"}, false, Action::run, true, ""},
        {{"--bogus"}, false, Action::refuse, false, "--bogus"},
        {{"foo.txt"}, false, Action::refuse, false, "foo.txt"},
        {{"--autostart", "--bogus", "x"}, false, Action::refuse, true, "--bogus"},
        // Qt's options, their values taken with them: a value is not refused as a file name.
        {{"-platform", "xcb", "--autostart"}, false, Action::run, true, ""},
        {{"-display", ":1", "-reverse", "-style=Fusion", "-stylesheet", "a.qss"}, false, Action::run, false, ""},
        {{"-qmljsdebugger=port:1234"}, false, Action::run, false, ""},
        // A Qt option without its value, or with a value it does not take, or a near name.
        {{"-platform"}, false, Action::refuse, false, "-platform"},
        {{"-qmljsdebugger"}, false, Action::refuse, false, "-qmljsdebugger"},
        {{"-reverse=1"}, false, Action::refuse, false, "-reverse=1"},
        {{"-platformx", "xcb"}, false, Action::refuse, false, "-platformx"},
        {{"-"}, false, Action::refuse, false, "-"},
        // After Qt: only ours.
        {{}, true, Action::run, false, ""},
        {{"--autostart"}, true, Action::run, true, ""},
        {{"-platform", "xcb"}, true, Action::refuse, false, "-platform"},
        {{"file.txt"}, true, Action::refuse, false, "file.txt"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& argument : c.arguments) shown += argument + " ";
        SCOPED_TRACE(shown + (c.qtTookItsOwn ? "(after Qt)" : "(before Qt)"));
        const CommandLine line = readCommandLine(c.arguments, c.qtTookItsOwn);
        EXPECT_EQ(line.action, c.action);
        EXPECT_EQ(line.autostart, c.autostart);
        EXPECT_EQ(line.refused, c.refused);
    }
}

// The program itself with no display and no bus, as from a text console or over SSH: every
// command line ends with an answer and an exit code, never with a signal (Qt aborts when it finds
// no display, and the refusal must come before Qt starts).
TEST(CommandLineTest, TheProgramAnswersEveryCommandLineWithoutADisplay) {
    ASSERT_TRUE(std::filesystem::exists(kApp)) << kApp;
    testing::TempDir home;
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string output;  // what the output starts with
    };
    const Case cases[] = {
        {{"--bogus"}, 2, "Tovrelin: Unknown option: --bogus\nUsage: Tovrelin"},
        {{"foo.txt"}, 2, "Tovrelin: Unknown option: foo.txt\nUsage: Tovrelin"},
        {{"--autostart", "-x"}, 2, "Tovrelin: Unknown option: -x\nUsage: Tovrelin"},
        {{"-platform"}, 2, "Tovrelin: Unknown option: -platform\nUsage: Tovrelin"},
        {{"--help", "foo.txt"}, 0, "Usage: Tovrelin"},
        {{"--version"}, 0, "Tovrelin "},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& argument : c.arguments) shown += argument + " ";
        SCOPED_TRACE(shown);
        ProcessOptions options;
        options.executable = kApp;
        options.arguments = c.arguments;
        options.environment = {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
        options.timeout = std::chrono::seconds(60);
        const ProcessResult result = runProcess(options);
        const std::string output(result.output.begin(), result.output.end());
        ASSERT_TRUE(result.exited) << "ended by signal " << result.signal << "\n" << output;
        EXPECT_EQ(result.exitCode, c.exitCode) << output;
        EXPECT_EQ(output.rfind(c.output, 0), 0u) << output;
    }
}

// Help and a refusal are read in a terminal, whose language is the locale's, not the one chosen
// for the windows (a terminal may have no font for Korean, and a window's choice may not be the
// shell's). The C locale reads English; LANGUAGE's first choice wins over a set locale, as
// message catalogues take it.
TEST(CommandLineTest, TerminalTextFollowsTheLocaleNotTheWindowsLanguage) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> locale;
        bool korean;
    };
    const Case cases[] = {
        {"an English locale", {{"LANG", "en_US.UTF-8"}}, false},
        {"the C locale", {{"LANG", "C.UTF-8"}}, false},
        {"no locale", {}, false},
        {"a Korean locale", {{"LANG", "ko_KR.UTF-8"}}, true},
        {"messages Korean", {{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "ko_KR.UTF-8"}}, true},
        {"messages English", {{"LANG", "ko_KR.UTF-8"}, {"LC_MESSAGES", "en_US.UTF-8"}}, false},
        {"everything English", {{"LC_ALL", "en_US.UTF-8"}, {"LC_MESSAGES", "ko_KR.UTF-8"}}, false},
        {"everything Korean", {{"LC_ALL", "ko_KR.UTF-8"}, {"LANG", "en_US.UTF-8"}}, true},
        {"LANGUAGE first", {{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "ko:en"}}, true},
        {"LANGUAGE under the C locale", {{"LANG", "C"}, {"LANGUAGE", "ko"}}, false},
    };
    // The windows' choice is each time the other language: it must not matter.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir home;
        std::filesystem::create_directories(home.path() / ".config/Tovrelin");
        std::ofstream(home.path() / ".config/Tovrelin/defaults.json")
            << (c.korean ? R"({"appLanguage": "en"})" : R"({"appLanguage": "ko"})");
        for (const auto& [arguments, korean, english] :
             {std::tuple{std::vector<std::string>{"--help"}, "사용법: Tovrelin", "Usage: Tovrelin"},
              std::tuple{std::vector<std::string>{"--bogus"}, "Tovrelin: 알 수 없는 옵션: --bogus\n사용법: Tovrelin",
                         "Tovrelin: Unknown option: --bogus\nUsage: Tovrelin"}}) {
            ProcessOptions options;
            options.executable = kApp;
            options.arguments = arguments;
            options.environment = {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}};
            for (const auto& [name, value] : c.locale) options.environment.emplace_back(name, value);
            options.timeout = std::chrono::seconds(60);
            const ProcessResult result = runProcess(options);
            const std::string output(result.output.begin(), result.output.end());
            EXPECT_EQ(output.rfind(c.korean ? korean : english, 0), 0u) << output;
        }
    }
    struct Direct {
        std::map<std::string, std::string> environment;
        bool korean;
    };
    for (const auto& [environment, korean] :
         {Direct{{{"LANG", "ko_KR.UTF-8"}}, true}, Direct{{{"LANG", "en_GB.UTF-8"}}, false},
          Direct{{{"LANG", "POSIX"}, {"LANGUAGE", "ko"}}, false}}) {
        const auto read = [&](const char* name) -> const char* {
            const auto found = environment.find(name);
            return found == environment.end() ? nullptr : found->second.c_str();
        };
        EXPECT_EQ(terminalLanguage(read) == language::AppLanguage::korean, korean);
    }
}

}  // namespace
}  // namespace tovrelin::app
