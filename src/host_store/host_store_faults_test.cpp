// The host registry and the small files beside it under the faults a user's machine produces: the
// app killed with SIGKILL in the middle of its writes, and a disk that is full.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "base/testing/expect.h"
#include "base/testing/openssl_cli.h"
#include "base/testing/store_faults.h"
#include "host_store/host_store.h"
#include "ssh_access/ssh_errors.h"
#include "pairing/pairing_request.h"
#include "pairing/testing/pairing_test_fixtures.h"

namespace tovrelin::host_store {
namespace {

namespace stdfs = std::filesystem;
using tovrelin::testing::KillLoop;
using tovrelin::testing::SmallTmpfs;

// The fault loop runs this many rounds, and its closing check wants more than half of them, so at
// least 101, to have ended in a kill.
constexpr int kKills = 200;

// Token, request id and key are new on each call. The store recognises a device by its key, so two
// calls with the same name still register two devices.
pairing::DirectPairingRequest request(const std::string& name) {
    return pairing::DirectPairingRequest::make(pairing::DirectPairingRequest::Action::join,
                                               pairing::testing::newToken(), Uuid::random(), name, "iPhone",
                                               pairing::testing::newKeyLine());
}

// Dates rise by one second a record, so the last one is the newest. The final address number runs
// from 1 to 250 and starts over: record 249 gets 250 and record 250 gets 1 again. The route is wan
// because the history refuses LAN logins.
std::vector<ssh_access::DirectSSHAuthentication> history(int count) {
    std::vector<ssh_access::DirectSSHAuthentication> records;
    for (int i = 0; i < count; ++i) {
        records.push_back(ssh_access::DirectSSHAuthentication{
            Uuid::random(), Uuid::random(), "SHA256:" + std::string(43, 'A'), ssh_access::DirectSSHRoute::wan,
            "203.0.113." + std::to_string(i % 250 + 1), 800'000'000.0 + i});
    }
    return records;
}

// Visible files with their content, and hidden entries other than the owner lock.
struct Listing {
    // Keyed by name, so two listings compare equal whatever order the directory was read in.
    std::map<std::string, std::string> files;
    std::vector<std::string> hidden;
};

// Visible files are read whole, while of hidden ones only the name is kept, so a half-written
// temporary is counted but not parsed.
Listing list(const stdfs::path& folder) {
    Listing listing;
    for (const auto& entry : stdfs::directory_iterator(folder)) {
        const std::string name = entry.path().filename();
        // The lock file stays in the folder once a store has been opened; counted here, it would
        // keep the hidden list from ever being empty.
        if (name == ".owner.lock") continue;
        if (name.starts_with(".")) {
            listing.hidden.push_back(name);
        } else {
            listing.files[name] = toString(tovrelin::testing::readFile(entry.path()));
        }
    }
    return listing;
}

// What a new run of the app reads at start and while serving: everything must decode.
void expectReadable(DirectHostStore& store, const stdfs::path& folder) {
    // What the running store holds in memory must equal what the registry on disk decodes to, or
    // the next start would see other devices than this one.
    EXPECT_EQ(DirectHostState::fromJson(parseJson(toString(tovrelin::testing::readFile(folder / "registry.json")))),
              store.state());
    // These reads throw on content they do not accept, while a file that was never written reads
    // as empty, so the check also fits a folder where only some files exist.
    EXPECT_NO_THROW(store.externalAccessHistory());
    EXPECT_NO_THROW(store.remoteReservations());
    for (const auto& [name, content] : list(folder).files) {
        if (name.ends_with(".json")) {
            EXPECT_NO_THROW(parseJson(content)) << name;
        }
    }
}

class DirectHostStoreFaultsTest : public ::testing::Test {
protected:
    stdfs::path folder() const { return root.path() / "Direct"; }

    // The store keeps working with the fixture's clock through a pointer, so it must not outlive
    // the test object.
    std::unique_ptr<DirectHostStore> open() {
        DirectHostStoreOptions options;
        options.clock = &clock;
        return std::make_unique<DirectHostStore>(folder().string(), options);
    }

