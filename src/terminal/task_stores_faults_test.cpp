// The task store's queue files and the notification store under the faults a user's machine
// produces: a writer killed with SIGKILL at any moment, and a disk that is full.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/testing/store_faults.h"
#include "terminal/cloud_task_mac_store.h"
#include "terminal/task_push_store.h"
#include "terminal/testing/cloud_task_testing.h"

namespace tovrelin::terminal {
namespace {

using namespace testing;
using tovrelin::testing::KillLoop;
using tovrelin::testing::SmallTmpfs;
namespace fsys = std::filesystem;
using Action = CloudTaskRegistration::Action;

// Both kill loops run this many rounds and then demand more than half as many kills, so at least
// 101, since rounds whose writer was not killed say little about recovery.
constexpr int kKillsPerStore = 200;
const Uuid kMac = *Uuid::parse("12345678-9abc-4def-8123-456789abcdef");

// Every entry of a store folder: visible files by name and content, and hidden leftovers.
struct Listing {
    std::map<std::string, std::string> files;
    std::vector<std::string> hidden;
};

// The leading dot is tested first, so a hidden name ending in .json counts as a leftover and not
// as a stored file. Contents are read whole, which lets a comparison of two files maps catch an
// added, lost or altered file. Directory order is unspecified: the map sorts its names, but hidden
// stays unsorted and is only good for counting.
Listing list(const fsys::path& folder) {
    Listing listing;
    for (const auto& entry : fsys::directory_iterator(folder)) {
        const std::string name = entry.path().filename();
        if (name.starts_with(".")) {
            listing.hidden.push_back(name);
        } else if (name.ends_with(".json")) {
            listing.files[name] = toString(tovrelin::testing::readFile(entry.path()));
        }
    }
    return listing;
}

std::size_t temporaries(const Listing& listing) {
    std::size_t count = 0;
    for (const auto& name : listing.hidden) count += name.ends_with(".tmp") ? 1 : 0;
    return count;
}

TEST(TaskStoreFaultsTest, QueueSurvivesWritersKilledAtRandomMoments) {
    TempDir dir;
    const fsys::path root = dir / "TaskPush";
    // The folder and the status file exist before the first writer starts. The writers touch only
    // queued events, so the status file has to read the same in every round.
    TaskPushStore setup(root.string());
    setup.prepare();
    setup.write(std::map<std::string, bool>{{"enabled", true}}, "cloud-status.json");

    KillLoop loop(25);
    std::size_t leftovers = 0;
    for (int round = 0; round < kKillsPerStore; ++round) {
        loop.killDuringWrites([&] {
            TaskPushStore store(root.string());
            for (int i = 0; i < 100000; ++i) {
                store.enqueue(makeEvent(kNow), kNow);
                const auto queued = store.names("event-");
                // Removing past 32 names keeps the writer's listings short and mixes deletions
                // into the moments a kill can hit.
                if (queued.size() > 32) store.remove(queued.front());
            }
        });

        // The next run: a new store over the same folder reads every queued file and can add more.
        TaskPushStore store(root.string());
        for (const auto& name : store.names("")) {
            SCOPED_TRACE(name);
            if (name == "cloud-status.json") {
                using Flags = std::map<std::string, bool>;
                EXPECT_EQ(store.read<Flags>(name), (Flags{{"enabled", true}}));
                continue;
            }
            ASSERT_TRUE(name.starts_with("event-") || name.starts_with("cloud-event-"));
            // No writer is alive here, so a name that was just listed must still be there and
            // decode; an empty result is a failure.
            const auto event = store.readIfPresent<TaskPushEvent>(name);
            ASSERT_TRUE(event.has_value());
            EXPECT_NO_THROW(event->validate(kNow));
        }
        ASSERT_NO_THROW(store.enqueue(makeEvent(kNow), kNow)) << "round " << round;
        // Events pile up from round to round. Beyond 400 names the queue is emptied to keep the
        // full read above quick, but the status file stays because nothing in the loop would write
        // it again.
        if (store.names("").size() > 400) {
            for (const auto& name : store.names("")) {
                if (name != "cloud-status.json") store.remove(name);
            }
        }
        // Overwritten each round, so the reported figure is what remains after the last round, not
        // a sum.
        leftovers = temporaries(list(root));
    }
    EXPECT_GT(loop.kills(), kKillsPerStore / 2);
    EXPECT_EQ(loop.childFailures(), 0);
    // Temporaries of killed writers carry hidden random names no listing returns: they never stand
    // in for a queue file. They are counted so the figure shows up in the log.
    ::testing::Test::RecordProperty("leftover_temporaries", static_cast<int>(leftovers));
    std::cout << "kills " << loop.kills() << "/" << loop.attempts() << ", leftover temporaries " << leftovers << "\n";
}

class NotificationStoreFaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The registry and the identity are set up in the test's own process. A killed writer
        // works on its own copy of memory, so keys it made in the in-memory key store would be
        // lost with it.
        writeRegistry(direct, kMac, {&phone, &tablet});
        open().prepareIdentity();
    }

