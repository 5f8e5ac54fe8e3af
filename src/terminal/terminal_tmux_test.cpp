// The command texts run under the real zsh and tmux, with stand-ins for the AI tools and the
// bridge tool that record what reaches them.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "terminal/terminal_session.h"

namespace tovrelin::terminal {
namespace {

namespace stdfs = std::filesystem;

// Reads the whole file byte for byte. A file that cannot be opened gives an empty string, not an
// error, so callers that must tell the two apart check for existence first.
std::string readText(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// The temporary stream is destroyed at the end of its statement, so the text is flushed and the
// file closed before the mode changes and before anything tries to execute it.
void writeScript(const stdfs::path& path, const std::string& text) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    stdfs::permissions(path, stdfs::perms::owner_all);
}

// NUL ends each item here rather than separating items: "a\0b\0" gives {"a", "b"}, a lone NUL
// gives one empty string, and empty text gives no items. Text after the last NUL is dropped.
std::vector<std::string> splitNul(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
        parts.push_back(text.substr(start, end - start));
    }
    return parts;
}

// Polls every 20 ms and returns false once 20 seconds have passed. The predicate runs at least
// once, and the clock is read only between calls, so a slow predicate can stretch the limit.
template <class Predicate>
bool waitUntil(Predicate predicate) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

struct BridgeCall {
    std::vector<std::string> arguments;
    // Unset when the call left no .stdin file, which differs from a hook call whose input was
    // empty.
    std::optional<std::string> input;
};

class TmuxTerminalSession : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/h-term-tmux-XXXXXX";
        // mkdtemp replaces the X characters in the buffer itself, so base_ may take the name only
        // after this call.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
        home_ = base_ / "home";
        tmuxDir_ = base_ / "tmux";
        // The space here, and the space and apostrophe in the bridge path, make a start command
        // fail if it does not quote its paths for every shell they pass through.
        project_ = base_ / "my project";
        bridge_ = base_ / "bridge dir" / "it's bridge";
        stdfs::create_directories(home_ / ".local" / "bin");
        stdfs::create_directories(tmuxDir_);
        stdfs::create_directories(project_);
        // Records every call: its arguments, and standard input for the hook verb (the other verbs
        // run with the pane's terminal on standard input).
        writeScript(bridge_,
                    "#!/bin/sh\n"
                    "dir=\"$HOME/bridge-calls\"\n"
                    "mkdir -p \"$dir\"\n"
                    "call=$(mktemp \"$dir/call.XXXXXX\")\n"
                    "if [ \"$1\" = hook ]; then cat > \"$call.stdin\"; fi\n"
                    "printf '%s\\0' \"$@\" > \"$call.tmp\" && mv \"$call.tmp\" \"$call.args\"\n");
    }

    void TearDown() override {
        // Only the server of this test, by its own socket.
        ProcessOptions kill;
        kill.executable = "/usr/bin/tmux";
        // tmux puts its default socket at tmux-<user id>/default below TMUX_TMPDIR. This call does
        // not set that variable, so it names the socket in full. It must run before the folder
        // that holds the socket is removed.
        kill.arguments = {"-S", (tmuxDir_ / ("tmux-" + std::to_string(::geteuid())) / "default").string(),
                          "kill-server"};
        kill.output = ProcessOptions::Output::Discard;
        kill.timeout = std::chrono::seconds(10);
        // A failure to run tmux must not keep the folder below from being removed. A test that
        // never started a server also ends here, with a kill-server that has nothing to stop.
        try {
            runProcess(kill);
        } catch (const std::exception&) {
        }
        std::error_code ignored;
        stdfs::remove_all(base_, ignored);
    }

    Environment environment(const std::string& path = "/usr/bin:/bin") const {
        return {{"HOME", home_.string()}, {"TMUX_TMPDIR", tmuxDir_.string()}, {"PATH", path}, {"LANG", "C.UTF-8"}};
    }

    // As the terminal-tasks window runs them: zsh -lc, output and errors on one pipe, 15 s limit.
    ProcessResult run(const std::string& command, const std::string& path = "/usr/bin:/bin") const {
        ProcessOptions options;
        options.executable = "/bin/zsh";
        options.arguments = {"-lc", command};
        options.environment = environment(path);
        options.workingDirectory = base_.string();
        options.timeout = std::chrono::seconds(15);
        return runProcess(options);
    }

    // What a tool does with a hook command: a shell runs it with the hook's JSON on stdin.
    ProcessResult runHook(const std::string& command, const std::string& json) const {
        ProcessOptions options;
        options.executable = "/bin/sh";
        options.arguments = {"-c", command};
        options.environment = environment();
        options.input = toBytes(json);
        options.timeout = std::chrono::seconds(15);
        return runProcess(options);
    }

    std::vector<TerminalSession> list() const {
        ProcessResult result = run(std::string(TerminalCommands::list));
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns one. The output is parsed even after a failure.
        EXPECT_TRUE(result.exited && result.exitCode == 0) << toString(result.output);
        return TerminalSession::parseList(toString(result.output));
    }

    // The bridge script renames its argument file to .args as its last step, after any .stdin file
    // is written. Reading only .args files therefore never picks up a half-recorded call. The set
    // sorts by mktemp's random names, so the result does not follow the order of the calls, and
    // tests search it instead of indexing it.
    std::vector<BridgeCall> bridgeCalls() const {
        std::vector<BridgeCall> calls;
        stdfs::path dir = home_ / "bridge-calls";
        if (!stdfs::exists(dir)) return calls;
        std::set<stdfs::path> argumentFiles;
        for (const auto& entry : stdfs::directory_iterator(dir)) {
            if (entry.path().extension() == ".args") argumentFiles.insert(entry.path());
        }
        for (const auto& file : argumentFiles) {
            BridgeCall call{splitNul(readText(file)), std::nullopt};
            stdfs::path input = file;
            // Only the last extension changes: call.ab12cd.args becomes call.ab12cd.stdin, the
            // file that the same call wrote.
            input.replace_extension(".stdin");
            if (stdfs::exists(input)) call.input = readText(input);
            calls.push_back(std::move(call));
        }
        return calls;
    }

    // Needed for calls made from inside the tmux pane, which go on after the start command has
    // returned. The argument list must match as a whole; the input is not compared. On a timeout
    // the result is unset.
    std::optional<BridgeCall> waitForCall(const std::vector<std::string>& arguments) const {
        std::optional<BridgeCall> found;
        waitUntil([&] {
            for (auto& call : bridgeCalls()) {
                if (call.arguments == arguments) found = call;
            }
            return found.has_value();
        });
        return found;
    }

    // A stand-in for an AI tool: records its arguments, waits for the test's release when asked
    // to, then exits with the status the test chose.
    void installTool(const std::string& name, int status, bool waitForRelease) {
        // The loop matters for a start without arguments: a bare printf '%s\0' "$@" would still
        // write one NUL, which splitNul reads as one empty argument, while the loop leaves an
        // empty file. The rename makes the .args file appear only when complete.
        std::string script =
            "#!/bin/sh\n"
            "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$HOME/" +
            name + ".tmp\" && mv \"$HOME/" + name + ".tmp\" \"$HOME/" + name + ".args\"\n";
        if (waitForRelease) script += "while [ ! -e \"$HOME/release\" ]; do sleep 0.05; done\n";
        script += "exit " + std::to_string(status) + "\n";
        writeScript(home_ / ".local" / "bin" / name, script);
    }

    // Waits because the tool starts inside the tmux session, on its own time. On a timeout this
    // records a failure and returns an empty list, just as a start without arguments does, so the
    // expectation here is what tells them apart.
    std::vector<std::string> toolArguments(const std::string& name) const {
        stdfs::path file = home_ / (name + ".args");
        EXPECT_TRUE(waitUntil([&] { return stdfs::exists(file); })) << name << " did not start";
        return splitNul(readText(file));
    }

    stdfs::path base_, home_, tmuxDir_, project_, bridge_;
};

