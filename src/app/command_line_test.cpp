#include "app/command_line.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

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

// Qt's platform needs a display server only when it is a desktop one (X11 or Wayland, or Qt's
// own choice); DISPLAY or WAYLAND_DISPLAY then names the server, an empty one names none.
TEST(CommandLineTest, OnlyADesktopPlatformWithoutADisplayLacksTheDesktopSession) {
    struct Case {
        std::vector<std::string> arguments;
        const char* qtPlatform;
        const char* display;
        const char* waylandDisplay;
        bool lacking;
    };
    const Case cases[] = {
        {{}, nullptr, nullptr, nullptr, true},
        {{"--autostart"}, "", "", "", true},
        {{}, "xcb", nullptr, nullptr, true},
        {{}, "wayland;xcb", nullptr, nullptr, true},
        {{}, nullptr, ":0", nullptr, false},
        {{}, nullptr, nullptr, "wayland-0", false},
        {{}, "offscreen", nullptr, nullptr, false},
        {{"-platform", "offscreen"}, "xcb", nullptr, nullptr, false},
        {{"-platform", "xcb"}, "offscreen", nullptr, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.qtPlatform ? c.qtPlatform : "(no platform)") << " "
                                          << (c.display ? c.display : "(no DISPLAY)") << " "
                                          << (c.waylandDisplay ? c.waylandDisplay : "(no WAYLAND_DISPLAY)") << " "
                                          << c.arguments.size() << " arguments");
        EXPECT_EQ(withoutDesktopSession(c.arguments, c.qtPlatform, c.display, c.waylandDisplay), c.lacking);
    }
}

// Started from a text console or an SSH login, with or without the login option: it says that
// it needs the desktop session and ends with 1, never with Qt's abort. Run as root it first says
// that root cannot be used; run as an ordinary user it does not.
TEST(CommandLineTest, WithoutADesktopSessionTheProgramSaysSoAndEnds) {
    ASSERT_TRUE(std::filesystem::exists(kApp)) << kApp;
    const std::string rootEnglish =
        "Tovrelin: Connections to this computer cannot use this user account. Log in as a normal user, "
        "not root, and start Tovrelin there.\n";
    const std::string rootKorean =
        "Tovrelin: 이 사용자 계정으로는 컴퓨터 연결을 쓸 수 없습니다. root가 아닌 일반 "
        "사용자로 로그인해 Tovrelin를 실행하세요.\n";
    const std::string noSessionEnglish =
        "Tovrelin: Tovrelin needs a desktop session, and neither DISPLAY nor WAYLAND_DISPLAY is set. Start it in "
        "your desktop (its applications menu, or a terminal there), not from an SSH login or a text console.\n";
    const std::string noSessionKorean =
        "Tovrelin: Tovrelin는 데스크톱 세션에서만 실행됩니다. DISPLAY도 WAYLAND_DISPLAY도 설정되어 있지 않습니다. "
        "SSH 로그인이나 텍스트 콘솔이 아닌 데스크톱(애플리케이션 메뉴나 그 안의 터미널)에서 시작하세요.\n";
    // An ordinary user to run as when the test runs as root (scripts/test-setup makes it).
    const passwd* user = ::geteuid() == 0 ? ::getpwnam("tovrelin-test") : nullptr;
    struct Case {
        std::vector<std::string> arguments;
        const char* language;
        bool asOrdinaryUser;
    };
    const Case cases[] = {
        {{}, "en", false}, {{"--autostart"}, "en", false}, {{}, "ko", false}, {{"--autostart"}, "en", true},
        {{}, "ko", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.arguments.size() << " arguments, " << c.language
                                          << (c.asOrdinaryUser ? ", as an ordinary user" : ""));
        if (c.asOrdinaryUser && ::geteuid() == 0 && !user) FAIL() << "no tovrelin-test user (scripts/test-setup)";
        testing::TempDir home;
        std::filesystem::create_directories(home.path() / ".config" / "Tovrelin");
        std::ofstream(home.path() / ".config" / "Tovrelin" / "defaults.json")
            << R"({"appLanguage": ")" << (std::string(c.language) == "ko" ? "en" : "ko") << "\"}";
        ProcessOptions options;
        options.executable = kApp;
        options.arguments = c.arguments;
        // The terminal's language is the locale's; the windows' stored choice is the other one.
        options.environment = {{"HOME", home.path().string()},
                               {"PATH", "/usr/bin:/bin"},
                               {"LANG", std::string(c.language) == "ko" ? "ko_KR.UTF-8" : "C.UTF-8"}};
        options.timeout = std::chrono::seconds(60);
        bool asRoot = ::geteuid() == 0;
        if (c.asOrdinaryUser && user) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
                ASSERT_EQ(::chown(entry.path().c_str(), user->pw_uid, user->pw_gid), 0);
            }
            ASSERT_EQ(::chown(home.path().c_str(), user->pw_uid, user->pw_gid), 0);
            options.credentials = ProcessCredentials{user->pw_uid, user->pw_gid};
            asRoot = false;
        }
        const ProcessResult result = runProcess(options);
        const std::string output(result.output.begin(), result.output.end());
        ASSERT_TRUE(result.exited) << "ended by signal " << result.signal << "\n" << output;
        EXPECT_EQ(result.exitCode, 1) << output;
        const bool korean = std::string(c.language) == "ko";
        EXPECT_EQ(output, (asRoot ? (korean ? rootKorean : rootEnglish) : std::string()) +
                              (korean ? noSessionKorean : noSessionEnglish));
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