    // Each call builds a new store over the same folders and the same key object, so a check reads
    // what is on disk and not what an earlier store object remembered.
    CloudTaskMacStore open() const { return CloudTaskMacStore(notifications.string(), direct.string(), keys); }

    // Must be declared before the two paths, whose initialisers use it.
    TempDir dir;
    fsys::path notifications = dir / "CloudTaskNotifications";
    fsys::path direct = dir / "Direct";
    std::shared_ptr<InMemoryCloudTaskSigningKeys> keys = std::make_shared<InMemoryCloudTaskSigningKeys>();
    TestDevice phone;
    TestDevice tablet;
};

TEST_F(NotificationStoreFaultsTest, RegistrationsSurviveWritersKilledAtRandomMoments) {
    std::vector<CloudTaskRegistration> registrations;
    for (int i = 0; i < 64; ++i) {
        const TestDevice& device = i % 2 == 0 ? phone : tablet;
        // Even entries are the phone and odd ones the tablet, and every third is a disable: entry
        // 2 disables the phone, entry 5 the tablet. Times rise by one per entry, up to kNow + 63.
        registrations.push_back(device.registration(kMac, i % 3 == 2 ? Action::disable : Action::enable, kNow + i));
    }
    const Bytes sender = open().senderPublicKey();
    const Uuid channel = open().channelID();

    KillLoop loop(26);
    for (int round = 0; round < kKillsPerStore; ++round) {
        loop.killDuringWrites([&] {
            const CloudTaskMacStore store = open();
            // The loop has no end of its own. After entry 63 it wraps to entry 0, whose time is
            // older than what may already be stored.
            for (int i = 0;; i = (i + 1) % static_cast<int>(registrations.size())) {
                try {
                    store.registerDevice(registrations[i], kNow + i);
                } catch (const TaskPushError&) {
                    // An older registration after a newer one: refused, as it should be.
                }
            }
        });

        const CloudTaskMacStore store = open();
        ASSERT_EQ(store.senderPublicKey(), sender) << "round " << round;
        ASSERT_EQ(store.channelID(), channel) << "round " << round;
        for (const auto& name : store.files().names("")) {
            SCOPED_TRACE(name);
            if (name.starts_with("recipient-")) {
                EXPECT_NO_THROW(store.files().read<CloudTaskRegistration>(name));
            } else {
                EXPECT_NO_THROW(store.files().readJsonIfPresent(name));
            }
        }
        EXPECT_NO_THROW(store.recipients(kNow + 64));
        // The time lies past every entry of the list and grows with the round, from kNow + 100 to
        // kNow + 299, so this registration is never refused as outdated.
        ASSERT_NO_THROW(
            store.registerDevice(phone.registration(kMac, Action::enable, kNow + 100 + round), kNow + 100 + round));
    }
    EXPECT_GT(loop.kills(), kKillsPerStore / 2);
    std::cout << "kills " << loop.kills() << "/" << loop.attempts() << ", leftover temporaries "
              << temporaries(list(notifications)) << "\n";
}