TEST_F(TmuxTerminalSession, HookedClaudeReportsHooksAndExitStatus) {
    // Holding the tool until the release file exists keeps the session alive while it is listed
    // and its hooks are run. Status 7 is neither success nor a usual failure code, so it can be
    // recognised when the bridge reports it.
    installTool("claude", 7, true);
    TerminalSession session(TerminalTool::claude, project_.string(), Uuid::random());

    ProcessResult started = run(session.startCommand(bridge_.string()));
    ASSERT_TRUE(started.exited && started.exitCode == 0) << toString(started.output);
    auto arguments = toolArguments("claude");
    EXPECT_EQ(list(), std::vector<TerminalSession>{session});

    // One --settings argument, slashes escaped, six events, each with one command hook and no matcher.
    ASSERT_EQ(arguments.size(), 2u);
    EXPECT_EQ(arguments[0], "--settings");
    const std::string& settingsText = arguments[1];
    // Each slash must follow a backslash, so /usr has to appear as \/usr. JSON reads \/ as a plain
    // slash, so the paths come out whole again when the text is parsed below.
    for (std::size_t at = settingsText.find('/'); at != std::string::npos; at = settingsText.find('/', at + 1)) {
        EXPECT_EQ(settingsText[at - 1], '\\') << "plain slash at " << at;
    }
    Json settings = parseJson(settingsText);
    ASSERT_EQ(settings.size(), 1u);
    const Json& hooks = settings.at("hooks");
    const std::vector<std::string> events = {"Notification", "PermissionRequest", "PostToolUseFailure", "PreToolUse",
                                             "Stop",         "StopFailure"};
    // Equal sizes together with a successful lookup of each name below show that there are no
    // further events.
    ASSERT_EQ(hooks.size(), events.size());
    for (const std::string& event : events) {
        SCOPED_TRACE(event);
        const Json& groups = hooks.at(event);
        ASSERT_EQ(groups.size(), 1u);
        ASSERT_EQ(groups[0].size(), 1u);  // only "hooks": no matcher
        const Json& handlers = groups[0].at("hooks");
        ASSERT_EQ(handlers.size(), 1u);
        // The command is compared with itself, so this line fixes the set of keys, the type and
        // the timeout. The command is tested by running it below.
        EXPECT_EQ(handlers[0], (Json{{"type", "command"}, {"command", handlers[0].at("command")}, {"timeout", 2}}));

        // The apostrophe and the escaped quotes would be altered if a shell on the way interpreted
        // the input. The event name makes each round's input different, though the recorded
        // arguments are the same.
        std::string input = "{\"hook_event_name\":\"" + event + "\",\"note\":\"it's \\\"quoted\\\"\"}";
        ProcessResult hook = runHook(handlers[0].at("command").get<std::string>(), input);
        EXPECT_TRUE(hook.exited && hook.exitCode == 0) << toString(hook.output);
        std::vector<std::string> expected = {"hook", session.id, "claude"};
        bool seen = false;
        // Read once without waiting: the call must already be recorded when the hook command
        // returns.
        for (const auto& call : bridgeCalls()) {
            if (call.arguments == expected && call.input == input) seen = true;
        }
        EXPECT_TRUE(seen);
    }

    // The tool's own status reaches the bridge, and the session ends with the tool.
    std::ofstream(home_ / "release").put('\n');
    EXPECT_TRUE(waitForCall({"exit", session.id, "7"}));
    // The session closes some time after the tool exits, hence the polling. It was the only one,
    // so the list command must also succeed while the tmux server shuts down or is gone.
    EXPECT_TRUE(waitUntil([&] { return list().empty(); }));
}

