// Every test program runs in a session of its own: what the machine's desktop session exports (a
// display, a session bus, XDG folders) must never reach a test, and the private bus and display
// that tests ask for are the ones they then find in their environment.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/process.h"
#include "base/testing/desktop_session.h"

namespace tovrelin {
namespace {

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "<unset>";
}

// Run by the test below in a child of this very program, with a desktop session's variables set.
TEST(TestSession, ChildReport) {
    if (!std::getenv("TOVRELIN_TEST_SESSION_REPORT")) GTEST_SKIP() << "only as the child of InheritsNothing";
    for (const char* name :
         {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME",
          "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "QT_QPA_PLATFORM"}) {
        std::printf("%s=%s\n", name, variable(name).c_str());
    }
}

TEST(TestSession, InheritsNothingOfTheMachinesSession) {
    ProcessOptions options;
    options.executable = "/proc/self/exe";
    options.arguments = {"--gtest_filter=TestSession.ChildReport"};
    options.environment = {
        {"TOVRELIN_TEST_SESSION_REPORT", "1"},    {"DISPLAY", ":77"},
        {"WAYLAND_DISPLAY", "wayland-0"},         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus"},
        {"XDG_RUNTIME_DIR", "/run/user/0"},       {"XDG_CONFIG_HOME", "/root/.config"},
        {"XDG_DATA_HOME", "/root/.local/share"},  {"XDG_CACHE_HOME", "/root/.cache"},
        {"XDG_STATE_HOME", "/root/.local/state"}, {"QT_QPA_PLATFORM", "wayland"}};
    options.timeout = std::chrono::seconds(60);
    const auto result = runProcess(options);
    ASSERT_TRUE(result.exited && result.exitCode == 0) << std::string(result.output.begin(), result.output.end());
    const std::string report(result.output.begin(), result.output.end());
    for (const char* gone : {"DISPLAY=<unset>", "WAYLAND_DISPLAY=<unset>", "DBUS_SESSION_BUS_ADDRESS=<unset>",
                             "QT_QPA_PLATFORM=<unset>"}) {
        EXPECT_NE(report.find(gone), std::string::npos) << gone << " in\n" << report;
    }
    for (const char* inherited : {"/run/user/0", "/root/.config", "/root/.local", "/root/.cache"}) {
        EXPECT_EQ(report.find(inherited), std::string::npos) << inherited << " in\n" << report;
    }
    EXPECT_NE(report.find("XDG_CONFIG_HOME=/"), std::string::npos) << report;
}

TEST(TestSession, PrivateFoldersAreTheProgramsOwn) {
    for (const char* name :
         {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
        const char* path = std::getenv(name);
        ASSERT_NE(path, nullptr) << name;
        struct stat info {};
        ASSERT_EQ(::stat(path, &info), 0) << name << "=" << path;
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << name;
        EXPECT_EQ(info.st_mode & 07777, 0700u) << name;
        EXPECT_EQ(info.st_uid, ::geteuid()) << name;
    }
}

TEST(DbusTestSession, TheBusAskedForIsTheOneInTheEnvironment) {
    const auto& bus = testing::privateSessionBus();
    EXPECT_EQ(variable("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    EXPECT_GT(bus.pid(), 0);
    EXPECT_EQ(&bus, &testing::privateSessionBus());
}

}  // namespace
}  // namespace tovrelin
