/*
 * Checks the key storage from its pure validation rules up to a real keyring on a D-Bus session.
 * The first two tests need no service: they cover malformed groups and an environment without a
 * bus. The others use the lab fixture to stop, start or lock the keyring, and check storage both
 * through the class and by asking the service directly. Failures have to surface as the
 * unavailable case, while a key that was never stored reads as nullopt.
 */
#include "task_delivery/data_protection_cloud_task_signing_keys.h"

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "platform/secrets/secret_service.h"
#include "platform/secrets/testing/secret_service_lab.h"
#include "terminal/cloud_task_mac_store.h"

namespace tovrelin::task_delivery {
namespace {

using secrets::SecretService;
using terminal::TaskPushError;
using terminal::TaskPushErrorCase;
using tovrelin::testing::ScopedEnv;
using tovrelin::testing::TempDir;
namespace fsys = std::filesystem;

const std::string kGroup = "7K2M9Q4X8D.dev.tovrelin.mac.notifications";

// Runs the call and accepts only a TaskPushError of the unavailable case. The specific handler
// must stay ahead of the std::exception one, which would otherwise take every error as a wrong
// type. ADD_FAILURE does not throw, so a failed check is recorded under its label and the test
// goes on.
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
    // The invalid rows fail at different checks. Nine or eleven leading characters give a total of
    // 40 or 42 instead of 41. The lower-case row has the right length and suffix, so only the
    // character scan rejects it; the row with a hyphen has the right length but fails the suffix
    // comparison.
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
    for (const auto& [group, valid] : groups)
        EXPECT_EQ(DataProtectionCloudTaskSigningKeys::isValidGroup(group), valid) << group;
    // Both sides of the limit: each 'a' is one byte, so 4096 is the last size accepted.
    EXPECT_TRUE(DataProtectionCloudTaskSigningKeys::isValidAccount(std::string(4096, 'a')));
    EXPECT_FALSE(DataProtectionCloudTaskSigningKeys::isValidAccount(std::string(4097, 'a')));
    EXPECT_FALSE(DataProtectionCloudTaskSigningKeys::isValidAccount(""));

    // Refused before any bus is asked: the bus address here does not even exist.
    for (const auto& [group, valid] : groups) {
        if (valid) continue;
        // Construction succeeds even with a bad group; the refusal comes from the calls below.
        DataProtectionCloudTaskSigningKeys keys(group);
        expectUnavailable([&] { keys.read("/home/u/x"); }, "read, group " + group);
        expectUnavailable([&] { keys.write(Bytes(32, 1), "/home/u/x"); }, "write, group " + group);
    }
}

TEST(DataProtectionCloudTaskSigningKeys, NoBusIsUnavailable) {
    // Closes the usual ways to a session bus: the address variable, the socket in the runtime
    // folder, and autolaunch through the display.
    TempDir runtime;
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedEnv run("XDG_RUNTIME_DIR", runtime.path().string());
    ScopedEnv display("DISPLAY", std::nullopt);
    DataProtectionCloudTaskSigningKeys keys(kGroup);
    expectUnavailable([&] { keys.read("/home/u/x"); }, "read");
    expectUnavailable([&] { keys.write(Bytes(32, 1), "/home/u/x"); }, "write");
    expectUnavailable([&] { keys.read(""); }, "empty account");
}

// Adds nothing to the lab; TEST_F takes the suite name from the class, so these tests are reported
// under this one.
class DbusSecretService : public secrets::testing::SecretServiceLab {};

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
    // A missing key is an empty result, not an error, so callers can tell it from a keyring that
    // cannot be used.
    EXPECT_EQ(keys.read(account), std::nullopt);
    keys.write(Bytes(32, 1), account);
    EXPECT_EQ(keys.read(account), Bytes(32, 1));
    // Different bytes from the first write, so the next read shows which value is stored.
    keys.write(Bytes(32, 2), account);
    EXPECT_EQ(keys.read(account), Bytes(32, 2));
    // Accounts and groups are kept apart.
    EXPECT_EQ(keys.read(account + "/other"), std::nullopt);
    // Also a valid group, so the lookup reaches the service and comes back empty because only the
    // access group differs.
    DataProtectionCloudTaskSigningKeys otherGroup("ABCDEFGHIJ.dev.tovrelin.mac.notifications");
    EXPECT_EQ(otherGroup.read(account), std::nullopt);
    // The longest account allowed works against the real service too.
    const std::string longest(4096, 'a');
    keys.write(Bytes(32, 3), longest);
    EXPECT_EQ(keys.read(longest), Bytes(32, 3));
    // Writing twice left one item: the service's own search finds exactly one.
    ProcessResult search = busCall(
        {"--dest=org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.SearchItems",
         "dict:string:string:service," + std::string(DataProtectionCloudTaskSigningKeys::service) + ",account," +
             account + ",accessGroup," + kGroup});
    std::string listing = toString(search.output);
    std::size_t items = 0;
    // Counts item paths in the printed reply. Each search resumes one character past the last
    // match, so no path is counted twice.
    for (std::size_t at = listing.find("object path \"/org/freedesktop/secrets/collection/"); at != std::string::npos;
         at = listing.find("object path \"/org/freedesktop/secrets/collection/", at + 1)) {
        ++items;
    }
    EXPECT_EQ(items, 1u) << listing;
    // Spells the attributes out instead of going through the class, so renaming one in the class
    // fails here. Keys already stored would no longer be found after such a change.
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
    // The store files its key under the notification folder's path, so the same account string
    // finds it here.
    EXPECT_EQ(keys->read(folder.string()), key.raw());
    // No file of the folder holds the private key.
    for (const auto& entry : fsys::directory_iterator(folder)) {
        Bytes content = tovrelin::testing::readFile(entry.path());
        std::string text = toString(content);
        EXPECT_EQ(text.find(base64Encode(key.raw())), std::string::npos) << entry.path();
    }
    EXPECT_FALSE(fsys::exists(folder / "identity.json"));
    // Preparing again must keep the existing identity: a newly made key would differ from the one
    // saved above.
    store.prepareIdentity();
    EXPECT_EQ(store.senderKey().raw(), key.raw());
}

TEST_F(DbusSecretService, LockedKeyringIsUnavailableWithoutPrompt) {
    startKeyring();
    DataProtectionCloudTaskSigningKeys keys(kGroup);
    const std::string account = (scratch.path() / "notifications").string();
    // Stored before locking, so the read below has an existing item to fail on and cannot pass as
    // a missing key.
    keys.write(Bytes(32, 9), account);
    lockKeyring();
    expectUnavailable([&] { keys.read(account); }, "read while locked");
    expectUnavailable([&] { keys.write(Bytes(32, 8), account); }, "replace while locked");
    // A new account has no item to replace, so this covers creation apart from the replacement
    // above.
    expectUnavailable([&] { keys.write(Bytes(32, 8), account + "/new"); }, "create while locked");
    // Only a restart with the password unlocks it again, for the tests that follow.
    stopKeyring();
}

}  // namespace
}  // namespace tovrelin::task_delivery