TEST_F(TmuxTerminalSession, HookedCodexGetsExactlyItsOverrides) {
    installTool("codex", 0, false);
    TerminalSession session(TerminalTool::codex, project_.string(), Uuid::random());
    ProcessResult started = run(session.startCommand(bridge_.string()));
    ASSERT_TRUE(started.exited && started.exitCode == 0) << toString(started.output);

    // The expected values come from the same function that supplies the hooks, so this part checks
    // that they pass through zsh and tmux unchanged, each as its own argument after a -c. The
    // steps further down check that they work.
    auto overrides = CodexTaskHooks::overrides(bridge_.string(), session.id);
    std::vector<std::string> expected;
    for (const auto& item : overrides) {
        expected.push_back("-c");
        expected.push_back(item);
    }
    EXPECT_EQ(toolArguments("codex"), expected);
    EXPECT_TRUE(waitForCall({"exit", session.id, "0"}));

    // The notify program is run with its arguments plus codex's JSON...
    const std::string notifyPrefix = "notify=";
    ASSERT_EQ(overrides[0].rfind(notifyPrefix, 0), 0u);
    auto program = parseJson(overrides[0].substr(notifyPrefix.size())).get<std::vector<std::string>>();
    ProcessOptions notify;
    // Started directly, without a shell, so each array item must already be a finished argument
    // with no shell quoting in it.
    notify.executable = program[0];
    notify.arguments.assign(program.begin() + 1, program.end());
    notify.arguments.push_back(R"({"type":"agent-turn-complete"})");
    notify.environment = environment();
    ProcessResult notified = runProcess(notify);
    EXPECT_TRUE(notified.exited && notified.exitCode == 0);
    EXPECT_TRUE(waitForCall({"notify", session.id, "codex", R"({"type":"agent-turn-complete"})"}));

    // ...and each hook command, run by a shell, reaches the bridge with the hook's JSON.
    const std::string commandKey = "command=";
    const std::string tail = ",timeout=2}]}]";
    // Item 0 is the notify setting checked above; the rest are hooks.
    for (std::size_t i = 1; i < overrides.size(); ++i) {
        const std::string& item = overrides[i];
        std::size_t at = item.find(commandKey);
        ASSERT_NE(at, std::string::npos);
        ASSERT_EQ(item.substr(item.size() - tail.size()), tail);
        // Cuts out the quoted value between "command=" (8 characters) and the tail (14). In an
        // item of 100 characters with the key at 40, the value starts at 48 and has 100 - 14 - 40
        // - 8 = 38 characters. It is then read as a JSON string.
        std::string command =
            parseJson(item.substr(at + commandKey.size(), item.size() - tail.size() - at - commandKey.size()))
                .get<std::string>();
        // All hook calls are recorded with the same arguments, so the index in the input is what
        // ties a record to this item.
        std::string input = "{\"index\":" + std::to_string(i) + "}";
        ProcessResult hook = runHook(command, input);
        EXPECT_TRUE(hook.exited && hook.exitCode == 0) << toString(hook.output);
        bool seen = false;
        for (const auto& each : bridgeCalls()) {
            if (each.arguments == std::vector<std::string>{"hook", session.id, "codex"} && each.input == input) {
                seen = true;
            }
        }
        EXPECT_TRUE(seen) << item;
    }
}

