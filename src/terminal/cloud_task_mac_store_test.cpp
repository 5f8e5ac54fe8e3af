/*
 * Drives the store through real files in a temporary folder and checks what ends up on disk, which
 * error is thrown and which devices keep their rights. Two stores share that folder: `store` has
 * an in-memory key storage and makes the identity, while `bridge` has none and takes most
 * registrations, so a test often writes through one object and checks through the other. The usual
 * order is prepareIdentity, a registry written by `pair`, registerDevice, then isAuthorized or
 * recipients. Dates are plain numbers counted from kNow; only the test of remembered files waits
 * in real time.
 */
#include "terminal/cloud_task_mac_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/scoped_env.h"
#include "terminal/testing/cloud_task_testing.h"

namespace tovrelin::terminal {
namespace {

using namespace testing;
using Action = CloudTaskRegistration::Action;
namespace fsys = std::filesystem;

// The registry is written with this computer id and the registrations are addressed to it; the two
// have to agree for a device to be accepted.
const Uuid kMac = *Uuid::parse("12345678-9abc-4def-8123-456789abcdef");

// A key storage that accepts writes and forgets them, as a broken keyring would.
class ForgetfulKeys final : public CloudTaskSigningKeyStorage {
public:
    std::optional<Bytes> read(std::string_view) const override { return std::nullopt; }
    // Returns without an error, so only a later read can show that the key was lost.
    void write(ByteView, std::string_view) const override {}
};

// GoogleTest builds a new fixture for each test, so every test starts with its own folder, an
// empty key storage and unpaired devices.
class CloudTaskMacStoreTest : public ::testing::Test {
protected:
    // Must stay the first member: the paths below are built from it, and as members are destroyed
    // in reverse order it outlives both stores.
    TempDir dir;
    fsys::path notifications = dir / "CloudTaskNotifications";
    fsys::path direct = dir / "Direct";
    // Shared with `store`, so a test can look up or erase the key behind the store's back.
    std::shared_ptr<InMemoryCloudTaskSigningKeys> keys = std::make_shared<InMemoryCloudTaskSigningKeys>();
    CloudTaskMacStore store{notifications.string(), direct.string(), keys};
    // What the bridge builds: no key storage.
    CloudTaskMacStore bridge{notifications.string(), direct.string(), nullptr};
    TestDevice phone;
    TestDevice tablet;

