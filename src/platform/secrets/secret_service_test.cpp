#include "platform/secrets/secret_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/testing/openssl_cli.h"
#include "platform/secrets/data_protection_cloud_task_signing_keys.h"
#include "platform/secrets/secret_service_web_auth_tokens.h"
#include "terminal/cloud_task_mac_store.h"

namespace tovrelin::secrets {
namespace {

using terminal::TaskPushError;
using terminal::TaskPushErrorCase;
using tovrelin::testing::TempDir;
namespace fsys = std::filesystem;

const std::string kGroup = "7K2M9Q4X8D.dev.tovrelin.mac.notifications";

template <class F>
void expectUnavailable(F&& f, const std::string& label) {
    try {
        f();
        ADD_FAILURE() << label << ": no error";
    } catch (const TaskPushError& error) {
        EXPECT_EQ(error.errorCase(), TaskPushErrorCase::unavailable) << label;
    } catch (const std::exception& error) {
        ADD_FAILURE() << label << ": other error " << error.what();
    }
}

TEST(DataProtectionCloudTaskSigningKeys, GroupAndAccountRules) {
    const std::pair<std::string, bool> groups[] = {
        {kGroup, true},
        {"0123456789.dev.tovrelin.mac.notifications", true},
        {"", false},
        {"7K2M9Q4X8.dev.tovrelin.mac.notifications", false},
        {"7K2M9Q4X8DE.dev.tovrelin.mac.notifications", false},
        {"7k2m9q4x8d.dev.tovrelin.mac.notifications", false},
        {"7K2M9Q4X8D.dev.tovrelin.mac.notifications.x", false},
        {"7K2M9Q4X8D.dev.tovrelin.shared", false},
        {"7K2M9Q4X8D-dev.tovrelin.mac.notifications", false},
    };
    for (const auto& [group, valid] : groups) EXPECT_EQ(DataProtectionCloudTaskSigningKeys::isValidGroup(group), valid) << group;
    EXPECT_TRUE(DataProtectionCloudTaskSigningKeys::isValidAccount(std::string(4096, 'a')));
    EXPECT_FALSE(DataProtectionCloudTaskSigningKeys::isValidAccount(std::string(4097, 'a')));
    EXPECT_FALSE(DataProtectionCloudTaskSigningKeys::isValidAccount(""));

    // Refused before any bus is asked: the bus address here does not even exist.
    for (const auto& [group, valid] : groups) {
        if (valid) continue;
        DataProtectionCloudTaskSigningKeys keys(group);
        expectUnavailable([&] { keys.read("/home/u/x"); }, "read, group " + group);
        expectUnavailable([&] { keys.write(Bytes(32, 1), "/home/u/x"); }, "write, group " + group);
    }
}

// Sets an environment variable for the test's life; the bus settings are read from it.
class ScopedVariable {
public:
    ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedVariable() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(DataProtectionCloudTaskSigningKeys, NoBusIsUnavailable) {
    TempDir runtime;
    ScopedVariable bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedVariable run("XDG_RUNTIME_DIR", runtime.path().string());
    ScopedVariable display("DISPLAY", std::nullopt);
    DataProtectionCloudTaskSigningKeys keys(kGroup);
    expectUnavailable([&] { keys.read("/home/u/x"); }, "read");
    expectUnavailable([&] { keys.write(Bytes(32, 1), "/home/u/x"); }, "write");
    expectUnavailable([&] { keys.read(""); }, "empty account");
}

// A private session bus and a gnome-keyring unlocked with a test password: the same service a
// desktop session runs, but started and ended by the test, by pid. GLib keeps one session bus
// connection per process, so the bus lives as long as the suite; the keyring is started and
// stopped per test as each needs it.
class DbusSecretService : public ::testing::Test {
protected:
    struct Daemons {
        TempDir dir;
        std::optional<ScopedVariable> busVariable;
        ChildProcess bus;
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
        tovrelin::testing::writeFile(
            dir / "bus.conf",
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:dir=" + dir.string() + "</listen>"
            "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        SpawnOptions options;
        options.executable = "/usr/bin/dbus-daemon";
        options.arguments = {"--config-file=" + (dir / "bus.conf").string(), "--nofork", "--print-address=3"};
        options.descriptors = {{3, fds[1]}};
        daemons->bus = ChildProcess::spawn(options);
        ::close(fds[1]);
        char buffer[512];
        std::string line;
        while (line.find('\n') == std::string::npos) {
            ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            line.append(buffer, std::size_t(n));
        }
        ::close(fds[0]);
        if (line.find('\n') == std::string::npos) return;
        daemons->address = line.substr(0, line.find('\n'));
        daemons->busVariable.emplace("DBUS_SESSION_BUS_ADDRESS", daemons->address);
    }

    static void TearDownTestSuite() {
        stopKeyring();
        if (daemons->bus.pid() > 0) daemons->bus.terminate();
        delete daemons;
        daemons = nullptr;
    }

    void SetUp() override { ASSERT_FALSE(daemons->address.empty()) << "dbus-daemon printed no address"; }

