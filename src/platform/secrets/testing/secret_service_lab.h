#pragma once
// Test support: a private session bus and a real gnome-keyring for the Secret Service clients.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/testing/desktop_session.h"
#include "base/testing/openssl_cli.h"
#include "base/testing/scoped_env.h"

namespace tovrelin::secrets::testing {

using tovrelin::testing::ScopedEnv;
using tovrelin::testing::TempDir;
namespace fsys = std::filesystem;

// A private session bus and a gnome-keyring unlocked with a test password: the same service a
// desktop session runs, but started and ended by the test, by pid. GLib keeps one session bus
// connection per process, so the bus lives as long as the suite; the keyring is started and
// stopped per test as each needs it.
class SecretServiceLab : public ::testing::Test {
protected:
    struct Daemons {
        TempDir dir;
        std::optional<ScopedEnv> busVariable;
        std::optional<tovrelin::testing::PrivateSessionBus> bus;
        ChildProcess keyring;
        std::string address;
    };
    static inline Daemons* daemons = nullptr;
    TempDir scratch;

    static void SetUpTestSuite() {
        daemons = new Daemons;
        const fsys::path& dir = daemons->dir.path();
        fsys::create_directories(dir / "home");
        fsys::create_directories(dir / "run");
        fsys::permissions(dir / "run", fsys::perms::owner_all);
        try {
            daemons->bus.emplace("unix:dir=" + dir.string());
        } catch (const std::exception&) {
            return;
        }
        daemons->address = daemons->bus->address();
        daemons->busVariable.emplace("DBUS_SESSION_BUS_ADDRESS", daemons->address);
    }

    static void TearDownTestSuite() {
        stopKeyring();
        daemons->bus.reset();
        delete daemons;
        daemons = nullptr;
    }

    void SetUp() override { ASSERT_FALSE(daemons->address.empty()) << "dbus-daemon printed no address"; }

    static Environment environment() {
        const fsys::path& dir = daemons->dir.path();
        return {{"DBUS_SESSION_BUS_ADDRESS", daemons->address},
                {"HOME", (dir / "home").string()},
                {"XDG_RUNTIME_DIR", (dir / "run").string()},
                {"PATH", "/usr/bin:/bin"}};
    }

    static ProcessResult busCall(std::vector<std::string> arguments) {
        ProcessOptions options;
        options.executable = "/usr/bin/dbus-send";
        options.arguments = {"--session", "--print-reply"};
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        options.environment = environment();
        options.timeout = std::chrono::seconds(10);
        return runProcess(options);
    }

    static bool serviceOwned() {
        ProcessResult owned = busCall({"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"});
        return toString(owned.output).find("boolean true") != std::string::npos;
    }

    // Started with --unlock: the login keyring is made, or unlocked, with the test password.
    static void startKeyring() {
        if (daemons->keyring.pid() > 0) return;
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        SpawnOptions options;
        options.executable = "/usr/bin/gnome-keyring-daemon";
        options.arguments = {"--foreground", "--unlock", "--components=secrets"};
        options.environment = environment();
        options.descriptors = {{0, fds[0]}};
        daemons->keyring = ChildProcess::spawn(options);
        ::close(fds[0]);
        const std::string password = "test keyring password";
        ASSERT_EQ(::write(fds[1], password.data(), password.size()), ssize_t(password.size()));
        ::close(fds[1]);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!serviceOwned()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "gnome-keyring did not take its bus name";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    static void stopKeyring() {
        if (daemons->keyring.pid() <= 0) return;
        daemons->keyring.terminate();
        daemons->keyring = ChildProcess();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (serviceOwned() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    static void lockKeyring() {
        ProcessResult locked =
            busCall({"--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                     "org.freedesktop.Secret.Service.Lock", "array:objpath:/org/freedesktop/secrets/collection/login"});
        ASSERT_TRUE(locked.exited && locked.exitCode == 0) << toString(locked.output);
    }
};

}  // namespace tovrelin::secrets::testing
