/*
 * Starts real programs such as /bin/sh, env and cat and checks what reaches the child, what comes
 * back and what is left running. One group of tests fills in options, often through shell(), and
 * compares the output and status that runProcess returns in one piece. The other spawns a
 * ChildProcess on pipes the test owns, waits for a line that shows the child is set up, and only
 * then signals, waits or destroys it. The fixture gives each test its own folder and, at the end,
 * demands that the process has no child left. The tests rely on Linux's /proc, and one of them
 * switches user, which needs root.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tovrelin {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Copies by length, so NUL bytes survive; the comparison with /proc cmdline data depends on that.
std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The child gets PATH and nothing else. Input, output mode and time-out keep their defaults
// (/dev/null, merged, no limit) unless the test changes them afterwards.
ProcessOptions shell(const std::string& script) {
    ProcessOptions options;
    options.executable = "/bin/sh";
    options.arguments = {"-c", script};
    options.environment = {{"PATH", "/usr/bin:/bin"}};
    return options;
}

// A process is gone when it has no /proc entry or only a zombie left for someone else to reap.
bool processGone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    // The entry disappears once the process has been reaped, so a failed open counts as gone.
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The program name stands in brackets and may itself hold spaces or brackets, so the last ')'
    // is the one to search from. The state letter comes two places later: in "123 (sleep) Z 1" the
    // bracket is at index 10 and the Z at 12.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

// A killed process takes a moment to become a zombie; its pipes close before that.
bool eventuallyGone(pid_t pid) {
    // 500 tries with 10 ms between them allow about five seconds before the process counts as
    // still alive.
    for (int i = 0; i < 500; ++i) {
        if (processGone(pid)) return true;
        ::usleep(10000);
    }
    return false;
}

// Returns at end of file, which a pipe reports only when the last copy of its write end is closed.
// Callers must therefore close their own write ends first, or this blocks forever. A read error
// also ends it, with what was collected so far.
std::string readToEnd(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// Reads one byte at a time so that nothing after the newline is taken from the pipe. The newline
// is dropped, and end of file ends the line too.
std::string readLine(int fd) {
    std::string out;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') out.push_back(c);
    return out;
}

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TOVRELIN_TEST_INHERITED", "yes", 1);
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/tovrelin-process-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        std::filesystem::remove_all(folder_);
        // Every child started by a test must have been reaped: none running, no zombie.
        errno = 0;
        // With WNOHANG, waitpid gives 0 for a child still running and a pid for a zombie it has
        // just reaped. Only -1 with ECHILD means there are no children at all.
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
    std::string folder_;
};

TEST_F(ProcessTest, PassesExactArgumentsAndEnvironment) {
    struct Case {
        const char* name;
        std::string executable;
        std::vector<std::string> arguments;
        std::optional<std::string> argv0;
        Environment environment;
        std::string expected;
    };
    // The kernel shows the arguments in cmdline with a NUL after each one, so empty arguments and
    // the exact boundaries can be checked.
    const std::string cmdline = "cat /proc/$$/cmdline";
    // The expected strings carry explicit lengths because a plain literal would stop at its first
    // NUL. "renamed", NUL, "-c", NUL is 7+1+2+1 = 11 bytes. In the 15-byte tail the two NULs in a
    // row are the end of "a b" and the whole of the empty argument.
    const Case cases[] = {
        {"argv0 defaults to the path",
         "/bin/sh",
         {"-c", cmdline},
         std::nullopt,
         {},
         std::string("/bin/sh\0-c\0", 11) + cmdline + std::string("\0", 1)},
        {"arguments pass untouched",
         "/bin/sh",
         {"-c", cmdline, "a b", "", "'\"$HOME*"},
         "renamed",
         {},
         std::string("renamed\0-c\0", 11) + cmdline + std::string("\0a b\0\0'\"$HOME*\0", 15)},
        {"only the given variables",
         "/usr/bin/env",
         {},
         std::nullopt,
         {{"A", "1"}, {"B", "two words"}, {"C", ""}, {"D", "x=y"}},
         "A=1\nB=two words\nC=\nD=x=y\n"},
        {"an empty environment", "/usr/bin/env", {}, std::nullopt, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessOptions options;
        options.executable = c.executable;
        options.arguments = c.arguments;
        options.argv0 = c.argv0;
        options.environment = c.environment;
        ProcessResult result = runProcess(options);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(text(result.output), c.expected);
    }
}

TEST_F(ProcessTest, InheritedEnvironmentIsOverriddenByGivenVariables) {
    ProcessOptions options;
    options.executable = "/usr/bin/env";
    options.inheritEnvironment = true;
    options.environment = {{"TOVRELIN_TEST_INHERITED", "changed"}, {"TOVRELIN_TEST_NEW", "1"}};
    std::string output = text(runProcess(options).output);
    EXPECT_THAT(output, HasSubstr("TOVRELIN_TEST_INHERITED=changed\n"));
    // Looking for the new value alone would miss a child that was given the variable twice, with
    // the old value still in its list.
    EXPECT_THAT(output, ::testing::Not(HasSubstr("TOVRELIN_TEST_INHERITED=yes")));
    EXPECT_THAT(output, HasSubstr("TOVRELIN_TEST_NEW=1\n"));

    // The override belongs to the child alone: this process must still hold the value set in
    // SetUp.
    Environment current = currentEnvironment();
    EXPECT_NE(std::find(current.begin(), current.end(),
                        std::make_pair(std::string("TOVRELIN_TEST_INHERITED"), std::string("yes"))),
              current.end());
}

TEST_F(ProcessTest, RoutesOutputAsAsked) {
    struct Case {
        ProcessOptions::Output mode;
        std::string output;
        std::string errorOutput;
    };
    // The merged case checks order as well as content: with two separate pipes the parent could
    // not tell that err1 came before out2.
    const Case cases[] = {
        {ProcessOptions::Output::Merged, "out1\nerr1\nout2\nerr2\n", ""},
        {ProcessOptions::Output::Separate, "out1\nout2\n", "err1\nerr2\n"},
        {ProcessOptions::Output::Discard, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        ProcessOptions options = shell("echo out1; echo err1 >&2; echo out2; echo err2 >&2");
        options.output = c.mode;
        ProcessResult result = runProcess(options);
        EXPECT_EQ(text(result.output), c.output);
        EXPECT_EQ(text(result.errorOutput), c.errorOutput);
        EXPECT_EQ(result.status(), 0);
    }
}

TEST_F(ProcessTest, ReportsExitCodeOrSignal) {
    struct Case {
        const char* script;
        bool exited;
        int status;
    };
    // 255 is the largest code a wait status can carry. SIGUSR1 and SIGKILL are small numbers that
    // an exit code could equally have, so status() alone is ambiguous and exited is compared too.
    const Case cases[] = {
        {"exit 0", true, 0},
        {"exit 7", true, 7},
        {"exit 255", true, 255},
        {"kill -USR1 $$", false, SIGUSR1},
        {"kill -KILL $$", false, SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        ProcessResult result = runProcess(shell(c.script));
        EXPECT_EQ(result.exited, c.exited);
        EXPECT_EQ(result.status(), c.status);
        EXPECT_EQ(result.exited ? result.exitCode : result.signal, c.status);
        EXPECT_FALSE(result.timedOut);
    }
}

TEST_F(ProcessTest, FeedsStandardInput) {
    // 4 MiB is far more than a pipe holds, and cat echoes while it reads. The parent has to read
    // and write by turns, or both sides would block on full pipes. The 26-letter cycle does not
    // divide a power-of-two block evenly, so a lost or swapped block changes the text.
    std::string large(4 << 20, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
    struct Case {
        const char* name;
        std::optional<Bytes> input;
        std::string expected;
    };
    const Case cases[] = {
        {"no input reads /dev/null", std::nullopt, ""},
        {"empty input is closed at once", Bytes{}, ""},
        {"small input", toBytes("hello\nworld"), "hello\nworld"},
        {"input larger than a pipe", toBytes(large), large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessOptions options;
        options.executable = "/bin/cat";
        options.input = c.input;
        options.timeout = 20s;  // a pipe left open would show as a time-out instead of a hang
        ProcessResult result = runProcess(options);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.status(), 0);
        // A plain truth check, because EXPECT_EQ would print both 4 MiB strings on a mismatch.
        EXPECT_TRUE(text(result.output) == c.expected) << "output of " << result.output.size() << " bytes";
    }
}

TEST_F(ProcessTest, ChildPrintingMuchBeforeReadingDoesNotDeadlock) {
    // head fills the output pipe long before wc reads any input. A parent that wrote all its input
    // first would wait for wc while head waited for the parent.
    ProcessOptions options = shell("head -c 3000000 /dev/zero; wc -c");
    options.input = Bytes(3000000, 'x');
    options.timeout = 30s;
    ProcessResult result = runProcess(options);
    EXPECT_FALSE(result.timedOut);
    // The zeros are followed by "3000000" and a newline, 8 bytes. This has to be an ASSERT, since
    // stepping back 8 bytes from the end below needs a buffer at least that long.
    ASSERT_EQ(result.output.size(), 3000000u + 8u);
    EXPECT_EQ(text(Bytes(result.output.end() - 8, result.output.end())), "3000000\n");
}

TEST_F(ProcessTest, ChildThatStopsReadingEarlyLeavesTheParentAlive) {
    // Writing to a pipe whose reader is gone raises SIGPIPE; it must not end this process.
    struct Case {
        const char* script;
        std::string output;
        int status;
    };
    // The reader goes away in three ways: the child exits, it exits after taking 5 bytes, or it
    // closes its input and carries on. In each the child's own output and exit code must still
    // come back, although the input could not be delivered.
    const Case cases[] = {
        {"exit 3", "", 3},
        {"head -c 5", "xxxxx", 0},
        {"exec 0<&-; echo closed", "closed\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        ProcessOptions options = shell(c.script);
        // 8 MiB cannot fit in the pipe, so the parent is still writing when the read end closes.
        options.input = Bytes(8 << 20, 'x');
        ProcessResult result = runProcess(options);
        EXPECT_EQ(text(result.output), c.output);
        EXPECT_EQ(result.status(), c.status);
    }
}

TEST_F(ProcessTest, ChildSeesOnlyItsStandardDescriptors) {
    // A descriptor this process left inheritable must not reach the child.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    ProcessOptions options;
    // ls lists its own descriptors, one to a line because its output is not a terminal. An
    // inherited descriptor would add a further number to the list.
    options.executable = "/bin/ls";
    options.arguments = {"/proc/self/fd"};
    ProcessResult result = runProcess(options);
    ::close(leaked);
    EXPECT_EQ(text(result.output), "0\n1\n2\n3\n");  // 3 is the folder ls itself opened
}

TEST_F(ProcessTest, RunsInWorkingDirectoryAndAsAnotherUser) {
    // id -G lists the supplementary groups too, so the single 65534 shows that root's other groups
    // were dropped along with the user and group ids.
    ProcessOptions options = shell("pwd; id -u; id -g; id -G");
    options.workingDirectory = folder_;
    options.credentials = ProcessCredentials{65534, 65534};
    // mkdtemp makes the folder with mode 0700; without this, user 65534 could not enter it.
    ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
    ProcessResult result = runProcess(options);
    EXPECT_EQ(text(result.output), folder_ + "\n65534\n65534\n65534\n");
}

// A start must not go through fork(): that runs the fork handlers and holds the allocator's locks
// while the kernel copies the whole address space, so every other thread that allocates meanwhile
// (the main loop among them) waits for it, tens of milliseconds in a large process.
std::atomic<int> forkHandlersRun{0};

TEST_F(ProcessTest, StartingAProgramRunsNoForkHandlers) {
    // Handlers cannot be unregistered, so the static keeps a repeated run in the same process from
    // adding them twice. The first runs before a fork and the second after it in the parent, so
    // one fork() would raise the counter by 2.
    static const bool registered = ::pthread_atfork([] { ++forkHandlersRun; }, [] { ++forkHandlersRun; }, nullptr) == 0;
    ASSERT_TRUE(registered);
    forkHandlersRun = 0;
    EXPECT_EQ(runProcess(shell("exit 0")).exitCode, 0);
    // Both ways of starting a program are covered before the counter is read.
    SpawnOptions options;
    options.executable = "/bin/true";
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(child.result()->exitCode, 0);
    EXPECT_EQ(forkHandlersRun, 0);
}

TEST_F(ProcessTest, StartFailuresThrowWithErrno) {
    std::string plainFile = folder_ + "/not-executable";
    // The temporary stream closes at the end of the statement, so the text is on disk and the file
    // is no longer open for writing when it is executed.
    std::ofstream(plainFile) << "#!/bin/sh\necho hi\n";
    // Without an execute bit even root is refused, so EACCES is expected whoever runs the test.
    ASSERT_EQ(::chmod(plainFile.c_str(), 0644), 0);
    struct Case {
        const char* name;
        std::string executable;
        std::optional<std::string> workingDirectory;
        int errorNumber;
    };
    // The last case has a valid program and a bad folder: a failure to change folder must also
    // reach the caller as an exception, not as an exit code of a child. The relative path is
    // refused with EINVAL and not looked up from the current folder.
    const Case cases[] = {
        {"missing program", folder_ + "/missing", std::nullopt, ENOENT},
        {"not executable", plainFile, std::nullopt, EACCES},
        {"a folder", folder_, std::nullopt, EACCES},
        {"relative path", "bin/sh", std::nullopt, EINVAL},
        {"missing working folder", "/bin/true", folder_ + "/nowhere", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessOptions options;
        options.executable = c.executable;
        options.workingDirectory = c.workingDirectory;
        try {
            runProcess(options);
            ADD_FAILURE() << "started";
        } catch (const ProcessError& error) {
            EXPECT_EQ(error.errorNumber(), c.errorNumber);
            EXPECT_THAT(error.what(), HasSubstr(c.executable));
        }
        // The same cases again through spawn, which must report the same error numbers.
        SpawnOptions spawn;
        spawn.executable = c.executable;
        spawn.workingDirectory = c.workingDirectory;
        try {
            ChildProcess::spawn(spawn);
            ADD_FAILURE() << "spawned";
        } catch (const ProcessError& error) {
            EXPECT_EQ(error.errorNumber(), c.errorNumber);
        }
    }
}

TEST_F(ProcessTest, WatchdogTerminatesThenKills) {
    struct Case {
        const char* script;
        int signal;
    };
    const Case cases[] = {
        {"sleep 100", SIGTERM},
        // Ignored signals stay ignored across exec, so sleep ignores SIGTERM too.
        {"trap '' TERM; sleep 100", SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        ProcessOptions options = shell(c.script);
        options.timeout = 1s;
        // Shorter than the default grace, so the case that ignores SIGTERM ends after about 1.3
        // seconds: 1 s to the time-out and 300 ms more to SIGKILL.
        options.killGrace = 300ms;
        ProcessResult result = runProcess(options);
        EXPECT_TRUE(result.timedOut);
        // A time-out does not replace the wait status: the child is reported as ended by the
        // signal that actually stopped it, SIGTERM or SIGKILL.
        EXPECT_FALSE(result.exited);
        EXPECT_EQ(result.signal, c.signal);
        EXPECT_EQ(result.status(), c.signal);
    }
}

TEST_F(ProcessTest, WatchdogReachesGrandchildHoldingTheOutput) {
    // The shell exits at once; its background child keeps the output pipe open.
    const char* scripts[] = {"sleep 100 & echo $!", "trap '' TERM; sleep 100 & echo $!"};
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        ProcessOptions options = shell(script);
        options.timeout = 1s;
        options.killGrace = 300ms;
        ProcessResult result = runProcess(options);
        // timedOut and a normal exit can both be true: the shell ended with code 0, but the limit
        // also covers the wait for the end of the output.
        EXPECT_TRUE(result.timedOut);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exitCode, 0);
        pid_t grandchild = std::stoi(text(result.output));
        // The grandchild is not this process's child and cannot be waited for here, so its end is
        // polled through /proc.
        EXPECT_TRUE(eventuallyGone(grandchild));
    }
}

TEST_F(ProcessTest, ReadingStopsWhenAnEscapedGrandchildHoldsTheOutput) {
    // This grandchild left the group, so no signal of the watchdog reaches it; run must return anyway.
    ProcessOptions options = shell("setsid /bin/sh -c 'echo $$; exec sleep 100' &");
    options.timeout = 1s;
    options.killGrace = 300ms;
    ProcessResult result = runProcess(options);
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.status(), 0);
    pid_t escaped = std::stoi(text(result.output));
    // Guards the kill below: pid 0 would mean this process's own group, and 1 is init.
    ASSERT_GT(escaped, 1);
    // Shows that the run returned while the holder of the pipe was still alive, and not because it
    // had died.
    EXPECT_FALSE(processGone(escaped));
    ::kill(escaped, SIGKILL);
}

TEST_F(ProcessTest, NoTimeOutBeforeTheLimit) {
    ProcessOptions options = shell("echo quick");
    options.timeout = 30s;
    ProcessResult result = runProcess(options);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(text(result.output), "quick\n");
}

TEST_F(ProcessTest, SpawnMapsDescriptorsIncludingSwaps) {
    int first[2];
    int second[2];
    ASSERT_EQ(::pipe2(first, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(second, O_CLOEXEC), 0);
    // Put the write ends at 30 and 31 here, then hand them over crossed: child 30 <- our 31 and
    // child 31 <- our 30.
    ASSERT_EQ(::dup3(first[1], 30, O_CLOEXEC), 30);
    // The flag is needed again here because a duplicate does not take over close-on-exec from its
    // source.
    ASSERT_EQ(::dup3(second[1], 31, O_CLOEXEC), 31);
    ::close(first[1]);
    ::close(second[1]);
    int listing[2];
    ASSERT_EQ(::pipe2(listing, O_CLOEXEC), 0);

    SpawnOptions options;
    // Bash, because a plain sh need not accept descriptor numbers above 9 in redirections.
    options.executable = "/bin/bash";
    options.arguments = {"-c",
                         "echo to30 >&30; echo to31 >&31; readlink /proc/self/fd/0 /proc/self/fd/2; "
                         "exec ls /proc/self/fd"};
    options.environment = {{"PATH", "/usr/bin:/bin"}};
    // The two entries form a cycle. Duplicating them one after the other would overwrite 30 before
    // it was copied to 31, and both would end on the same pipe.
    options.descriptors = {{30, 31}, {31, 30}, {1, listing[1]}};
    ChildProcess child = ChildProcess::spawn(options);
    ::close(30);
    ::close(31);
    ::close(listing[1]);
    // The parent's write ends are closed by now, so each read can reach end of file. The outputs
    // are small enough to wait in their pipes, so reading them in turn cannot block the child. The
    // 3 is the folder opened by ls.
    EXPECT_EQ(readToEnd(listing[0]), "/dev/null\n/dev/null\n0\n1\n2\n3\n30\n31\n");
    // Crossed as asked: child 31 is our 30, the first pipe, so that one receives "to31".
    EXPECT_EQ(readToEnd(first[0]), "to31\n");
    EXPECT_EQ(readToEnd(second[0]), "to30\n");
    EXPECT_TRUE(child.wait(10s));
    ASSERT_TRUE(child.result());
    EXPECT_EQ(child.result()->status(), 0);
    ::close(listing[0]);
    ::close(first[0]);
    ::close(second[0]);
}

TEST_F(ProcessTest, ChildProcessWaitsAndTerminates) {
    struct Case {
        const char* script;
        int signal;
    };
    const Case cases[] = {
        {"echo ready; exec sleep 100", SIGTERM},
        {"trap '' TERM; echo ready; sleep 100", SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        SpawnOptions options;
        options.executable = "/bin/sh";
        options.arguments = {"-c", c.script};
        options.descriptors = {{1, out[1]}};
        ChildProcess child = ChildProcess::spawn(options);
        ::close(out[1]);
        // In the second script the trap is set before "ready" is printed. Without this wait,
        // SIGTERM could arrive before the trap and end the shell with the wrong signal.
        EXPECT_EQ(readLine(out[0]), "ready");
        EXPECT_TRUE(child.running());
        EXPECT_FALSE(child.wait(50ms));
        EXPECT_FALSE(child.result());
        // An ASSERT because poll skips a negative descriptor and would return 0, letting the next
        // check pass without testing anything.
        ASSERT_GE(child.pidfd(), 0);
        pollfd fd = {child.pidfd(), POLLIN, 0};
        // A zero wait that finds nothing readable means the child has not exited.
        EXPECT_EQ(::poll(&fd, 1, 0), 0);

        child.terminate(300ms);
        // terminate() also reaps, so the result is there at once without another wait().
        EXPECT_FALSE(child.running());
        ASSERT_TRUE(child.result());
        EXPECT_FALSE(child.result()->exited);
        EXPECT_EQ(child.result()->signal, c.signal);
        ::close(out[0]);
    }
}

TEST_F(ProcessTest, ChildProcessReportsExitAndSignalsItsGroup) {
    SpawnOptions options;
    options.executable = "/bin/sh";
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // A shell runs a trap only between foreground commands, so the loop sleeps in short steps to
    // answer the signal soon.
    options.arguments = {"-c", "trap 'exit 42' USR1; echo ready; while :; do sleep 0.05; done"};
    options.descriptors = {{1, out[1]}};
    ChildProcess child = ChildProcess::spawn(options);
    ::close(out[1]);
    EXPECT_EQ(readLine(out[0]), "ready");
    child.signalGroup(SIGUSR1);
    EXPECT_TRUE(child.wait());
    ASSERT_TRUE(child.result());
    EXPECT_TRUE(child.result()->exited);
    EXPECT_EQ(child.result()->exitCode, 42);
    EXPECT_FALSE(child.running());
    ::close(out[0]);
}

TEST_F(ProcessTest, DestroyingChildProcessKillsItsGroup) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    SpawnOptions options;
    options.executable = "/bin/sh";
    // Ignoring SIGTERM is passed on to the background sleep, so only SIGKILL can end the two. The
    // wait keeps the shell alive until the object is destroyed.
    options.arguments = {"-c", "trap '' TERM; sleep 100 & echo $!; wait"};
    options.descriptors = {{1, out[1]}};
    // Declared outside the block because both pids are checked after the ChildProcess objects are
    // gone.
    pid_t grandchild = 0;
    pid_t childPid = 0;
    {
        ChildProcess child = ChildProcess::spawn(options);
        ::close(out[1]);
        grandchild = std::stoi(readLine(out[0]));
        childPid = child.pid();
        ChildProcess moved;
        moved = std::move(child);
        // The source must give up its pid, or two objects would own one child and its destructor
        // could kill what the target still holds.
        EXPECT_EQ(child.pid(), -1);
        EXPECT_EQ(moved.pid(), childPid);
        EXPECT_TRUE(moved.running());
    }
    // Checked without polling because the destructor reaps the direct child before it returns; the
    // grandchild may take longer.
    EXPECT_TRUE(processGone(childPid));
    EXPECT_TRUE(eventuallyGone(grandchild));
    ::close(out[0]);
}

// The process's soft limit of descriptors goes up to the hard one; a child gets the soft limit it
// would have had.
TEST_F(ProcessTest, DescriptorLimitIsRaisedForThisProcessNotItsChildren) {
    rlimit started{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &started), 0);
    // At exactly 512 the lowered soft limit would equal the hard one, leaving nothing to raise.
    if (started.rlim_max <= 512) GTEST_SKIP() << "hard limit too low to lower and raise";
    rlimit lowered = started;
    // Only the soft limit is lowered. A process without privileges could not raise the hard limit
    // again afterwards.
    lowered.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const auto [before, after] = raiseDescriptorLimit();
    EXPECT_EQ(before, 512u);
    EXPECT_EQ(after, started.rlim_max);
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, started.rlim_max);
    const ProcessResult child = runProcess(shell("ulimit -Sn"));
    EXPECT_EQ(text(child.output), "512\n");
    // Raised already: nothing more to do.
    EXPECT_EQ(raiseDescriptorLimit(), std::make_pair(after, after));
    // Limits belong to the whole process, so the starting values are put back for the tests that
    // follow.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &started), 0);
}

}  // namespace
}  // namespace tovrelin
