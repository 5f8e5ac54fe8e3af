/*
 * Runs real system programs through Command::run and Command::checked and compares status and text
 * with tables of expected results; routeField is given strings directly. Most scripts go through
 * runShell, which hands them to /bin/sh. The tests therefore depend on the usual tools being at
 * their usual paths and on the wording of their messages. The tests at the end wait for the
 * runner's real time limit, because callers cannot shorten it.
 */
#include "system/command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/process.h"

namespace tovrelin::system {
namespace {

using ::testing::HasSubstr;

CommandResult runShell(const std::string& script, const std::vector<std::string>& extra = {}) {
    // The "sh" after the script becomes $0, so the extra arguments start at $1. Data passed that
    // way needs no shell quoting.
    std::vector<std::string> arguments = {"-c", script, "sh"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return Command::run("/bin/sh", arguments);
}

TEST(CommandTest, CollectsStandardOutputAndErrorInWriteOrder) {
    struct Case {
        const char* script;
        std::int32_t status;
        const char* text;
    };
    // The second script alternates between the two streams; its order survives only because both
    // share one pipe. The last one kills its own shell, and the status is the bare signal number
    // 15, not the 143 a shell would report.
    const Case cases[] = {
        {"echo 'route: writing to routing socket: not in table' >&2; exit 1", 1,
         "route: writing to routing socket: not in table"},
        {"echo one; echo two >&2; echo three", 0, "one\ntwo\nthree"},
        {"exit 0", 0, ""},
        {"kill -TERM $$", 15, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        CommandResult result = runShell(c.script);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.text, c.text);
    }
}

TEST(CommandTest, RepairsInvalidUtf8AndTrims) {
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        const char* printed;  // printf format: octal escapes give raw bytes
        std::string text;
    };
    // The number of replacements follows from where decoding stops. In F4 90 80 80 the 90 is
    // already out of range after F4, so each of the four bytes is replaced alone; E2 82 before "x"
    // is a valid beginning and becomes a single U+FFFD.
    const Case cases[] = {
        {"caf\\303\\251 \\360\\237\\230\\200", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"\\377abc\\303", replacement + "abc" + replacement},
        {"\\300\\257", replacement + replacement},                              // overlong "/"
        {"\\340\\200\\257", replacement + replacement + replacement},           // overlong, 3 bytes
        {"\\355\\240\\200", replacement + replacement + replacement},           // a surrogate
        {"\\364\\220\\200\\200", replacement + replacement + replacement + replacement},  // above U+10FFFF
        {"\\342\\202x", replacement + "x"},                                     // cut-off sequence
        {"a\\360\\237\\230", "a" + replacement},                                // cut off at the end
        {"  \\n\\t hello world \\r\\n\\n", "hello world"},
        {"\\302\\240inner  space\\343\\200\\200", "inner  space"},              // NBSP, ideographic space
        {"\\342\\200\\250x\\302\\205", "x"},                                   // line separator, NEL
        {"\\357\\273\\277x", "\xEF\xBB\xBFx"},                                 // a BOM is not white space
        {"\\377 \\n", replacement},
        {" \\t\\n ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printed);
        // The argument serves as the format itself, so printf expands its octal escapes and only
        // ASCII has to pass through the argument list. A case must not contain a stray percent
        // sign.
        CommandResult result = runShell("printf \"$1\"", {c.printed});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.text, c.text);
    }
}

TEST(CommandTest, ChildSeesExactlyTheFixedEnvironment) {
    ::setenv("HOME", "/root", 1);
    ::setenv("USER", "root", 1);
    ::setenv("LANG", "de_DE.UTF-8", 1);
    // Called without a shell, which could add variables of its own such as PWD. The comparison is
    // exact, so it also fixes the order in which run() lists the variables.
    EXPECT_EQ(Command::run("/usr/bin/env", {}).text, "PATH=/usr/bin:/bin:/usr/sbin:/sbin\nLC_ALL=C");
    // Tools are found on that PATH, and speak the C locale.
    CommandResult result = runShell("ls /nonexistent-folder");
    // Status 2 and the text below are those of GNU ls. With the German LANG set above inherited,
    // the message could come out translated.
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.text, "ls: cannot access '/nonexistent-folder': No such file or directory");
}

TEST(CommandTest, InputIsWrittenAndClosed) {
    struct Case {
        const char* name;
        std::optional<Bytes> input;
        const char* text;
    };
    const Case cases[] = {
        // An input pipe left open would keep cat waiting until the time limit.
        {"empty input gives end of file at once", Bytes{}, ""},
        {"no input reads the null device", std::nullopt, ""},
        {"input is passed through", toBytes("gateway: 192.168.1.1\n"), "gateway: 192.168.1.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommandResult result = Command::run("/bin/cat", {}, c.input);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.text, c.text);
    }
    // 100000 bytes are more than a Linux pipe holds by default (65536), so the input cannot be
    // written in one go before the child reads; the count shows that none of it is lost.
    EXPECT_EQ(Command::checked("/usr/bin/wc", {"-c"}, Bytes(100000, 'x')), "100000");
}

TEST(CommandTest, StartFailuresPassTheProcessErrorOn) {
    // mkdtemp replaces the six X's in place, so this must be a writable array and not a pointer to
    // a literal.
    char pattern[] = "/tmp/tovrelin-command-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    std::string folder = pattern;
    std::string plain = folder + "/route";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // its mode changes. Mode 0644 has no execute bit, which makes starting it fail with EACCES
    // even for root.
    std::ofstream(plain) << "#!/bin/sh\n";
    ::chmod(plain.c_str(), 0644);
    struct Case {
        std::string executable;
        int errorNumber;
    };
    const Case cases[] = {{folder + "/missing", ENOENT}, {plain, EACCES}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable);
        // Caught by hand because the error number is checked too. ADD_FAILURE is reached only if
        // nothing was thrown.
        try {
            Command::checked(c.executable, {"-n", "get", "default"});
            ADD_FAILURE() << "started";
        } catch (const ProcessError& error) {
            EXPECT_EQ(error.errorNumber(), c.errorNumber);
        }
        // The same failure must come out of run() itself, here with an input pipe to set up as
        // well.
        EXPECT_THROW(Command::run(c.executable, {}, Bytes{}), ProcessError);
    }
    std::filesystem::remove_all(folder);
}

TEST(CommandTest, CheckedFailsWithTheFirst600Characters) {
    // "é" as e + combining acute is one character of two code points; a flag is two code points too.
    const std::string accented = "e\xCC\x81";
    const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
    auto repeat = [](const std::string& piece, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += piece;
        return out;
    };
    struct Case {
        const char* name;
        std::string printed;
        std::string described;
    };
    // In the first case 299 accented letters, one flag and 300 of the 400 x's make 600. In the
    // second, "a", CR LF and "b" are three characters, so 250 repeats make 750 and the cut leaves
    // 200. A cut by bytes or code points would fail both.
    const Case cases[] = {
        {"longer than 600 characters", repeat(accented, 299) + flag + repeat("x", 400),
         repeat(accented, 299) + flag + repeat("x", 300)},
        {"CR LF counts as one character", repeat("a\r\nb", 250), repeat("a\r\nb", 200)},
        {"exactly 600", repeat(accented, 600), repeat(accented, 600)},
        {"shorter", "short message", "short message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // With '%s' the text is printed as it is, without the escape handling the UTF-8 test
            // relies on.
            Command::checked("/bin/sh", {"-c", "printf '%s' \"$1\"; exit 3", "sh", c.printed});
            ADD_FAILURE() << "succeeded";
        } catch (const CommandError& error) {
            EXPECT_EQ(error.code(), 3);
            EXPECT_STREQ(CommandError::domain(), "Tovrelin.Command");
            // The prefix uses the last path component of /bin/sh and is not counted in the 600
            // characters.
            EXPECT_EQ(std::string(error.localizedDescription()), "sh failed: " + c.described);
        }
    }
    EXPECT_EQ(Command::checked("/bin/echo", {"  fine  "}), "fine");
}

TEST(CommandTest, RouteFieldPicksTheFirstMatchingLine) {
    // The layout of `route get` on macOS and the BSDs, with keys padded on the left. "interface"
    // appears twice so that a search returning the last match would fail.
    const std::string route =
        "   route to: default\n"
        "destination: default\n"
        "       mask: default\n"
        "    gateway: fe80::1%en0\n"
        "  interface: en0\n"
        "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n"
        "  interface: en1\n";
    struct Case {
        std::string text;
        const char* field;
        std::optional<std::string> value;
    };
    // Keys match by exact case. In the ":interface: en0" case the first line has an empty key and
    // the second an empty value, so the search goes on to en2. Values keep inner colons, as "a: b"
    // and the IPv6 addresses show.
    const Case cases[] = {
        {route, "interface", "en0"},
        {route, "gateway", "fe80::1%en0"},
        {route, "route to", "default"},
        {route, "Interface", std::nullopt},
        {route, "missing", std::nullopt},
        {"Interface: en0", "interface", std::nullopt},
        {":interface: en0\ninterface:\ninterface: en2", "interface", "en2"},
        {"\tinterface\t:\t en3 \t\n", "interface", "en3"},
        {"\n\ninterface: en4\n\n", "interface", "en4"},
        {"gateway: 2001:db8::1", "gateway", "2001:db8::1"},
        {"interface: a: b", "interface", "a: b"},
        {"interface :", "interface", std::nullopt},
        {"", "interface", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.field);
        EXPECT_EQ(Command::routeField(c.text, c.field), c.value);
    }
}

// The time limit is the runner's own ten seconds, so these take that long.
TEST(CommandTest, SleepingChildIsTerminatedAfterTheLimit) {
    auto started = std::chrono::steady_clock::now();
    try {
        Command::checked("/bin/sleep", {"1000"});
        ADD_FAILURE() << "succeeded";
    } catch (const CommandError& error) {
        // sleep does not ignore SIGTERM, so it ends at the limit without needing the grace period.
        // It printed nothing, which leaves the message with only its prefix.
        EXPECT_EQ(error.code(), 15);
        EXPECT_STREQ(error.localizedDescription(), "sleep failed: ");
    }
    // Only a lower bound, so a slow machine cannot make the test fail.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(CommandTest, ChildIgnoringTerminationIsKilled) {
    // An ignored signal stays ignored across exec, so the sleep started by the shell survives
    // SIGTERM as well. Only SIGKILL, number 9, ends them, and the output written before it is
    // still returned.
    CommandResult result = runShell("trap '' TERM; echo waiting; sleep 1000");
    EXPECT_EQ(result.status, 9);
    EXPECT_EQ(result.text, "waiting");
}

TEST(CommandTest, GrandchildHoldingTheOutputDoesNotBlock) {
    // The shell exits at once while the background sleep keeps the pipe open and ignores SIGTERM.
    // The status must be the shell's own 0, not the signal that ends the grandchild.
    CommandResult result = runShell("trap '' TERM; sleep 1000 & echo started");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.text, "started");
}

}  // namespace
}  // namespace tovrelin::system
