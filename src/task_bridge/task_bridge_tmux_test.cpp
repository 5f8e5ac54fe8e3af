// End to end: a tmux session of a stand-in claude, started with the real hook wiring, whose hook
// commands run the real bridge tool; the event lands in the task folder as the app would read it.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/testing/tmux_sandbox.h"
#include "terminal/task_push_store.h"
#include "terminal/terminal_session.h"
#include "terminal/testing/cloud_task_testing.h"

namespace tovrelin::terminal {
namespace {

namespace fsys = std::filesystem;

const std::string kBridge = std::string(TOVRELIN_TOOLS_DIR) + "/TovrelinTaskBridge";

// Runs the hook commands of its --settings the way claude does: each through a shell with the
// hook's JSON on standard input. Then exits with status 0.
constexpr const char* kFakeClaude = R"(#!/usr/bin/python3
import json, subprocess, sys
settings = json.loads(sys.argv[sys.argv.index("--settings") + 1])
for event in ("PermissionRequest", "Stop"):
    for group in settings["hooks"].get(event, []):
        for hook in group["hooks"]:
            data = json.dumps({"hook_event_name": event, "session_id": "abc", "tool_name": "Bash"})
            subprocess.run(["/bin/sh", "-c", hook["command"]], input=data.encode(), check=True)
open(sys.argv[0] + ".done", "w").close()
)";

class TmuxTaskBridge : public ::testing::Test {
protected:
    testing::TempDir dir;
    fsys::path home = dir / "home";
    fsys::path tmuxDir = dir / "tmux";
    fsys::path project = dir / "project";
    TaskPushStore tasks{(home / "Library" / "Application Support" / "Tovrelin" / "TaskPush").string()};

    void SetUp() override {
        fsys::create_directories(home / ".local" / "bin");
        fsys::create_directories(tmuxDir);
        fsys::create_directories(project);
        std::ofstream(home / ".local" / "bin" / "claude") << kFakeClaude;
        fsys::permissions(home / ".local" / "bin" / "claude", fsys::perms::owner_all);
    }
    void TearDown() override {
        // Only this test's tmux server, by its own socket.
        tmux().killServer();
    }

    ProcessResult shell(const std::string& command) const { return tmux().shell(command); }
    tovrelin::testing::TmuxSandbox tmux() const { return {home, tmuxDir}; }

    template <class Predicate>
    static bool waitUntil(Predicate predicate) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!predicate()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
};

TEST_F(TmuxTaskBridge, HookedClaudeQueuesCloudEvents) {
    tasks.write(std::map<std::string, bool>{{"enabled", true}}, "cloud-status.json");
    TerminalSession session(TerminalTool::claude, project.string(), Uuid::random());
    ProcessResult started = shell(session.startCommand(kBridge));
    ASSERT_TRUE(started.exited && started.exitCode == 0) << toString(started.output);

    // Approval and completion from the hooks, completion again from the tool's exit status.
    // Each run writes its "cloud-event-" file before its "event-" file.
    ASSERT_TRUE(waitUntil([&] { return tasks.names("event-").size() >= 3; }))
        << tasks.names("event-").size() << " events";
    EXPECT_TRUE(fsys::exists(home / ".local" / "bin" / "claude.done"));
    std::map<std::string, int> kinds;
    for (const std::string& name : tasks.names("cloud-event-")) {
        TaskPushEvent event = tasks.read<TaskPushEvent>(name);
        EXPECT_EQ(event.sessionID, session.id);
        EXPECT_EQ(name, "cloud-event-" + event.id.string() + ".json");
        ++kinds[std::string(event.kind.rawValue())];
    }
    EXPECT_EQ(kinds["approval"], 1);
    EXPECT_EQ(kinds["completed"], 2);
    EXPECT_EQ(tasks.names("event-").size(), tasks.names("cloud-event-").size());
}

}  // namespace
}  // namespace tovrelin::terminal