    tovrelin::testing::TempDir root;
    ManualClock clock{1'800'000'000.25};
};

TEST_F(DirectHostStoreFaultsTest, RegistryAndFilesSurviveTheAppKilledMidWrite) {
    std::vector<Uuid> devices;
    {
        // The inner block ends this store and with it the owner lock; the work in the loop below
        // could not open the folder otherwise.
        auto store = open();
        for (int i = 0; i < 3; ++i)
            devices.push_back(
                store->approve(request("Phone " + std::to_string(i)), pairing::DirectDeviceAccess::full).id);
    }
    std::vector<std::vector<ssh_access::DirectSSHAuthentication>> histories;
    // The sizes go from an empty list to 256, the most a save accepts, so successive saves replace
    // the file with one of quite different length.
    for (int count : {0, 5, 40, 256}) histories.push_back(history(count));

    KillLoop loop(27);
    std::size_t leftovers = 0;
    std::chrono::steady_clock::duration longestWait{};
    for (int round = 0; round < kKills; ++round) {
        loop.killDuringWrites([&] {
            auto store = open();
            // The count is far more than a round is expected to finish, so the kill lands while
            // writes are going on. The port runs from 40000 to 40999 and differs from the one
            // before on each turn, which matters because an unchanged port is not written.
            for (int i = 0; i < 100000; ++i) {
                store->rememberExternalPort(static_cast<std::uint16_t>(40000 + i % 1000));
                // With three devices and two rights, a device gets both in turn: device 0 is set
                // to screenView at i = 0 and to full at i = 3.
                store->setAccess(
                    i % 2 == 0 ? pairing::DirectDeviceAccess::screenView : pairing::DirectDeviceAccess::full,
                    devices[i % devices.size()]);
                store->saveExternalAccessHistory(histories[i % histories.size()]);
                store->writeScreenEndpoint("{\"round\":" + std::to_string(i) + "}", devices[i % devices.size()]);
            }
        });

        // A helper the killed app was just starting (ssh-keygen between fork and exec) holds the
        // owner lock for the moment until its exec closes it; the next run waits that long.
        std::unique_ptr<DirectHostStore> store;
        const auto killedAt = std::chrono::steady_clock::now();
        // At most 200 tries with 10 ms between them, about two seconds in all. Just the
        // alreadyRunning case is waited out; another error is thrown on and fails the test at
        // once.
        for (int attempt = 0; !store && attempt < 200; ++attempt) {
            try {
                store = open();
            } catch (const ssh_access::DirectSSHTransportError& error) {
                if (error.errorCase() != ssh_access::DirectSSHTransportErrorCase::alreadyRunning) throw;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        ASSERT_TRUE(store) << "round " << round;
        longestWait = std::max(longestWait, std::chrono::steady_clock::now() - killedAt);
        // The killed work changes rights but adds and removes no device, so all three must still
        // be there.
        ASSERT_EQ(store->state().devices.size(), devices.size()) << "round " << round;
        expectReadable(*store, folder());
        // Opening and reading are not enough: the store must also be able to write. Ports from
        // 50000 up lie outside the range used by the killed work and differ from round to round,
        // so this is a real write.
        ASSERT_NO_THROW(store->rememberExternalPort(static_cast<std::uint16_t>(50000 + round))) << "round " << round;
        // Overwritten in each round, so the figure printed at the end is the number of hidden
        // files after the last one. It is reported, not checked.
        leftovers = list(folder()).hidden.size();
    }
    EXPECT_GT(loop.kills(), kKills / 2);
    EXPECT_EQ(loop.childFailures(), 0);
    std::cout << "kills " << loop.kills() << "/" << loop.attempts() << ", leftover temporaries " << leftovers
              << ", longest wait for the owner lock "
              << std::chrono::duration_cast<std::chrono::milliseconds>(longestWait).count() << " ms\n";
}

// The owner lock ends with the app, so a helper the store started must end with it too: an
// ssh-keygen left running would write the same pending key files as the next start's own, and
// could leave a registry naming one key beside another.
TEST_F(DirectHostStoreFaultsTest, KeyHelperEndsWithTheAppThatStartedIt) {
    // The script creates the first marker as soon as it runs and the second one a second later, so
    // the second shows that it lived on past the kill.
    const stdfs::path started = root.path() / "helper-started";
    const stdfs::path outlived = root.path() / "helper-outlived-the-app";
    const stdfs::path script = root.path() / "slow-keygen";
    tovrelin::testing::writeFile(script,
                                 "#!/bin/sh\n"
                                 ": > '" +
                                     started.string() +
                                     "'\n"
                                     "sleep 1\n"
                                     ": > '" +
                                     outlived.string() +
                                     "'\n"
                                     "exec /usr/bin/ssh-keygen \"$@\"\n");
    stdfs::permissions(script, stdfs::perms::owner_all);

    const pid_t app = ::fork();
    ASSERT_GE(app, 0);
    // The forked child plays the app. It leaves through _exit on both paths, so that neither the
    // test framework's clean-up nor its copied output buffers run a second time.
    if (app == 0) {
        try {
            DirectHostStoreOptions options;
            options.sshKeygen = script.string();
            DirectHostStore store(folder().string(), options);
        } catch (...) {
        }
        ::_exit(0);
    }
    // The kill must wait until the helper is running, or there would be nothing to outlive the
    // app. The result is asserted after the kill and the wait, so a failure leaves no child
    // behind.
    const bool helperRunning =
        tovrelin::testing::eventually([&] { return stdfs::exists(started); }, std::chrono::seconds(10));
    ::kill(app, SIGKILL);
    ::waitpid(app, nullptr, 0);
    ASSERT_TRUE(helperRunning);

    // The helper's own pause is one second and began before the kill, so after 1.5 seconds the
    // second marker would exist if the helper had survived.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(stdfs::exists(outlived)) << "the key helper went on after the app was killed";
    std::unique_ptr<DirectHostStore> store;
    // Whatever the interrupted first start left in the folder must not stop the next one, which
    // here uses the default key generator.
    ASSERT_NO_THROW(store = open());
    expectReadable(*store, folder());
}

TEST_F(DirectHostStoreFaultsTest, FullDiskFailsEveryWriteAndKeepsTheOldFiles) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    SmallTmpfs disk(256 * 1024);
    DirectHostStoreOptions options;
    options.clock = &clock;
    const stdfs::path folder = disk.path() / "Direct";
    DirectHostStore store(folder.string(), options);
    const Uuid phone = store.approve(request("Phone"), pairing::DirectDeviceAccess::full).id;
    store.rememberExternalPort(41000);
    store.saveExternalAccessHistory(history(3));
    store.rememberRemoteReservation("192.168.1.20", 42000);
    store.writeScreenEndpoint("{\"endpoint\":1}", phone);
    // State and listing are taken before the disk is filled; each failed write below is compared
    // with them.
    const DirectHostState state = store.state();
    const Listing before = list(folder);
    ASSERT_GT(disk.fill(), 0u);

    struct Case {
        const char* what;
        std::function<void()> write;
    };
    // Each entry asks for something that needs new bytes on disk. The port differs from the stored
    // 41000 for that reason, since storing the same one again would write nothing and succeed.
    const Case cases[] = {
        {"approving a device", [&] { store.approve(request("Tablet"), pairing::DirectDeviceAccess::screenView); }},
        {"changing access", [&] { store.setAccess(pairing::DirectDeviceAccess::screenView, phone); }},
        {"the outside port", [&] { store.rememberExternalPort(41001); }},
        {"the login history", [&] { store.saveExternalAccessHistory(history(200)); }},
        {"a reservation", [&] { store.rememberRemoteReservation("192.168.1.21", 42001); }},
        {"a screen file", [&] { store.writeScreenEndpoint(std::string(60000, ' ') + "{}", phone); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.write();
            ADD_FAILURE() << "written on a full disk";
        } catch (const ssh_access::DirectSSHTransportError& error) {
            // One error case stands for a failed write whichever file was meant, so callers see a
            // full disk the same way from all six operations.
            EXPECT_EQ(error.errorCase(), ssh_access::DirectSSHTransportErrorCase::unsafeFiles) << error.what();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "another error: " << error.what();
        }
        // Memory must not run ahead of the disk: a tablet that could not be stored must not show
        // up as approved either.
        EXPECT_EQ(store.state(), state);
        const Listing after = list(folder);
        EXPECT_EQ(after.files, before.files);
        // A temporary left by a failed write would go on taking room on a disk that has none.
        EXPECT_TRUE(after.hidden.empty());
    }
    expectReadable(store, folder);
    // These are the three logins saved while there was room, not the 200 whose save failed.
    EXPECT_EQ(store.externalAccessHistory().size(), 3u);
}

}  // namespace
}  // namespace tovrelin::host_store