    static Environment environment() {
        const fsys::path& dir = daemons->dir.path();
        return {{"DBUS_SESSION_BUS_ADDRESS", daemons->address}, {"HOME", (dir / "home").string()},
                {"XDG_RUNTIME_DIR", (dir / "run").string()}, {"PATH", "/usr/bin:/bin"}};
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
        ProcessResult locked = busCall({"--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                                        "org.freedesktop.Secret.Service.Lock",
                                        "array:objpath:/org/freedesktop/secrets/collection/login"});
        ASSERT_TRUE(locked.exited && locked.exitCode == 0) << toString(locked.output);
    }
};

TEST_F(DbusSecretService, MissingServiceIsUnavailable) {
    stopKeyring();
    DataProtectionCloudTaskSigningKeys keys(kGroup);
    expectUnavailable([&] { keys.read("/home/u/x"); }, "read");
    expectUnavailable([&] { keys.write(Bytes(32, 1), "/home/u/x"); }, "write");
}

TEST_F(DbusSecretService, ReadWriteReplace) {
    startKeyring();
    DataProtectionCloudTaskSigningKeys keys(kGroup);
    const std::string account = (scratch.path() / "notifications").string();
    EXPECT_EQ(keys.read(account), std::nullopt);
    keys.write(Bytes(32, 1), account);
    EXPECT_EQ(keys.read(account), Bytes(32, 1));
    keys.write(Bytes(32, 2), account);
    EXPECT_EQ(keys.read(account), Bytes(32, 2));
    // Accounts and groups are kept apart.
    EXPECT_EQ(keys.read(account + "/other"), std::nullopt);
    DataProtectionCloudTaskSigningKeys otherGroup("ABCDEFGHIJ.dev.tovrelin.mac.notifications");
    EXPECT_EQ(otherGroup.read(account), std::nullopt);
    // The longest account allowed works against the real service too.
    const std::string longest(4096, 'a');
    keys.write(Bytes(32, 3), longest);
    EXPECT_EQ(keys.read(longest), Bytes(32, 3));
    // Writing twice left one item: the service's own search finds exactly one.
    ProcessResult search = busCall({"--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                                    "org.freedesktop.Secret.Service.SearchItems",
                                    "dict:string:string:service," + std::string(DataProtectionCloudTaskSigningKeys::service) +
                                        ",account," + account + ",accessGroup," + kGroup});
    std::string listing = toString(search.output);
    std::size_t items = 0;
    for (std::size_t at = listing.find("object path \"/org/freedesktop/secrets/collection/"); at != std::string::npos;
         at = listing.find("object path \"/org/freedesktop/secrets/collection/", at + 1)) {
        ++items;
    }
    EXPECT_EQ(items, 1u) << listing;
    SecretService service;
    EXPECT_EQ(service.read({{"service", std::string(DataProtectionCloudTaskSigningKeys::service)},
                            {"account", account},
                            {"accessGroup", kGroup}}),
              Bytes(32, 2));
}

TEST_F(DbusSecretService, IdentityOfTheMacStoreLivesInTheKeyring) {
    startKeyring();
    auto keys = std::make_shared<DataProtectionCloudTaskSigningKeys>(kGroup);
    const fsys::path folder = scratch.path() / "CloudTaskNotifications";
    terminal::CloudTaskMacStore store(folder.string(), (scratch.path() / "Direct").string(), keys);
    store.prepareIdentity();
    crypto::Ed25519PrivateKey key = store.senderKey();
    EXPECT_EQ(store.senderPublicKey(), key.publicKey().raw());
    EXPECT_EQ(keys->read(folder.string()), key.raw());
    // No file of the folder holds the private key.
    for (const auto& entry : fsys::directory_iterator(folder)) {
        Bytes content = tovrelin::testing::readFile(entry.path());
        std::string text = toString(content);
        EXPECT_EQ(text.find(base64Encode(key.raw())), std::string::npos) << entry.path();
    }
    EXPECT_FALSE(fsys::exists(folder / "identity.json"));
    store.prepareIdentity();
    EXPECT_EQ(store.senderKey().raw(), key.raw());
}

TEST_F(DbusSecretService, LockedKeyringIsUnavailableWithoutPrompt) {
    startKeyring();
    DataProtectionCloudTaskSigningKeys keys(kGroup);
    const std::string account = (scratch.path() / "notifications").string();
    keys.write(Bytes(32, 9), account);
    lockKeyring();
    expectUnavailable([&] { keys.read(account); }, "read while locked");
    expectUnavailable([&] { keys.write(Bytes(32, 8), account); }, "replace while locked");
    expectUnavailable([&] { keys.write(Bytes(32, 8), account + "/new"); }, "create while locked");
    // Only a restart with the password unlocks it again, for the tests that follow.
    stopKeyring();
}

// The cloud sign-in follows the service's single-use tokens: each is replaced, none piles up,
// signing out deletes it, and containers are kept apart.
TEST_F(DbusSecretService, CloudSignInTokenIsReplacedAndForgotten) {
    startKeyring();
    SecretServiceWebAuthTokens tokens("iCloud.dev.tovrelin.a");
    SecretServiceWebAuthTokens other("iCloud.dev.tovrelin.b");
    EXPECT_EQ(tokens.load(), std::nullopt);
    tokens.store("first+/=");
    tokens.store("second+/=");
    EXPECT_EQ(tokens.load(), "second+/=");
    EXPECT_EQ(other.load(), std::nullopt);
    other.store("b");
    tokens.clear();
    EXPECT_EQ(tokens.load(), std::nullopt);
    EXPECT_NO_THROW(tokens.clear()) << "nothing to forget is no error";
    EXPECT_EQ(other.load(), "b");
}

TEST_F(DbusSecretService, CloudSignInWithoutTheServiceIsAnError) {
    stopKeyring();
    SecretServiceWebAuthTokens tokens("iCloud.dev.tovrelin.a");
    EXPECT_THROW(tokens.load(), SecretServiceError);
    EXPECT_THROW(tokens.store("t"), SecretServiceError);
}

}  // namespace
}  // namespace tovrelin::secrets