TEST_F(TmuxTerminalSession, ListAndRemove) {
    EXPECT_TRUE(list().empty());  // no server yet: nothing, and success

    TerminalSession plain(TerminalTool::shell, project_.string(), Uuid::random());
    TerminalSession hooked(TerminalTool::shell, "/", Uuid::random());
    for (const std::string& command : {plain.startCommand(), hooked.startCommand(bridge_.string())}) {
        ProcessResult started = run(command);
        ASSERT_TRUE(started.exited && started.exitCode == 0) << toString(started.output);
    }
    // A session that is not ours, whose name begins with a managed id.
    ProcessResult foreign = run("tmux new-session -d -s " + TerminalCommands::quote(plain.id + "-x") + " sleep 600");
    ASSERT_TRUE(foreign.exited && foreign.exitCode == 0) << toString(foreign.output);

    // Three sessions run on the server now, and the list must leave out the foreign one.
    auto sessions = list();
    auto expected = std::vector<TerminalSession>{plain, hooked};
    // The ids are random, so the order in which the list must come back is worked out here.
    std::sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.id < b.id; });
    EXPECT_EQ(sessions, expected);

    for (const auto& session : {plain, hooked}) {
        ProcessResult removed = run(session.removeCommand());
        EXPECT_TRUE(removed.exited && removed.exitCode == 0) << toString(removed.output);
    }
    // The foreign session keeps the server running, so this empty result comes from leaving that
    // session out, unlike the first check, where no server existed.
    EXPECT_TRUE(list().empty());
    // Removing a session that is gone again targets only the exact name: the foreign one stays.
    ProcessResult again = run(plain.removeCommand());
    // tmux accepts the beginning of a name as a target unless it is prefixed with "=". A removal
    // by the bare id would match the name ending in "-x", succeed, and end the wrong session.
    EXPECT_FALSE(again.exited && again.exitCode == 0);
    ProcessResult stillThere = run("tmux has-session -t " + TerminalCommands::quote("=" + plain.id + "-x"));
    EXPECT_TRUE(stillThere.exited && stillThere.exitCode == 0);
}