    // Writes the whole registry anew: a device left out of the list is no longer paired, and a
    // changed `access` counts only after another call. `padding` makes the file larger for the
    // size limit test.
    void pair(std::vector<const TestDevice*> devices, std::size_t padding = 0) {
        writeRegistry(direct, kMac, devices, padding);
    }
    bool exists(const std::string& name) const { return fsys::exists(notifications / name); }
    // Puts any content under a name in the notification folder without passing the store's checks.
    // The old file is removed first, so the content arrives as a new file, and the mode is set to
    // 0600, the same as the store gives its public key file.
    void writeRaw(const std::string& name, const std::string& content) {
        fsys::remove(notifications / name);
        tovrelin::testing::writeFile(notifications / name, content);
        ::chmod((notifications / name).c_str(), 0600);
    }
};

TEST_F(CloudTaskMacStoreTest, IdentityLivesInTheKeyStorage) {
    store.prepareIdentity();
    auto stored = keys->read(store.account());
    ASSERT_TRUE(stored);
    EXPECT_EQ(store.account(), notifications.string());
    crypto::Ed25519PrivateKey key = store.senderKey();
    EXPECT_EQ(key.raw(), *stored);
    EXPECT_EQ(store.senderPublicKey(), key.publicKey().raw());
    // With a key storage the private half must leave no file; only the public half is on disk,
    // with mode 0600.
    EXPECT_FALSE(exists("identity.json"));
    EXPECT_EQ(fsys::status(notifications / "identity-public.json").permissions(),
              fsys::perms::owner_read | fsys::perms::owner_write);

    // Again: the same identity, re-read rather than re-made.
    store.prepareIdentity();
    EXPECT_EQ(store.senderKey().raw(), key.raw());
    // The bridge's store reads the public half but has no private key.
    EXPECT_EQ(bridge.senderPublicKey(), key.publicKey().raw());
    expectTaskPushError([&] { bridge.senderKey(); }, TaskPushErrorCase::unavailable, "bridge private key");
}

// The key is stored under the folder's path, so every spelling of that folder must name it alike.
TEST_F(CloudTaskMacStoreTest, AccountIsTheNormalisedFolderPath) {
    store.prepareIdentity();
    const Bytes key = store.senderKey().raw();
    for (const std::string& spelling : std::vector<std::string>{
             notifications.string() + "/", notifications.string() + "//",
             dir.path().string() + "//CloudTaskNotifications", dir.path().string() + "///CloudTaskNotifications///"}) {
        SCOPED_TRACE(spelling);
        // This store never calls prepareIdentity, so it can return the key only if its spelling
        // leads to the account that the first store wrote under.
        CloudTaskMacStore other{spelling, direct.string(), keys};
        EXPECT_EQ(other.account(), notifications.string());
        EXPECT_EQ(other.senderKey().raw(), key);
    }
}

// A home reached through a symbolic link still holds the notification store and the host registry
// it reads, and the account is the resolved path, whichever way HOME spells it.
TEST_F(CloudTaskMacStoreTest, HomeThroughALink) {
    fsys::create_directories(dir / "var" / "home" / "kim");
    // The link is dir/home -> dir/var/home, so dir/home/kim and dir/var/home/kim are one folder.
    // The expected account is the second spelling.
    fsys::create_directory_symlink(dir / "var" / "home", dir / "home");
    const fsys::path application = dir / "var" / "home" / "kim" / "Library" / "Application Support" / "Tovrelin";
    const std::string expected = (application / "CloudTaskNotifications").string();
    fsys::create_directories(application / "Direct");
    ::chmod((application / "Direct").c_str(), 0700);
    writeRegistry(application / "Direct", kMac, {&phone});
    Bytes key;
    for (const std::string& home :
         std::vector<std::string>{(dir / "home" / "kim").string(), (dir / "home" / "kim").string() + "/"}) {
        SCOPED_TRACE(home);
        // Has to be set before the store is built, because a store given no folders takes them
        // from the home folder.
        tovrelin::testing::ScopedEnv scoped("HOME", home);
        CloudTaskMacStore linked{std::nullopt, std::nullopt, keys};
        EXPECT_NO_THROW(linked.prepareIdentity());
        EXPECT_EQ(linked.account(), expected);
        // The first pass records the key and the second, with a trailing slash in HOME, must find
        // the same one. A different account would not lead to it.
        if (key.empty()) key = linked.senderKey().raw();
        EXPECT_EQ(linked.senderKey().raw(), key);
        CloudTaskRegistration registration = phone.registration(kMac, Action::enable, kNow);
        EXPECT_NO_THROW(linked.registerDevice(registration, kNow));
        EXPECT_TRUE(linked.isAuthorized(registration, kNow));
    }
    EXPECT_TRUE(fsys::is_regular_file(expected + "/identity-public.json"));
}

// Once the public half is on disk, an empty key storage means a lost key and not a first start. A
// new key would not match the one that devices have pinned, so prepareIdentity has to fail.
TEST_F(CloudTaskMacStoreTest, LostKeyIsNeverReplaced) {
    store.prepareIdentity();
    Bytes pinned = store.senderPublicKey();
    keys->erase(store.account());
    // The second attempt shows that the first failure left nothing behind that would let a retry
    // make a new key.
    for (int i = 0; i < 2; ++i) {
        expectTaskPushError([&] { store.prepareIdentity(); }, TaskPushErrorCase::unavailable, "keyring emptied");
    }
    EXPECT_FALSE(keys->read(store.account()));
    EXPECT_EQ(store.senderPublicKey(), pinned);
}

TEST_F(CloudTaskMacStoreTest, KeyFileOfAnEarlierBuildMovesIntoTheStorage) {
    crypto::Ed25519PrivateKey legacy = crypto::Ed25519PrivateKey::generate();
    store.files().write(legacy.raw(), "identity.json");
    // Without a key storage the old file is used as it is.
    bridge.prepareIdentity();
    EXPECT_EQ(bridge.senderKey().raw(), legacy.raw());
    EXPECT_TRUE(exists("identity.json"));
    // With the public half gone, the next prepareIdentity has to write it again, and the last
    // check shows that it comes from the moved key.
    fsys::remove(notifications / "identity-public.json");

    store.prepareIdentity();
    EXPECT_EQ(keys->read(store.account()), legacy.raw());
    // The file goes once the storage holds the key, so the private key does not stay in two
    // places.
    EXPECT_FALSE(exists("identity.json"));
    EXPECT_EQ(store.senderPublicKey(), legacy.publicKey().raw());
}

// Covers two ways of having nowhere to keep a key: no storage at all, and a storage that takes the
// key but does not return it.
TEST_F(CloudTaskMacStoreTest, NoClearTextKeyIsEverMade) {
    expectTaskPushError([&] { bridge.prepareIdentity(); }, TaskPushErrorCase::unavailable, "no storage");
    EXPECT_FALSE(exists("identity.json"));
    EXPECT_FALSE(exists("identity-public.json"));

    CloudTaskMacStore forgetful(notifications.string(), direct.string(), std::make_shared<ForgetfulKeys>());
    expectTaskPushError([&] { forgetful.prepareIdentity(); }, TaskPushErrorCase::unavailable, "storage drops keys");
    // The public half may not appear before the private key is known to be kept. If it did, later
    // calls would take the folder for one whose key was lost and keep failing.
    EXPECT_FALSE(exists("identity-public.json"));
    EXPECT_FALSE(exists("identity.json"));
}

// No identity is prepared here, so the channel id does not depend on one. The first store to ask
// makes it, and the other reads the same id from "channel.json".
TEST_F(CloudTaskMacStoreTest, ChannelIsMadeOnce) {
    Uuid channel = store.channelID();
    EXPECT_EQ(bridge.channelID(), channel);
    EXPECT_EQ(store.files().read<Uuid>("channel.json"), channel);
    EXPECT_TRUE(exists("channel.lock"));
}

TEST_F(CloudTaskMacStoreTest, RegistrationNeedsPairingAndPreparedIdentity) {
    CloudTaskRegistration r = phone.registration(kMac, Action::enable, kNow);
    expectTaskPushError([&] { bridge.registerDevice(r, kNow); }, TaskPushErrorCase::unavailable, "no registry");
    pair({&phone});
    expectTaskPushError([&] { bridge.registerDevice(r, kNow); }, TaskPushErrorCase::unavailable, "no identity");
    // A refused registration leaves no trace: neither a channel id nor a registration file is made
    // on the way to the error.
    EXPECT_FALSE(exists("channel.json"));
    EXPECT_FALSE(exists(CloudTaskMacStore::registrationName(phone.id)));

    store.prepareIdentity();
    CloudTaskAcknowledgement ack = bridge.registerDevice(r, kNow);
    EXPECT_EQ(ack.macID, kMac);
    EXPECT_EQ(ack.recipientID, phone.recipientID);
    // The acknowledgement carries what the device needs later to open a batch: the sender key to
    // pin and the channel id to compare.
    EXPECT_EQ(ack.senderKey, store.senderKey().publicKey().raw());
    EXPECT_EQ(ack.channelID, store.channelID());
    EXPECT_EQ(store.files().read<CloudTaskRegistration>(CloudTaskMacStore::registrationName(phone.id)), r);
    // The registration date is not an expiry date: 30 days, or 2592000 seconds, later it still
    // counts.
    EXPECT_TRUE(store.isAuthorized(r, kNow + 86400 * 30));
}

TEST_F(CloudTaskMacStoreTest, RightsOfTheRegistryEntry) {
    store.prepareIdentity();
    // An entry without an access value counts as "full"; each of the lesser rights listed here is
    // refused.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, true}, {"full", true}, {"screenControl", false}, {"screenView", false}, {"paused", false},
    };
    for (const auto& [access, allowed] : cases) {
        phone.access = access;
        // The access value is read from the registry and not from the registration, so each round
        // has to write the registry again.
        pair({&phone});
        CloudTaskRegistration r = phone.registration(kMac, Action::enable, kNow);
        if (allowed) {
            EXPECT_NO_THROW(bridge.registerDevice(r, kNow)) << access.value_or("none");
            EXPECT_TRUE(store.isAuthorized(r, kNow)) << access.value_or("none");
        } else {
            expectTaskPushError([&] { bridge.registerDevice(r, kNow); }, TaskPushErrorCase::invalid,
                                access.value_or("none"));
            // Dereferencing is fine here, because the one case without a value is an allowed one
            // and takes the other branch.
            EXPECT_FALSE(store.isAuthorized(r, kNow)) << *access;
        }
    }
    // An unknown device, and a registration for another computer.
    pair({&phone});
    expectTaskPushError([&] { bridge.registerDevice(tablet.registration(kMac, Action::enable, kNow), kNow); },
                        TaskPushErrorCase::invalid, "unpaired");
    expectTaskPushError([&] { bridge.registerDevice(phone.registration(Uuid::random(), Action::enable, kNow), kNow); },
                        TaskPushErrorCase::invalid, "other computer");
}

TEST_F(CloudTaskMacStoreTest, NewestRegistrationWins) {
    store.prepareIdentity();
    pair({&phone});
    const std::string file = CloudTaskMacStore::registrationName(phone.id);

    // prepare: acknowledged, nothing written.
    EXPECT_NO_THROW(bridge.registerDevice(phone.registration(kMac, Action::prepare, kNow), kNow));
    EXPECT_FALSE(exists(file));

    CloudTaskRegistration first = phone.registration(kMac, Action::enable, kNow);
    CloudTaskAcknowledgement ack = bridge.registerDevice(first, kNow);
    // This is the number of hard links, 1 for a file with a single name. The inode numbers are
    // compared through the two stat results, where an equal st_ino shows that no new file took the
    // old one's place.
    auto inode = fsys::hard_link_count(notifications / file);
    struct stat before {};
    ::stat((notifications / file).c_str(), &before);
    // The same registration again: same answer, file not rewritten.
    EXPECT_EQ(bridge.registerDevice(first, kNow + 1), ack);
    struct stat after {};
    ::stat((notifications / file).c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(inode, 1u);

    // Builds a registration with the phone's own device id and keys but a chosen recipient id and
    // date, so that the refusals below come from the comparison with the stored file.
    auto signedBy = [&](const Uuid& recipient, double date) {
        return CloudTaskRegistration(kMac, phone.id, recipient, phone.recipientKey.publicKey().raw(), phone.keyLine(),
                                     Action::enable, phone.sshKey, date);
    };
    expectTaskPushError([&] { bridge.registerDevice(signedBy(Uuid::random(), kNow), kNow); },
                        TaskPushErrorCase::invalid, "same date, other content");
    // One second older than the stored registration, so it may not replace it, whatever it
    // contains.
    expectTaskPushError([&] { bridge.registerDevice(signedBy(Uuid::random(), kNow - 1), kNow); },
                        TaskPushErrorCase::invalid, "older");

    // The copy keeps the phone's device id and keys and changes only the recipient id. Its disable
    // is newer than the stored enable, yet it is refused because it names a recipient other than
    // the stored one.
    TestDevice other = phone;
    other.recipientID = Uuid::random();
    expectTaskPushError([&] { bridge.registerDevice(other.registration(kMac, Action::disable, kNow + 2), kNow + 2); },
                        TaskPushErrorCase::invalid, "disable of another recipient");

    CloudTaskRegistration newer = phone.registration(kMac, Action::enable, kNow + 3);
    bridge.registerDevice(newer, kNow + 3);
    // Only the registration that is on disk counts. The earlier one loses its rights as soon as a
    // newer one replaces it, even though both enable the same device.
    EXPECT_FALSE(store.isAuthorized(first, kNow + 3));
    EXPECT_TRUE(store.isAuthorized(newer, kNow + 3));

    CloudTaskRegistration disable = phone.registration(kMac, Action::disable, kNow + 4);
    bridge.registerDevice(disable, kNow + 4);
    // A disable is stored like an enable instead of deleting the file, so its date stays available
    // for comparison with whatever arrives later.
    EXPECT_EQ(store.files().read<CloudTaskRegistration>(file), disable);
    EXPECT_FALSE(store.isAuthorized(newer, kNow + 4));
    EXPECT_FALSE(store.isAuthorized(disable, kNow + 4));
    EXPECT_TRUE(store.recipients(kNow + 4).empty());
}

// With no stored registration there is no recipient to compare with, so the disable is accepted
// and its date is put on record.
TEST_F(CloudTaskMacStoreTest, DisableWithoutStoredFileIsWritten) {
    store.prepareIdentity();
    pair({&phone});
    CloudTaskRegistration disable = phone.registration(kMac, Action::disable, kNow);
    bridge.registerDevice(disable, kNow);
    EXPECT_EQ(store.files().read<CloudTaskRegistration>(CloudTaskMacStore::registrationName(phone.id)), disable);
}

TEST_F(CloudTaskMacStoreTest, UndecodableStoredRegistrationIsReplaced) {
    store.prepareIdentity();
    pair({&phone});
    const std::string file = CloudTaskMacStore::registrationName(phone.id);
    // Three ways to fail: JSON that is cut off, a field with a bad value, and valid JSON that is
    // not an object.
    const std::string corrupt[] = {"{\"macID\":", R"({"macID":"not a uuid"})", "[]"};
    for (const std::string& content : corrupt) {
        writeRaw(file, content);
        // The date is the same in each round. That is no obstacle, since a file that cannot be
        // decoded offers no date or content to compare with.
        CloudTaskRegistration r = phone.registration(kMac, Action::enable, kNow);
        EXPECT_NO_THROW(bridge.registerDevice(r, kNow)) << content;
        EXPECT_EQ(store.files().read<CloudTaskRegistration>(file), r) << content;
    }
}

TEST_F(CloudTaskMacStoreTest, PruneAndCap) {
    store.prepareIdentity();
    pair({&phone, &tablet});
    bridge.registerDevice(tablet.registration(kMac, Action::enable, kNow), kNow);
    // Has the prefix of a registration file but no device id in its name, so pruning leaves it
    // alone while it still counts towards the limit.
    writeRaw("recipient-notes.json", "{}");
    // 62 files of devices that are gone: pruned by the next enable or disable, never by prepare.
    for (int i = 0; i < 62; ++i) writeRaw(CloudTaskMacStore::registrationName(Uuid::random()), "{}");
    // One file of the tablet, one of notes and 62 strays: 1 + 1 + 62 = 64, which is
    // kMaximumRegistrations.
    ASSERT_EQ(store.files().names("recipient-").size(), 64u);

    bridge.registerDevice(phone.registration(kMac, Action::prepare, kNow), kNow);
    EXPECT_EQ(store.files().names("recipient-").size(), 64u);

    bridge.registerDevice(phone.registration(kMac, Action::enable, kNow), kNow);
    auto names = store.files().names("recipient-");
    // Names come back sorted. "recipient-notes.json" is last because a lower-case letter sorts
    // after the digits and upper-case letters of an id.
    EXPECT_EQ(names, (std::vector<std::string>{CloudTaskMacStore::registrationName(std::min(phone.id, tablet.id)),
                                               CloudTaskMacStore::registrationName(std::max(phone.id, tablet.id)),
                                               "recipient-notes.json"}));

    // With 64 files a paired device that has a file re-registers; a new one does not.
    TestDevice third;
    // The three files left above plus these 61 make 64 again. None of the new names holds a device
    // id, so pruning cannot make room.
    for (int i = 0; i < 61; ++i) writeRaw("recipient-x" + std::to_string(i) + ".json", "{}");
    pair({&phone, &tablet, &third});
    EXPECT_NO_THROW(bridge.registerDevice(phone.registration(kMac, Action::enable, kNow + 1), kNow + 1));
    // The third device is paired but has no file yet, so its registration would be the 65th. The
    // prepare below passes because it writes no file.
    expectTaskPushError([&] { bridge.registerDevice(third.registration(kMac, Action::enable, kNow), kNow); },
                        TaskPushErrorCase::unavailable, "cap");
    EXPECT_NO_THROW(bridge.registerDevice(third.registration(kMac, Action::prepare, kNow), kNow));
}

// A check reads a file again only when its state changed; every change must still count at the
// next check, also a replacement of the same size carrying the old modification time.
TEST_F(CloudTaskMacStoreTest, RememberedFilesStillShowEveryChange) {
    store.prepareIdentity();
    TestDevice third;
    TestDevice fourth;
    // The order matters: the cases below pick their device by its index in this list.
    const std::vector<const TestDevice*> devices = {&phone, &tablet, &third, &fourth};
    pair(devices);
    std::vector<CloudTaskRegistration> registrations;
    for (const TestDevice* device : devices) {
        registrations.push_back(device->registration(kMac, Action::enable, kNow));
        bridge.registerDevice(registrations.back(), kNow);
    }
    // A file's state is known again only once it is older than the file system's time stamp tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    // This first check makes `store` read the files and remember them. The changes below come from
    // outside that object, so it has to notice them from the files alone.
    for (const auto& registration : registrations) ASSERT_TRUE(store.isAuthorized(registration, kNow));

    struct Case {
        std::string label;
        // Index into `registrations` of the device that loses its rights.
        std::size_t revoked;
        std::function<void()> change;
    };
    // The cases run in this order on the same files and are not undone, so each one revokes a
    // different device. Index 0, the phone, is never touched.
    const std::vector<Case> cases = {
        {"registration removed", 1,
         [&] { fsys::remove(notifications / CloudTaskMacStore::registrationName(tablet.id)); }},
        {"registration replaced by a disable", 2,
         [&] { bridge.registerDevice(third.registration(kMac, Action::disable, kNow + 1), kNow + 1); }},
        {"registry of the same size and time without the device", 3,
         [&] {
             struct stat before {};
             ASSERT_EQ(::stat((direct / "registry.json").c_str(), &before), 0);
             // Only the id differs, and every id is written with the same number of characters, so
             // the registry keeps its size.
             TestDevice stranger = fourth;
             stranger.id = Uuid::random();
             pair({&phone, &tablet, &third, &stranger});
             // Puts back the access and modification times. The status change time cannot be set
             // this way, so a comparison of size and modification time alone would miss the new
             // content.
             const timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, (direct / "registry.json").c_str(), times, 0), 0);
             struct stat after {};
             ASSERT_EQ(::stat((direct / "registry.json").c_str(), &after), 0);
             ASSERT_EQ(after.st_size, before.st_size);
         }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        // Shows that the device still had its rights just before the change, so the refusal after
        // it is due to this case and not an earlier one.
        EXPECT_TRUE(store.isAuthorized(registrations[test.revoked], kNow + 1));
        test.change();
        EXPECT_FALSE(store.isAuthorized(registrations[test.revoked], kNow + 1));
        EXPECT_TRUE(store.isAuthorized(registrations[0], kNow + 1)) << "the device that kept its rights";
    }
    // A check that passed is not taken for a date before it: a clock set back by more than the
    // allowed skew of 30 s sees a registration dated ahead of it as refused.
    EXPECT_FALSE(store.isAuthorized(registrations[0], kNow - 31));
    // A refusal is not remembered either: with the clock past the registration's date, the same
    // files give rights again.
    EXPECT_TRUE(store.isAuthorized(registrations[0], kNow + 2));
}

// 30000 characters of padding lie between kMaximumFileBytes (16384) and kMaximumRegistryBytes
// (65536), so the registry passes only under its own limit. 70000 exceeds both.
TEST_F(CloudTaskMacStoreTest, RegistryReadWithItsOwnLimit) {
    store.prepareIdentity();
    // 32 devices with long names make a registry well past 16 KiB; it stays readable up to 64 KiB.
    pair({&phone}, 30000);
    CloudTaskRegistration r = phone.registration(kMac, Action::enable, kNow);
    EXPECT_NO_THROW(bridge.registerDevice(r, kNow));
    EXPECT_TRUE(store.isAuthorized(r, kNow));
    pair({&phone}, 70000);
    expectTaskPushError([&] { bridge.registerDevice(r, kNow); }, TaskPushErrorCase::invalid, "over 64 KiB");
    // The same oversized registry that makes registerDevice throw gives a plain false here.
    EXPECT_FALSE(store.isAuthorized(r, kNow));
}

TEST_F(CloudTaskMacStoreTest, RecipientsFollowTheRegistry) {
    store.prepareIdentity();
    pair({&phone, &tablet});
    CloudTaskRegistration p = phone.registration(kMac, Action::enable, kNow);
    CloudTaskRegistration t = tablet.registration(kMac, Action::enable, kNow);
    bridge.registerDevice(p, kNow);
    bridge.registerDevice(t, kNow);
    // recipients returns the registrations in the order of their device ids. The ids differ from
    // run to run, so the expected order is worked out here.
    auto expected = p.deviceID < t.deviceID ? std::vector{p, t} : std::vector{t, p};
    EXPECT_EQ(store.recipients(kNow + 86400 * 400), expected);

    // Unpaired or no longer fully trusted: stops counting at once, while its file stays.
    tablet.access = "screenView";
    pair({&phone, &tablet});
    EXPECT_EQ(store.recipients(kNow), std::vector{p});
    // The tablet still has "screenView" and the phone is no longer listed, so nobody is left.
    pair({&tablet});
    EXPECT_TRUE(store.recipients(kNow).empty());
    EXPECT_TRUE(exists(CloudTaskMacStore::registrationName(phone.id)));
    fsys::remove(direct / "registry.json");
    // A missing registry means no recipients and not an error, whereas registerDevice throws
    // `unavailable` for it.
    EXPECT_TRUE(store.recipients(kNow).empty());
}

}  // namespace
}  // namespace tovrelin::terminal
