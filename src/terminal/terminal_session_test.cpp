/*
 * Pins the exact command texts, the quoting, the id and path rules and the list reader. Most tests
 * walk a table of inputs and expected results, while the command tests compare whole strings, so a
 * changed space or quote fails them. The texts are compared but not run. The hooked start commands
 * and codex overrides are tested here too, partly by rebuilding the expected text from quote and
 * overrides, whose own output other tests fix literally.
 */
#include "terminal/terminal_session.h"

#include <gtest/gtest.h>

namespace tovrelin::terminal {
namespace {

const Uuid kUuid = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
// Spelled out again instead of taken from TerminalCommands, so an edit to the constants fails the
// Constants test rather than changing both sides of the comparison.
constexpr std::string_view kPath = "export PATH=\"$HOME/.local/bin:/opt/homebrew/bin:/usr/local/bin:$PATH\"; ";
constexpr std::string_view kPreamble =
    "export PATH=\"$HOME/.local/bin:/opt/homebrew/bin:/usr/local/bin:$PATH\"; command -v tmux >/dev/null || { echo "
    "TOVRELIN_TMUX_MISSING >&2; exit 71; }; ";

TEST(TerminalTool, CasesTextsAndReading) {
    struct Case {
        TerminalTool tool;
        std::string_view raw;
        std::string_view title;
    };
    const Case cases[] = {{TerminalTool::codex, "codex", "Codex CLI"},
                          {TerminalTool::claude, "claude", "Claude Code"},
                          {TerminalTool::copilot, "copilot", "GitHub Copilot CLI"},
                          {TerminalTool::shell, "shell", "Terminal"}};
    // Stops the test when the counts differ, as the loop below indexes both arrays with the same
    // number.
    ASSERT_EQ(TerminalTool::allCases().size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(TerminalTool::allCases()[i], cases[i].tool);
        EXPECT_EQ(cases[i].tool.rawValue(), cases[i].raw);
        EXPECT_EQ(cases[i].tool.id(), cases[i].raw);
        EXPECT_EQ(cases[i].tool.title(), cases[i].title);
        EXPECT_EQ(TerminalTool::fromRawValue(cases[i].raw), cases[i].tool);
    }
    // Near misses: a different case, the empty text, an unknown tool and a trailing space must all
    // fail, since reading neither trims nor folds case.
    for (std::string_view other : {"Codex", "CLAUDE", "", "bash", "shell "}) {
        EXPECT_FALSE(TerminalTool::fromRawValue(other)) << other;
    }
}

TEST(TerminalCommands, Quote) {
    // The lone quote shows the pattern at its barest: an empty pair, then the double-quoted quote,
    // then another empty pair. The last row shows that $, double quotes, backticks and backslashes
    // pass through unchanged, as they have no meaning inside single quotes.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "''"},
        {"plain", "'plain'"},
        {"a'b", "'a'\"'\"'b'"},
        {"'", "''\"'\"''"},
        {"$HOME \"x\" `y` \\", "'$HOME \"x\" `y` \\'"},
    };
    for (auto [text, quoted] : cases) EXPECT_EQ(TerminalCommands::quote(text), quoted) << text;
}

TEST(TerminalCommands, Constants) {
    EXPECT_EQ(TerminalCommands::path, kPath);
    // The 71 bytes include the closing "; ", which lets a further command be appended directly.
    // The preamble adds 76 bytes for the tmux check, giving 147.
    EXPECT_EQ(TerminalCommands::path.size(), 71u);
    EXPECT_EQ(TerminalCommands::preamble, kPreamble);
    EXPECT_EQ(TerminalCommands::preamble.size(), 147u);
    // Finding no server or no sessions counts as success: the case branch runs ":", so the command
    // prints nothing and exits with 0. Other failures send tmux's message to stderr and keep its
    // exit code. The fields are separated by real tab characters, which is what parseList splits
    // on.
    EXPECT_EQ(TerminalCommands::list,
              std::string(kPreamble) +
                  "result=$(tmux -u list-sessions -F '#{session_name}\t#{session_path}\t#{session_attached}' 2>&1); "
                  "code=$?; if [ \"$code\" -eq 0 ]; then printf '%s\\n' \"$result\"; else case \"$result\" in *'no "
                  "server running'*|*'no sessions'*|*'No such file or directory'*) : ;; *) printf '%s\\n' "
                  "\"$result\" >&2; exit \"$code\" ;; esac; fi");
}

TEST(TerminalSession, DirectoryRule) {
    // One slash and 4095 letters make exactly 4096 bytes, the longest path accepted; the table
    // then adds one more byte to cross the limit.
    const std::string longest = "/" + std::string(4095, 'd');
    // Besides ASCII controls, the refused rows hold a C1 control, a zero-width space, a byte order
    // mark, a bidirectional override, a tag character, invalid UTF-8 and an overlong slash. The
    // literals after \x7f and \x85 are split because the next letters are hex digits and would
    // join the escape. The NUL row passes its length, as the text would otherwise end at the zero
    // byte.
    const std::pair<std::string, bool> cases[] = {
        {"/", true},
        {"/Users/me/project", true},
        {"/Users/me/Проект 🚀/", true},
        {longest, true},
        {longest + "d", false},
        {"", false},
        {"relative/path", false},
        {"/with\ttab", false},
        {"/with\nline", false},
        {"/with\rreturn", false},
        {"/with\x7f"
         "delete",
         false},
        {"/c1\xc2\x85"
         "control",
         false},
        {"/zero\xe2\x80\x8bwidth", false},
        {"/bom\xef\xbb\xbf", false},
        {"/bidi\xe2\x80\xae", false},
        {"/tag\xf3\xa0\x80\x81", false},
        {"/bad\xff"
         "utf8",
         false},
        {"/overlong\xc0\xaf", false},
        {std::string("/nul\0x", 6), false},
    };
    for (const auto& [directory, accepted] : cases) {
        if (accepted) {
            TerminalSession session(TerminalTool::codex, directory, kUuid);
            EXPECT_EQ(session.directory, directory);
            EXPECT_FALSE(session.attached);
            EXPECT_EQ(session.id, "tovrelin-codex-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
        } else {
            // If the constructor does not throw, ADD_FAILURE reports the path. An exception of
            // another type is not caught here and fails the test through GoogleTest.
            try {
                TerminalSession session(TerminalTool::codex, directory, kUuid);
                ADD_FAILURE() << "accepted " << directory;
            } catch (const TerminalSessionError& error) {
                EXPECT_EQ(error.errorCase(), TerminalSessionErrorCase::invalidDirectory);
            }
        }
    }
}

TEST(TerminalSession, Title) {
    // A trailing slash does not produce an empty title, and the root folder, which has no last
    // component, keeps "/".
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/Users/me/project", "project"}, {"/Users/me/project/", "project"}, {"/", "/"}, {"/a b", "a b"}};
    for (auto [directory, title] : cases) {
        EXPECT_EQ(TerminalSession(TerminalTool::shell, std::string(directory), kUuid).title(), title) << directory;
    }
}

TEST(TerminalSession, ManagedID) {
    // The second id has version digit c and variant digit 0, so those digits are not restricted.
    // The braced and hyphenless forms fail because an id must equal its own rendering. In
    // "shell-shell-" the tool prefix fits, but what follows is not a UUID.
    const std::pair<std::string_view, bool> cases[] = {
        {"tovrelin-shell-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", true},
        {"tovrelin-codex-01234567-89ab-cdef-0123-456789abcdef", true},
        {"tovrelin-copilot-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", true},
        {"tovrelin-shell-AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE", false},
        {"tovrelin-shell-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee ", false},
        {" tovrelin-shell-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", false},
        {"tovrelin-bash-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", false},
        {"tovrelin-Shell-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", false},
        {"tovrelin-shell-", false},
        {"tovrelin-shell", false},
        {"tovrelin-shell-{aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee}", false},
        {"tovrelin-shell-aaaaaaaabbbb4ccc8dddeeeeeeeeeeee", false},
        {"tovrelin-shell-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee-x", false},
        {"tovrelin-shell-shell-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", false},
        {"", false},
    };
    for (auto [text, managed] : cases) EXPECT_EQ(TerminalSession::isManagedID(text), managed) << text;
}

TEST(TerminalSession, ParseList) {
    // The names sort as a, b, c because claude, codex and shell differ before the UUID is reached,
    // so the UUID digits do not affect the order here.
    const std::string a = "tovrelin-claude-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
    const std::string b = "tovrelin-codex-11111111-2222-4333-8444-555555555555";
    const std::string c = "tovrelin-shell-66666666-7777-4888-9999-000000000000";
    struct Expected {
        std::string id;
        TerminalTool tool;
        std::string directory;
        bool attached;
    };
    struct Case {
        std::string name;
        std::string output;
        std::vector<Expected> expected;
    };
    // "+1" and "-3" both count as attached, and the "-3" row also shows that the last line needs
    // no line break. Past 64 bits, 9223372036854775808 drops its line while -9223372036854775808
    // still fits. A line with a missing or additional tab is dropped whole, as is one whose count
    // ends in a carriage return, since the text is split on line feeds alone.
    const Case cases[] = {
        {"empty", "", {}},
        {"only blank lines", "\n\n", {}},
        {"sorted by id, attached counts",
         c + "\t/c\t2\n" + a + "\t/a dir\t0\n" + b + "\t/\t+1\n",
         {{a, TerminalTool::claude, "/a dir", false},
          {b, TerminalTool::codex, "/", true},
          {c, TerminalTool::shell, "/c", true}}},
        {"foreign sessions ignored",
         "main\t/root\t1\n0\t/\t0\n" + a + "\t/a\t-3",
         {{a, TerminalTool::claude, "/a", true}}},
        {"first of repeated ids wins",
         a + "\t/first\t0\n" + a + "\t/second\t1\n",
         {{a, TerminalTool::claude, "/first", false}}},
        {"bad attached counts", a + "\t/a\t\n" + b + "\t/b\tx\n" + c + "\t/c\t1x\n", {}},
        {"sign without digits", a + "\t/a\t+\n" + b + "\t/b\t-\n" + c + "\t/c\t+-1\n", {}},
        {"count past 64 bits",
         a + "\t/a\t9223372036854775808\n" + b + "\t/b\t-9223372036854775808\n",
         {{b, TerminalTool::codex, "/b", true}}},
        {"wrong field counts", a + "\t/a\t0\textra\n" + b + "\t/b\n" + c, {}},
        {"bad directories", a + "\trelative\t0\n" + b + "\t\t0\n", {}},
        {"upper-case uuid", "tovrelin-claude-AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE\t/a\t0\n", {}},
        {"carriage return stays in the count", a + "\t/a\t0\r\n", {}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        auto sessions = TerminalSession::parseList(test.output);
        // Must stop the case on a difference, because the loop indexes the expected list by the
        // position of the parsed one.
        ASSERT_EQ(sessions.size(), test.expected.size());
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            EXPECT_EQ(sessions[i].id, test.expected[i].id);
            EXPECT_EQ(sessions[i].tool, test.expected[i].tool);
            EXPECT_EQ(sessions[i].directory, test.expected[i].directory);
            EXPECT_EQ(sessions[i].attached, test.expected[i].attached);
        }
    }
}

TEST(TerminalSession, PlainCommands) {
    TerminalSession codex(TerminalTool::codex, "/Users/me/project", kUuid);
    // The expected text shows both quoting layers. The quotes around the zsh argument appear as
    // '"'"' because tmux's argument is quoted around them, so the end reads '"'"' for the inner
    // closing quote and then ' for the outer one.
    EXPECT_EQ(codex.startCommand(),
              "export PATH=\"$HOME/.local/bin:/opt/homebrew/bin:/usr/local/bin:$PATH\"; command -v tmux >/dev/null || "
              "{ echo TOVRELIN_TMUX_MISSING >&2; exit 71; }; command -v codex >/dev/null || { echo "
              "TOVRELIN_TOOL_MISSING >&2; exit 72; }; tmux new-session -d -s "
              "'tovrelin-codex-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee' -c '/Users/me/project' '/bin/zsh -lc "
              "'\"'\"'export PATH=\"$HOME/.local/bin:/opt/homebrew/bin:/usr/local/bin:$PATH\"; exec "
              "codex'\"'\"''");

    TerminalSession shell(TerminalTool::shell, "/it's", kUuid);
    // The shell tool gets no tool check after the preamble, and it is started as a login shell by
    // its full path. The folder /it's is quoted once, as it is read by the outer shell alone.
    EXPECT_EQ(shell.startCommand(),
              std::string(kPreamble) +
                  "tmux new-session -d -s 'tovrelin-shell-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee' -c '/it'\"'\"'s' "
                  "'/bin/zsh -lc '\"'\"'export PATH=\"$HOME/.local/bin:/opt/homebrew/bin:/usr/local/bin:$PATH\"; exec "
                  "/bin/zsh -l'\"'\"''");
    // The "=" stands inside the quotes, so the shell hands tmux the mark and the name as one
    // argument.
    EXPECT_EQ(shell.attachCommand(), std::string(kPreamble) +
                                         "exec tmux -u attach-session -t "
                                         "'=tovrelin-shell-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee'");
    EXPECT_EQ(shell.removeCommand(),
              std::string(kPreamble) + "tmux kill-session -t '=tovrelin-shell-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee'");
}

TEST(TerminalSession, HookedShellAndRemoteStart) {
    TerminalSession shell(TerminalTool::shell, "/p", kUuid);
    // The bridge path is read by three shells in turn, so it is quoted three times. Its single
    // apostrophe grows to 5 characters at the first layer, 17 at the second and 53 at the third,
    // because each layer replaces every single quote it finds by five characters. The folder needs
    // one layer and the zsh argument two.
    EXPECT_EQ(
        shell.startCommand("/b/it's"),
        "export PATH=\"$HOME/.local/bin:/opt/homebrew/bin:/usr/local/bin:$PATH\"; command -v tmux >/dev/null || { echo "
        "TOVRELIN_TMUX_MISSING >&2; exit 71; }; tmux new-session -d -s "
        "'tovrelin-shell-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee' -c '/p' '/bin/zsh -lc '\"'\"'export "
        "PATH=\"$HOME/.local/bin:/opt/homebrew/bin:/usr/local/bin:$PATH\"; /bin/zsh -l; tovrelin_exit_code=$?; "
        "'\"'\"'\"'\"'\"'\"'\"'\"'/b/"
        "it'\"'\"'\"'\"'\"'\"'\"'\"'\"'\"'\"'\"'\"'\"'\"'\"'\"'\"'\"'\"'\"'\"'\"'\"'\"'\"'s'"
        "\"'\"'\"'\"'\"'\"'\"'\"' exit '\"'\"'\"'\"'\"'\"'\"'\"'tovrelin-shell-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee'\"'"
        "\"'\"'\"'\"'\"'\"'\"' \"$tovrelin_exit_code\"; exit \"$tovrelin_exit_code\"'\"'\"''");

    // The folder test comes first and exits with 73. Then the shell chooses between two complete
    // start commands, each with its own preamble: the hooked one if the bridge is executable
    // there, otherwise the plain one, which runs the shell through exec.
    EXPECT_EQ(
        shell.remoteStartCommand("/b/t"),
        "[ -d '/p' ] && [ -x '/p' ] || { echo TOVRELIN_DIRECTORY_UNAVAILABLE >&2; exit 73; }; if [ -x '/b/t' ]; then "
        "export PATH=\"$HOME/.local/bin:/opt/homebrew/bin:/usr/local/bin:$PATH\"; command -v tmux >/dev/null || { echo "
        "TOVRELIN_TMUX_MISSING >&2; exit 71; }; tmux new-session -d -s "
        "'tovrelin-shell-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee' -c '/p' '/bin/zsh -lc '\"'\"'export "
        "PATH=\"$HOME/.local/bin:/opt/homebrew/bin:/usr/local/bin:$PATH\"; /bin/zsh -l; tovrelin_exit_code=$?; "
        "'\"'\"'\"'\"'\"'\"'\"'\"'/b/t'\"'\"'\"'\"'\"'\"'\"'\"' exit "
        "'\"'\"'\"'\"'\"'\"'\"'\"'tovrelin-shell-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee'\"'\"'\"'\"'\"'\"'\"'\"' "
        "\"$tovrelin_exit_code\"; exit \"$tovrelin_exit_code\"'\"'\"''; else export "
        "PATH=\"$HOME/.local/bin:/opt/homebrew/bin:/usr/local/bin:$PATH\"; command -v tmux >/dev/null || { echo "
        "TOVRELIN_TMUX_MISSING >&2; exit 71; }; tmux new-session -d -s "
        "'tovrelin-shell-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee' -c '/p' '/bin/zsh -lc '\"'\"'export "
        "PATH=\"$HOME/.local/bin:/opt/homebrew/bin:/usr/local/bin:$PATH\"; exec /bin/zsh -l'\"'\"''; fi");
}

TEST(TerminalSession, HookedCopilotHasOnlyTheExitReport) {
    TerminalSession copilot(TerminalTool::copilot, "/p", kUuid);
    std::string command = copilot.startCommand("/b/t");
    EXPECT_NE(command.find("command -v copilot >/dev/null || { echo TOVRELIN_TOOL_MISSING >&2; exit 72; }; "),
              std::string::npos);
    // The tool runs without exec, so the shell is still there to read $? afterwards.
    EXPECT_NE(command.find("$PATH\"; copilot; tovrelin_exit_code=$?; "), std::string::npos);
    // The absence of "hook" proves something because neither the folder nor the bridge path in
    // this test contains the word.
    EXPECT_EQ(command.find("hook"), std::string::npos);
    EXPECT_EQ(command.find("--settings"), std::string::npos);
}

TEST(TerminalSession, BadBridgePathBuildsNothing) {
    for (TerminalTool tool : TerminalTool::allCases()) {
        TerminalSession session(tool, "/p", kUuid);
        // A relative path, a line break, an empty path and a zero-width space each break a
        // different part of the path rule. They must throw for every tool, including copilot and
        // shell, which have no hooks but still report their exit status through the bridge.
        for (std::string_view bridge : {"relative/bridge", "/with\nline", "", "/zw\xe2\x80\x8b"}) {
            EXPECT_THROW(session.startCommand(bridge), TerminalSessionError) << bridge;
            EXPECT_THROW(session.remoteStartCommand(bridge), TerminalSessionError) << bridge;
        }
    }
}

TEST(CodexTaskHooks, Overrides) {
    const std::string sessionID = "tovrelin-codex-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
    auto overrides =
        CodexTaskHooks::overrides("/Applications/Tovrelin.app/Contents/Resources/Tools/TovrelinTaskBridge", sessionID);
    // One notify entry and four hook entries.
    ASSERT_EQ(overrides.size(), 5u);
    EXPECT_EQ(overrides[0],
              "notify=[\"/Applications/Tovrelin.app/Contents/Resources/Tools/TovrelinTaskBridge\",\"notify\","
              "\"tovrelin-codex-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee\",\"codex\"]");
    // Two notations nest here: single quotes for the shell that runs the hook, inside the double
    // quotes of a JSON string. The notify entry above has no single quotes, as it is a list of
    // separate arguments.
    const std::string command =
        "\"'/Applications/Tovrelin.app/Contents/Resources/Tools/TovrelinTaskBridge' hook "
        "'tovrelin-codex-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee' codex\"";
    const char* events[] = {"PermissionRequest", "PreToolUse", "PostToolUse", "PostModelRequest"};
    for (int i = 0; i < 4; ++i) {
        // The index is shifted by one because the notify entry comes first.
        EXPECT_EQ(overrides[i + 1], std::string("hooks.") + events[i] +
                                        "=[{hooks=[{type=\"command\",command=" + command + ",timeout=2}]}]");
    }

    // Quotes and backslashes are escaped as JSON asks; slashes and non-ASCII text stay as they are.
    auto odd = CodexTaskHooks::overrides("/b/\"q\"\\é", sessionID);
    // The path /b/"q"\é becomes /b/\"q\"\\é in JSON. In the hook entry the shell's single quotes
    // stay unescaped, since JSON gives them no meaning.
    EXPECT_EQ(odd[0], "notify=[\"/b/\\\"q\\\"\\\\é\",\"notify\",\"" + sessionID + "\",\"codex\"]");
    EXPECT_EQ(odd[1], "hooks.PermissionRequest=[{hooks=[{type=\"command\",command=\"'/b/\\\"q\\\"\\\\é' hook '" +
                          sessionID + "' codex\",timeout=2}]}]");
}

TEST(TerminalSession, CodexStartPassesEachOverrideQuoted) {
    TerminalSession codex(TerminalTool::codex, "/p", kUuid);
    std::string expectedTool = "codex";
    // The expected text is built with overrides and quote, so this test checks how the pieces are
    // put together; their contents are fixed by the Overrides and Quote tests.
    for (const std::string& item : CodexTaskHooks::overrides("/b/t", codex.id)) {
        expectedTool += " -c " + TerminalCommands::quote(item);
    }
    std::string inner = std::string(kPath) + expectedTool + "; tovrelin_exit_code=$?; '/b/t' exit '" + codex.id +
                        "' \"$tovrelin_exit_code\"; exit \"$tovrelin_exit_code\"";
    // The inner text is quoted for zsh -c and the result again for tmux, so each override ends up
    // under three layers of quotes.
    EXPECT_EQ(codex.startCommand("/b/t"),
              std::string(kPreamble) +
                  "command -v codex >/dev/null || { echo TOVRELIN_TOOL_MISSING >&2; exit 72; }; tmux new-session -d "
                  "-s '" +
                  codex.id + "' -c '/p' " + TerminalCommands::quote("/bin/zsh -lc " + TerminalCommands::quote(inner)));
}

TEST(TerminalHostTrust, Assess) {
    // With nothing saved, even an empty presented key asks for confirmation.
    EXPECT_EQ(assessTerminalHostTrust("", std::nullopt), TerminalHostTrust::needsConfirmation);
    EXPECT_EQ(assessTerminalHostTrust("key", std::nullopt), TerminalHostTrust::needsConfirmation);
    EXPECT_EQ(assessTerminalHostTrust("key", std::string("key")), TerminalHostTrust::trusted);
    // One trailing space makes the key a changed one, as the comparison does not trim.
    EXPECT_EQ(assessTerminalHostTrust("key", std::string("key ")), TerminalHostTrust::changed);
    EXPECT_EQ(assessTerminalHostTrust("key", std::string("")), TerminalHostTrust::changed);
}

}  // namespace
}  // namespace tovrelin::terminal