TEST_F(TmuxTerminalSession, MissingPiecesStopWithTheirMarkers) {
    TerminalSession claude(TerminalTool::claude, project_.string(), Uuid::random());

    // zsh is started by its full path, so it still runs with this search path and the command
    // itself has to notice that tmux is missing.
    ProcessResult noTmux = run(claude.startCommand(bridge_.string()), "/nonexistent");
    EXPECT_TRUE(noTmux.exited && noTmux.exitCode == 71);
    EXPECT_NE(toString(noTmux.output).find("TOVRELIN_TMUX_MISSING"), std::string::npos);
    ProcessResult listNoTmux = run(std::string(TerminalCommands::list), "/nonexistent");
    EXPECT_TRUE(listNoTmux.exited && listNoTmux.exitCode == 71);

    ProcessResult noTool = run(claude.startCommand(bridge_.string()));
    EXPECT_TRUE(noTool.exited && noTool.exitCode == 72);
    EXPECT_NE(toString(noTool.output).find("TOVRELIN_TOOL_MISSING"), std::string::npos);

    TerminalSession missingFolder(TerminalTool::claude, (base_ / "gone").string(), Uuid::random());
    // The tool is missing here as well, yet the status is 73 and not 72: the remote start reports
    // the folder first.
    ProcessResult noFolder = run(missingFolder.remoteStartCommand(bridge_.string()));
    EXPECT_TRUE(noFolder.exited && noFolder.exitCode == 73);
    EXPECT_NE(toString(noFolder.output).find("TOVRELIN_DIRECTORY_UNAVAILABLE"), std::string::npos);
    // None of the failed starts may leave a session behind.
    EXPECT_TRUE(list().empty());
}

TEST_F(TmuxTerminalSession, RemoteStartFallsBackWithoutTheBridge) {
    installTool("claude", 0, false);
    TerminalSession session(TerminalTool::claude, project_.string(), Uuid::random());
    // Nothing exists at this bridge path. The start must still succeed, and the tool must run
    // without hooks.
    ProcessResult started = run(session.remoteStartCommand((base_ / "no bridge").string()));
    ASSERT_TRUE(started.exited && started.exitCode == 0) << toString(started.output);
    EXPECT_TRUE(toolArguments("claude").empty());  // the plain start: no settings
}

// The list command treats a missing server as an empty list. This checks that it does not hide
// other tmux errors in the same way.
TEST_F(TmuxTerminalSession, ListPassesOtherTmuxFailuresOn) {
    // tmux refuses a socket folder that others may write into.
    stdfs::path socketDir = tmuxDir_ / ("tmux-" + std::to_string(::geteuid()));
    // Created before tmux runs, so that tmux meets this folder instead of making its own. The
    // umask limits the mode given here, so chmod sets it afterwards.
    stdfs::create_directories(socketDir);
    ::chmod(socketDir.c_str(), 0777);
    ProcessResult result = run(std::string(TerminalCommands::list));
    EXPECT_TRUE(result.exited);
    EXPECT_NE(result.exitCode, 0);
    EXPECT_FALSE(result.output.empty());
}

}  // namespace
}  // namespace tovrelin::terminal