bool runsAsRoot() { return ::geteuid() == 0; }

TEST(TaskStoreFaultsTest, FullDiskFailsEveryWriteAndKeepsWhatWasThere) {
    if (!runsAsRoot()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    SmallTmpfs disk(128 * 1024);
    const fsys::path root = disk.path() / "TaskPush";
    TaskPushStore store(root.string());
    store.prepare();
    store.write(std::map<std::string, bool>{{"enabled", true}}, "cloud-status.json");
    for (int i = 0; i < 3; ++i) store.enqueue(makeEvent(kNow), kNow);
    const Listing before = list(root);
    // One status file plus two files for each of the three events. Checking the count keeps the
    // later comparisons from passing on an empty folder.
    ASSERT_EQ(before.files.size(), 7u);
    ASSERT_GT(disk.fill(), 0u);

    struct Case {
        const char* what;
        std::function<void()> write;
    };
    const Case cases[] = {
        {"a queued event", [&] { store.enqueue(makeEvent(kNow), kNow); }},
        {"a replaced file",
         [&] {
             // The value differs from the stored one, so a replacement that got through, even in
             // part, would show in the listing.
             store.write(std::map<std::string, bool>{{"enabled", false}}, "cloud-status.json");
         }},
        {"a new file",
         [&] {
             store.write(Json{{"padding", std::string(8000, 'x')}}, "extra.json");
         }},
    };
    for (const Case& c : cases) {
        expectTaskPushError(c.write, TaskPushErrorCase::unavailable, c.what);
        const Listing after = list(root);
        EXPECT_EQ(after.files, before.files) << c.what;
        // Unlike a killed writer, this one lives on after the failure and has to clear away its
        // own temporary.
        EXPECT_EQ(temporaries(after), 0u) << c.what;
    }
    for (const auto& [name, content] : before.files) {
        if (name.starts_with("event-") || name.starts_with("cloud-event-")) {
            EXPECT_NO_THROW(store.read<TaskPushEvent>(name)) << name;
        }
    }
}

TEST_F(NotificationStoreFaultsTest, FullDiskFailsEveryRegistrationAndKeepsTheOldOnes) {
    if (!runsAsRoot()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    SmallTmpfs disk(128 * 1024);
    const fsys::path folder = disk.path() / "CloudTaskNotifications";
    // Only the notification folder is on the small disk; the registry stays in the fixture's
    // folder, so filling the disk does not touch it.
    const CloudTaskMacStore store(folder.string(), direct.string(), keys);
    store.prepareIdentity();
    const CloudTaskRegistration first = phone.registration(kMac, Action::enable, kNow);
    store.registerDevice(first, kNow);
    const Listing before = list(folder);
    ASSERT_GT(disk.fill(), 0u);

    struct Case {
        const char* what;
        CloudTaskRegistration registration;
    };
    // Both times are later than the stored registration and earlier than the kNow + 3 passed
    // below, so age is no ground for refusal and the full disk is what must fail them.
    const Case cases[] = {
        {"a new device", tablet.registration(kMac, Action::enable, kNow + 1)},
        {"a newer registration of a known device", phone.registration(kMac, Action::disable, kNow + 2)},
    };
    for (const Case& c : cases) {
        expectTaskPushError([&] { store.registerDevice(c.registration, kNow + 3); }, TaskPushErrorCase::unavailable,
                            c.what);
        const Listing after = list(folder);
        EXPECT_EQ(after.files, before.files) << c.what;
        EXPECT_EQ(temporaries(after), 0u) << c.what;
    }
    // The phone's disable failed, so the phone must still be the one recipient, with its first
    // registration intact.
    const auto recipients = store.recipients(kNow + 3);
    ASSERT_EQ(recipients.size(), 1u);
    EXPECT_EQ(recipients[0], first);
}

}  // namespace
}  // namespace tovrelin::terminal
