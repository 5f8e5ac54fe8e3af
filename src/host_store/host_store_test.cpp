/*
 * Exercises the store that owns a host's private folder: the registry, the host key pair and the
 * smaller files for logins, ports, revisions and screens. Tests open a store on a temporary
 * folder, act through it, then check the results and the bytes, modes and names on disk. A living
 * store holds the owner lock, so a test must let it go before opening the folder again, and loops
 * over cases remove the folder tree in between. Small helpers turn a thrown error into a test
 * result by class and case. The last tests recreate or provoke interrupted first starts.
 */
#include "host_store/host_store.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <thread>

#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/testing/openssl_cli.h"
#include "base/testing/scoped_env.h"
#include "pairing/connection_profile.h"
#include "ssh_access/ssh_errors.h"
#include "pairing/pairing_request.h"
#include "pairing/testing/pairing_test_fixtures.h"
#include "pairing/transport/pairing_error.h"
#include "pairing/transport/pairing_ssh.h"

namespace tovrelin::host_store {
namespace {

namespace stdfs = std::filesystem;
using pairing::transport::PairingError;
using pairing::transport::PairingErrorCase;
using pairing::testing::newKeyLine;
using pairing::testing::newToken;

// 65534 is the customary nobody user on Linux. Giving a file to it needs root, which these tests
// run as.
constexpr uid_t kOtherUser = 65534;

// Default arguments are evaluated at each call, so leaving the key out gives a new device, while
// passing an earlier key repeats the pairing of a known one.
pairing::DirectPairingRequest request(const std::string& name = "Kim's iPhone", const std::string& kind = "iPhone",
                                      const std::string& key = newKeyLine()) {
    return pairing::DirectPairingRequest::make(pairing::DirectPairingRequest::Action::join, newToken(), Uuid::random(),
                                               name, kind, key);
}

// lstat reports on a link itself instead of its target. The mask keeps the setuid, setgid and
// sticky bits, so comparing with 0600 rules those out as well.
mode_t modeOf(const stdfs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Tells whether a file was replaced. A replacement is written beside the old file and renamed over
// it, so the two exist together for a moment and must have different inode numbers; an equal
// number means no write took place.
ino_t inodeOf(const stdfs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_ino;
}

std::string text(const stdfs::path& path) { return toString(tovrelin::testing::readFile(path)); }

// Replaces a file of the folder the way a careful writer would, keeping it private.
void writePrivate(const stdfs::path& path, std::string_view content) {
    fs::atomicWrite(path.string(), toBytes(content));
}

// Succeeds when the work throws the given class with the given case. The three ways to fail have
// their own texts, so a store that refuses for another reason is told apart from one that does not
// refuse at all.
template <class Error, class Case>
::testing::AssertionResult throwsCase(const std::function<void()>& work, Case expected) {
    try {
        work();
    } catch (const Error& error) {
        if (error.errorCase() == expected) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "another case: " << error.what();
    } catch (const std::exception& error) {
        return ::testing::AssertionFailure() << "another error: " << error.what();
    }
    return ::testing::AssertionFailure() << "nothing thrown";
}

::testing::AssertionResult unsafe(const std::function<void()>& work) {
    // The store's refusal of files or folders that break its rules, and also of reservations it
    // will not take.
    return throwsCase<ssh_access::DirectSSHTransportError>(work, ssh_access::DirectSSHTransportErrorCase::unsafeFiles);
}
::testing::AssertionResult unavailable(const std::function<void()>& work) {
    // Used where the request itself is well formed but the store has no room left for it.
    return throwsCase<ssh_access::DirectSSHTransportError>(work, ssh_access::DirectSSHTransportErrorCase::unavailable);
}
::testing::AssertionResult pairingInvalid(const std::function<void()>& work) {
    return throwsCase<PairingError>(work, PairingErrorCase::invalid);
}
::testing::AssertionResult profileInvalid(const std::function<void()>& work) {
    // This error class is matched by type alone, so it has no expected case to hand to the
    // template above.
    try {
        work();
    } catch (const pairing::DirectMacProfileError&) {
        return ::testing::AssertionSuccess();
    } catch (const std::exception& error) {
        return ::testing::AssertionFailure() << "another error: " << error.what();
    }
    return ::testing::AssertionFailure() << "nothing thrown";
}

class DirectHostStoreTest : public ::testing::Test {
public:
    // The same shape as the real folder, spaces included.
    stdfs::path folder() const { return root.path() / "Library" / "Application Support" / "Tovrelin" / "Direct"; }
    // This and the folder path are public because the table of spoiled folders calls them through
    // a plain reference to the fixture, which C++ does not allow for protected members, even from
    // a derived test.
    stdfs::path file(std::string_view name) const { return folder() / std::string(name); }

    // A test's own clock is kept and otherwise the fixture's is filled in, which must outlive the
    // store. Calling this without keeping the result makes a complete folder and lets go of the
    // lock again at the end of the statement.
    std::unique_ptr<DirectHostStore> open(DirectHostStoreOptions options = {}) {
        if (options.clock == nullptr) options.clock = &clock;
        return std::make_unique<DirectHostStore>(folder().string(), options);
    }

protected:
    // Reads the disk, not the store, so comparing the two shows whether a change was really
    // written.
    Json registryFile() const { return parseJson(text(file("registry.json"))); }

    // A fake ssh-keygen: makes keys with the real one only when asked to read one back.
    std::string fakeKeygen(const std::string& generation) {
        // The counter gives each script its own name, so one test can make several without
        // overwriting a file that is still in use.
        const stdfs::path script = root.path() / ("keygen-" + std::to_string(scripts++));
        // The loop leaves the last argument in $last, which the generation snippets use as the
        // path of the private key. The blanks around $* let -y match as a whole word, and such a
        // call goes to the real program because it reads a key instead of making one.
        tovrelin::testing::writeFile(script,
                                     "#!/bin/sh\n"
                                     "for argument; do last=$argument; done\n"
                                     "case \" $* \" in *\" -y \"*) exec /usr/bin/ssh-keygen \"$@\";; esac\n" +
                                         generation + "\n");
        stdfs::permissions(script, stdfs::perms::owner_all);
        return script.string();
    }

    std::vector<std::string> folderNames() const {
        std::vector<std::string> names;
        for (const auto& entry : stdfs::directory_iterator(folder())) names.push_back(entry.path().filename());
        // Directory order is not defined, so the names are sorted before they are compared. Hidden
        // names are included, which is how a leftover temporary would be noticed.
        std::sort(names.begin(), names.end());
        return names;
    }

    tovrelin::testing::TempDir root;
    ManualClock clock{1'800'000'000.25};
    int scripts = 0;
};

TEST_F(DirectHostStoreTest, NewFolderGetsARegistryAndAHostKey) {
    auto store = open();
    // A reference into the store, so the test has to copy the state before it resets the store
    // further down.
    const DirectHostState& state = store->state();
    EXPECT_EQ(store->directory(), folder().string());
    EXPECT_EQ(state.version, 2);
    EXPECT_TRUE(state.devices.empty());
    EXPECT_FALSE(state.externalPort.has_value());
    // 49152 is the first port of the dynamic range, which no registered service uses.
    EXPECT_GE(state.localPort, 49152);
    EXPECT_TRUE(pairing::transport::PairingSSH::validDeviceKey(state.hostPublicKey));

    const Json json = registryFile();
    EXPECT_FALSE(json.contains("externalPort"));
    EXPECT_EQ(json["macID"], state.macID.string());
    // The id is stored with upper-case hex digits, unlike the file names of the screen files,
    // which use lower case.
    EXPECT_EQ(json["macID"].get<std::string>().find_first_of("abcdef"), std::string::npos);
    EXPECT_EQ(DirectHostState::fromJson(json), state);

    // The public key file is ssh-keygen's own, cut to its first two fields.
    const std::string pub = text(file("host_ed25519.pub"));
    // The key type takes positions 0 to 10 and the first space is at 11, so a search from 12 finds
    // the space after the key data. Cutting there drops the comment field, and what remains must
    // be the line the registry holds.
    EXPECT_EQ(pub.substr(0, pub.find(' ', 12)), state.hostPublicKey);
    for (const char* name : {"registry.json", "host_ed25519", "host_ed25519.pub"}) {
        EXPECT_EQ(modeOf(file(name)), 0600u) << name;
    }
    // Every folder made on the way is private.
    for (stdfs::path path = folder(); path != root.path(); path = path.parent_path()) {
        EXPECT_EQ(modeOf(path), 0700u) << path;
    }
    // An exact list, so a pending key file or a temporary left by the first start would fail here.
    EXPECT_EQ(folderNames(),
              (std::vector<std::string>{".owner.lock", "host_ed25519", "host_ed25519.pub", "registry.json"}));

    // Opening again reads the same registry and the same key.
    const DirectHostState first = state;
    const std::string key = text(file("host_ed25519"));
    // The reset has to come first. In a plain assignment the new store would be built while the
    // old one still held the lock, and opening would fail.
    store.reset();
    store = open();
    EXPECT_EQ(store->state(), first);
    EXPECT_EQ(text(file("host_ed25519")), key);
}

// A home reached through a symbolic link (as where /home is one) still holds the host folder, and
// the folder is known by its real path: the descriptor paths handed to the SSH channel and the
// folder the notification side reads the registry from are that one.
TEST_F(DirectHostStoreTest, HomeThroughALink) {
    // The home is reached through a link one level above it, so the last component is a real
    // folder and just the way to it contains the link.
    stdfs::create_directories(root.path() / "var" / "home" / "kim");
    stdfs::create_directory_symlink(root.path() / "var" / "home", root.path() / "home");
    // HOME ends in a slash here. The expected path has none doubled, so the slash must be gone
    // from the directory the store reports.
    tovrelin::testing::ScopedEnv home("HOME", (root.path() / "home" / "kim").string() + "/");
    const stdfs::path real =
        root.path() / "var" / "home" / "kim" / "Library" / "Application Support" / "Tovrelin" / "Direct";
    {
        // The store gets the path through the link and must report the resolved one, since
        // descriptor paths are built from it and handed on.
        DirectHostStore store(paths::directDirectory(), {.clock = &clock});
        EXPECT_EQ(store.directory(), real.string());
        store.rememberExternalPort(40000);
        const Uuid device = Uuid::random();
        EXPECT_EQ(store.writeScreenDescriptor(toBytes("{}"), device, ssh_access::DirectSSHRoute::lan),
                  (real / DirectHostStore::screenDescriptorName(device, ssh_access::DirectSSHRoute::lan)).string());
    }
    // Opened through the link a second time, the store finds the port written before, so both
    // spellings lead to one registry.
    DirectHostStore again(paths::directDirectory(), {.clock = &clock});
    EXPECT_EQ(again.state().externalPort, 40000);
    EXPECT_TRUE(stdfs::is_regular_file(real / "registry.json"));
}

TEST_F(DirectHostStoreTest, OneOwnerAtATime) {
    auto store = open();
    // The refusal has to work inside one process too. Traditional POSIX record locks belong to the
    // process and would let the same one in twice, so this pins down the kind of lock needed.
    EXPECT_TRUE(throwsCase<ssh_access::DirectSSHTransportError>(
        [&] { open(); }, ssh_access::DirectSSHTransportErrorCase::alreadyRunning));

    // Another process holding the store keeps this one out too, until it exits.
    store.reset();
    // One pipe tells the parent that the child has the store, the other keeps the child alive
    // until the parent is done. No sleep is needed, so the order of events is fixed.
    int toChild[2];
    int toParent[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(toParent), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The byte turns into 'o' only once the store is open. A failed open still sends 'x', so
        // the parent gets an answer instead of blocking in its read.
        char byte = 'x';
        try {
            // The store lives until the end of the try block, and the child's blocking read keeps
            // it there, so the lock is held until the parent writes its byte.
            DirectHostStore held(folder().string());
            byte = 'o';
            (void)!::write(toParent[1], &byte, 1);
            (void)!::read(toChild[0], &byte, 1);
        } catch (...) {
            (void)!::write(toParent[1], &byte, 1);
        }
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(toParent[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'o');
    EXPECT_TRUE(throwsCase<ssh_access::DirectSSHTransportError>(
        [&] { open(); }, ssh_access::DirectSSHTransportErrorCase::alreadyRunning));
    ASSERT_EQ(::write(toChild[1], "q", 1), 1);
    int status = 0;
    // The child must be gone before the last open, since its lock ends no later than the process
    // does.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) ::close(fd);
    EXPECT_NO_THROW(open());
}

TEST_F(DirectHostStoreTest, RefusesFoldersAndFilesThatAreNotPrivate) {
    struct Case {
        const char* name;
        // Changes one thing in a folder that was in order, so the refusal can be traced to that
        // change.
        std::function<void(const DirectHostStoreTest&)> spoil;
    };
    // A group of -1 tells chown to leave the group alone, so those cases differ from a valid
    // folder in the owner alone. The parent folder has cases of its own because whoever controls
    // it could swap the folder inside.
    const std::vector<Case> cases{
        {"folder readable by others", [](const auto& t) { stdfs::permissions(t.folder(), stdfs::perms(0755)); }},
        {"folder of another user", [](const auto& t) { ASSERT_EQ(::chown(t.folder().c_str(), kOtherUser, -1), 0); }},
        {"parent of another user",
         [](const auto& t) { ASSERT_EQ(::chown(t.folder().parent_path().c_str(), kOtherUser, -1), 0); }},
        {"parent writable by others",
         [](const auto& t) { stdfs::permissions(t.folder().parent_path(), stdfs::perms(0777)); }},
        {"registry of another user",
         [](const auto& t) { ASSERT_EQ(::chown(t.file("registry.json").c_str(), kOtherUser, -1), 0); }},
        {"registry readable by the group",
         [](const auto& t) { stdfs::permissions(t.file("registry.json"), stdfs::perms(0640)); }},
        {"registry with a second link",
         [](const auto& t) { stdfs::create_hard_link(t.file("registry.json"), t.folder() / "copy"); }},
        {"registry as a link",
         [](const auto& t) {
             // The file behind the link is the untouched registry with its right owner and mode,
             // so it is the link that must be refused.
             stdfs::rename(t.file("registry.json"), t.folder() / "real.json");
             stdfs::create_symlink("real.json", t.file("registry.json"));
         }},
        {"registry above 65536 bytes",
         [](const auto& t) {
             std::string padded = text(t.file("registry.json"));
             // The blanks go in before the last byte, where JSON allows them. The text still
             // parses and the length, at least 65536 above what it was, is the one thing wrong.
             padded.insert(padded.size() - 1, std::string(65536, ' '));
             writePrivate(t.file("registry.json"), padded);
         }},
        {"host key of another user",
         [](const auto& t) { ASSERT_EQ(::chown(t.file("host_ed25519").c_str(), kOtherUser, -1), 0); }},
        {"lock file of another user",
         [](const auto& t) { ASSERT_EQ(::chown(t.file(".owner.lock").c_str(), kOtherUser, -1), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Makes a valid folder with registry and keys and releases it again, ready to be spoiled.
        open();
        const std::string registry = text(file("registry.json"));
        c.spoil(*this);
        // Taken after the spoiling: a folder opened up to 0755 must still be 0755 once the store
        // has refused it, not tightened on the way.
        const mode_t mode = modeOf(folder());
        EXPECT_TRUE(unsafe([&] { open(); }));
        // Nothing was repaired or rewritten.
        EXPECT_EQ(modeOf(folder()), mode);
        // Removes the whole tree, parents included, since some cases change the parent folder.
        stdfs::remove_all(root.path() / "Library");
    }

    // A regular file where the folder should be.
    stdfs::create_directories(folder().parent_path());
    tovrelin::testing::writeFile(folder(), "not a folder");
    EXPECT_TRUE(unsafe([&] { open(); }));
}

TEST_F(DirectHostStoreTest, KeyPairWithoutRegistryIsNeverAdopted) {
    for (const char* name : {"host_ed25519", "host_ed25519.pub"}) {
        SCOPED_TRACE(name);
        stdfs::create_directories(folder());
        // The folder is made private by hand. With the default mode it could be refused for that
        // reason, and the lone key file would not be what is tested.
        stdfs::permissions(folder(), stdfs::perms::owner_all);
        writePrivate(file(name), "left behind\n");
        EXPECT_TRUE(unsafe([&] { open(); }));
        // The refusal leaves the file as it was and writes no registry beside it. A registry made
        // here would claim a key that this store did not generate.
        EXPECT_EQ(text(file(name)), "left behind\n");
        EXPECT_FALSE(stdfs::exists(file("registry.json")));
        stdfs::remove_all(root.path() / "Library");
    }
}

TEST_F(DirectHostStoreTest, FailedKeyGenerationLeavesNothingBehind) {
    struct Case {
        const char* name;
        // Shell text run in place of key generation, with the path of the private key in $last.
        std::string generation;
        // Wide enough for the cases that do not wait; the one that sleeps sets 300 ms so that the
        // test does not take 60 seconds.
        std::chrono::milliseconds watchdog{8000};
    };
    // Two cases make a full pair with the real program before something goes wrong, which shows
    // that a valid key on disk is not enough. With 5000 bytes of output the limit of 4095 is
    // passed and the key is dropped with the rest.
    const std::vector<Case> cases{
        {"fails after writing half a pair", "echo half > \"$last\"; echo half > \"$last.pub\"; exit 1"},
        {"killed by a signal", "echo half > \"$last\"; kill -KILL $$"},
        {"runs past the watchdog", "echo half > \"$last\"; exec sleep 60", std::chrono::milliseconds(300)},
        {"prints more than 4095 bytes", "/usr/bin/ssh-keygen \"$@\" && head -c 5000 /dev/zero | tr '\\0' x"},
        {"makes no public key", "/usr/bin/ssh-keygen \"$@\" && rm \"$last.pub\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DirectHostStoreOptions options;
        options.sshKeygen = fakeKeygen(c.generation);
        options.keygenWatchdog = c.watchdog;
        EXPECT_THROW(open(options), ssh_access::DirectSSHTransportError);
        // No key pair and no temporary file is left to block the next start.
        EXPECT_EQ(folderNames(), std::vector<std::string>{".owner.lock"});
        // The same folder opens with the normal generator, so the failed run did not leave a state
        // that counts as a foreign key pair.
        EXPECT_NO_THROW(open());
        stdfs::remove_all(root.path() / "Library");
    }

    DirectHostStoreOptions missing;
    // A program that cannot be started at all is reported with the process error instead of the
    // transport error, but the folder is cleaned up in the same way.
    missing.sshKeygen = (root.path() / "no-such-keygen").string();
    EXPECT_THROW(open(missing), ProcessError);
    EXPECT_EQ(folderNames(), std::vector<std::string>{".owner.lock"});
}

// The registry is renamed into place before the folder flush that fails; left there, it would name
// a key pair the clean-up has removed and block every later start.
TEST_F(DirectHostStoreTest, FailedRegistryFlushLeavesNothingBehind) {
    DirectHostStoreOptions options;
    int flushes = 0;
    // Stands in for the folder flush and fails the way a system call does, with errno set and -1
    // returned. The counter shows that the hook was really used.
    options.syncFolder = [&](int) {
        ++flushes;
        errno = EIO;
        return -1;
    };
    EXPECT_TRUE(unsafe([&] { open(options); }));
    // A second flush would mean that the start had gone on after the first one failed.
    EXPECT_EQ(flushes, 1);
    EXPECT_EQ(folderNames(), std::vector<std::string>{".owner.lock"});
    // Opened without the hook, so the flush is the real one again and the same folder must now
    // complete a first start.
    EXPECT_NO_THROW(open());
}

TEST_F(DirectHostStoreTest, UpgradesAVersionOneRegistry) {
    auto store = open();
    // A port and a device are added first, so that the upgrade has something to lose.
    store->rememberExternalPort(40000);
    store->approve(request(), pairing::DirectDeviceAccess::screenView);
    const DirectHostState before = store->state();
    store.reset();

    Json json = registryFile();
    // Just the number is changed; the rest of the file stays as version 2 wrote it, including the
    // local port.
    json["version"] = 1;
    writePrivate(file("registry.json"), writeJson(json));
    store = open();
    EXPECT_EQ(store->state().version, 2);
    // The upgrade chooses a new local port from the dynamic range and carries over id, host key,
    // outside port and devices unchanged.
    EXPECT_NE(store->state().localPort, before.localPort);
    EXPECT_GE(store->state().localPort, 49152);
    EXPECT_EQ(store->state().macID, before.macID);
    EXPECT_EQ(store->state().hostPublicKey, before.hostPublicKey);
    EXPECT_EQ(store->state().externalPort, 40000);
    EXPECT_EQ(store->state().devices, before.devices);
    // The upgraded form is on disk as soon as the store is open, without waiting for the next
    // change.
    EXPECT_EQ(registryFile()["version"], 2);
    EXPECT_EQ(DirectHostState::fromJson(registryFile()), store->state());
}

TEST_F(DirectHostStoreTest, RefusesRegistriesThatDoNotHold) {
    struct Case {
        const char* name;
        std::function<void(Json&)> spoil;
        // The kind of refusal differs with the fault, so each case brings the helper that
        // recognises its own error.
        std::function<::testing::AssertionResult(const std::function<void()>&)> refusal;
    };
    // Content that breaks the registry's rules gives the pairing error. A valid key line that does
    // not belong to the key pair on disk gives unsafeFiles, since registry and files contradict
    // each other, and a missing field fails while decoding with a JsonError. The name of 49
    // characters is one above the limit of 48.
    const std::vector<Case> cases{
        {"version 3", [](Json& j) { j["version"] = 3; }, pairingInvalid},
        {"another host key", [](Json& j) { j["hostPublicKey"] = newKeyLine(); }, unsafe},
        {"a device named with 49 characters",
         [](Json& j) {
             j["devices"].push_back(DirectRegisteredDevice{Uuid::random(), std::string(49, 'n'), "iPhone", newKeyLine(),
                                                           1, pairing::DirectDeviceAccess::full, false}
                                        .toJson());
         },
         pairingInvalid},
        {"a device with the host key",
         [](Json& j) {
             j["devices"].push_back(DirectRegisteredDevice{Uuid::random(), "Phone", "iPhone",
                                                           j["hostPublicKey"].get<std::string>(), 1,
                                                           pairing::DirectDeviceAccess::full, false}
                                        .toJson());
         },
         pairingInvalid},
        {"no Mac id", [](Json& j) { j.erase("macID"); },
         [](const std::function<void()>& work) {
             try {
                 work();
             } catch (const JsonError&) {
                 return ::testing::AssertionSuccess();
             }
             return ::testing::AssertionFailure();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        Json json = registryFile();
        c.spoil(json);
        const std::string spoiled = writeJson(json);
        writePrivate(file("registry.json"), spoiled);
        EXPECT_TRUE(c.refusal([&] { open(); }));
        // The refused file keeps its bytes, so nothing in it is lost to an automatic correction.
        EXPECT_EQ(text(file("registry.json")), spoiled);
        stdfs::remove_all(root.path() / "Library");
    }
}

TEST_F(DirectHostStoreTest, ApprovingAndChangingDevices) {
    auto store = open();
    const pairing::DirectPairingRequest phone = request("Kim's iPhone", "iPhone");
    const DirectRegisteredDevice added = store->approve(phone, pairing::DirectDeviceAccess::screenControl);
    // The device takes over the id of the request and the time of the store's clock, which is why
    // the clock is a manual one.
    EXPECT_EQ(added.id, phone.requestID);
    EXPECT_EQ(added.createdAt, clock.wallSinceReference());
    EXPECT_EQ(added.access, pairing::DirectDeviceAccess::screenControl);
    EXPECT_FALSE(added.remoteShell);
    EXPECT_EQ(store->state().devices, std::vector<DirectRegisteredDevice>{added});

    // The same key paired again keeps its id and date, takes the new name and the rights the
    // user has just chosen.
    clock.advance(100);
    // The clock has moved by 100 seconds, so a creation date that was wrongly renewed would differ
    // from the first.
    const pairing::DirectPairingRequest again = request("Kim's new name", "iPhone", phone.publicKey);
    const DirectRegisteredDevice refreshed = store->approve(again, pairing::DirectDeviceAccess::full);
    EXPECT_EQ(refreshed.id, added.id);
    EXPECT_EQ(refreshed.createdAt, added.createdAt);
    EXPECT_EQ(refreshed.name, "Kim's new name");
    EXPECT_EQ(refreshed.access, pairing::DirectDeviceAccess::full);
    EXPECT_EQ(store->state().devices.size(), 1u);
    // A known key is tied to the kind of device it was paired with: the same key coming back as an
    // iPad instead of an iPhone is refused. The name may change, but one with a leading blank is
    // not taken.
    EXPECT_TRUE(pairingInvalid(
        [&] { store->approve(request("Kim's iPad", "iPad", phone.publicKey), pairing::DirectDeviceAccess::full); }));
    EXPECT_TRUE(pairingInvalid([&] { store->approve(request(" padded"), pairing::DirectDeviceAccess::full); }));

    // A remote shell can be switched on while the device has full rights. Once it is down to
    // screenControl, switching on is refused and switching off still works.
    EXPECT_NO_THROW(store->setRemoteShell(true, added.id));
    store->setAccess(pairing::DirectDeviceAccess::screenControl, added.id);
    EXPECT_TRUE(pairingInvalid([&] { store->setRemoteShell(true, added.id); }));
    EXPECT_NO_THROW(store->setRemoteShell(false, added.id));
    EXPECT_FALSE(store->state().devices[0].remoteShell);

    // An id that is not registered is an error even for a change that would have no effect, such
    // as switching off a shell, so a caller working with an outdated list hears about it.
    const Uuid unknown = Uuid::random();
    EXPECT_TRUE(pairingInvalid([&] { store->revoke(unknown); }));
    EXPECT_TRUE(pairingInvalid([&] { store->setAccess(pairing::DirectDeviceAccess::paused, unknown); }));
    EXPECT_TRUE(pairingInvalid([&] { store->setRemoteShell(false, unknown); }));

    // Every change is on disk as well.
    EXPECT_EQ(DirectHostState::fromJson(registryFile()), store->state());
    store->revoke(added.id);
    EXPECT_TRUE(store->state().devices.empty());
    EXPECT_EQ(DirectHostState::fromJson(registryFile()), store->state());

    // Changing the rights writes the file even when they stay the same.
    const DirectRegisteredDevice second = store->approve(request(), pairing::DirectDeviceAccess::full);
    // The inode changes with each replacement of the file, so it shows a write that left the
    // content equal. The outside port behaves the other way and skips such a write.
    const ino_t inode = inodeOf(file("registry.json"));
    store->setAccess(pairing::DirectDeviceAccess::full, second.id);
    EXPECT_NE(inodeOf(file("registry.json")), inode);
}

TEST_F(DirectHostStoreTest, DevicesWithoutRightsReadAsFullAndAreWrittenBackWithThem) {
    auto store = open();
    store->approve(request(), pairing::DirectDeviceAccess::screenView);
    store.reset();
    Json json = registryFile();
    // Recreates a registry whose device entries lack these two fields.
    json["devices"][0].erase("access");
    json["devices"][0].erase("remoteShell");
    writePrivate(file("registry.json"), writeJson(json));

    store = open();
    // A missing right reads as full and a missing shell flag as off, so such a device keeps its
    // access to the screen but gains no shell.
    EXPECT_EQ(store->state().devices[0].access, pairing::DirectDeviceAccess::full);
    EXPECT_FALSE(store->state().devices[0].remoteShell);
    // The flag is already off, so this changes no value, yet the file is written and now spells
    // out both fields.
    store->setRemoteShell(false, store->state().devices[0].id);
    EXPECT_EQ(registryFile()["devices"][0]["access"], "full");
    EXPECT_EQ(registryFile()["devices"][0]["remoteShell"], false);
}

TEST_F(DirectHostStoreTest, ThirtyThirdDeviceIsRefused) {
    auto store = open();
    for (int index = 0; index < 32; ++index) store->approve(request(), pairing::DirectDeviceAccess::full);
    const std::string before = text(file("registry.json"));
    // The limit of 32 devices is reported with the SSH error class, not the pairing error used for
    // a bad request. Neither memory nor file changes.
    EXPECT_TRUE(
        throwsCase<ssh_access::DirectSSHError>([&] { store->approve(request(), pairing::DirectDeviceAccess::full); },
                                               ssh_access::DirectSSHErrorCase::invalidDevices));
    EXPECT_EQ(store->state().devices.size(), 32u);
    EXPECT_EQ(text(file("registry.json")), before);
}

TEST_F(DirectHostStoreTest, FullRegistryOfLongestNamesStaysReadable) {
    // 47 quotes (written escaped, two bytes each) and one letter with 104 combining accents: 48
    // characters in 256 bytes, the longest name there is.
    std::string longName(47, '"');
    // The accents follow the letter and join it into one visible character, so the limit on
    // characters and the limit on bytes are reached together: 47 + 1 + 104 * 2 = 256 bytes.
    longName += "e";
    for (int index = 0; index < 104; ++index) longName += "\xCC\x81";
    ASSERT_EQ(longName.size(), 256u);

    {
        auto store = open();
        for (std::size_t index = 0; index < 32; ++index)
            store->approve(request(longName), pairing::DirectDeviceAccess::full);
        // In the file such a name takes 47 * 2 + 1 + 208 = 303 bytes because of the escapes, so 32
        // of them come to 9696 bytes before the keys and other fields. The whole must stay within
        // what the store lets itself write.
        EXPECT_LE(text(this->file("registry.json")).size(), DirectHostStore::kMaximumRegistryWrite);
    }
    // Every device fits, and the file reads back whole.
    auto reopened = open();
    EXPECT_EQ(reopened->state().devices.size(), 32u);
}

TEST_F(DirectHostStoreTest, ExternalPortIsWrittenOnlyWhenItChanges) {
    auto store = open();
    store->rememberExternalPort(40000);
    EXPECT_EQ(registryFile()["externalPort"], 40000);
    const ino_t inode = inodeOf(file("registry.json"));
    store->rememberExternalPort(40000);
    // An equal inode shows that remembering the same port did not touch the file, so this can be
    // called often without wearing the disk.
    EXPECT_EQ(inodeOf(file("registry.json")), inode);
    store->rememberExternalPort(40001);
    EXPECT_NE(inodeOf(file("registry.json")), inode);
    EXPECT_EQ(store->state().externalPort, 40001);
    // Port 80 is refused, and the port remembered before stays in force.
    EXPECT_TRUE(pairingInvalid([&] { store->rememberExternalPort(80); }));
    EXPECT_EQ(store->state().externalPort, 40001);
}

// Ids are new on each call and the rest is fixed, so two logins differ even with the same address
// and date. The route is wan since the history takes no LAN logins.
ssh_access::DirectSSHAuthentication login(const std::string& address = "203.0.114.7", double date = 787000000.5) {
    return ssh_access::DirectSSHAuthentication{Uuid::random(),
                                               Uuid::random(),
                                               "SHA256:" + std::string(43, 'A'),
                                               ssh_access::DirectSSHRoute::wan,
                                               address,
                                               date};
}

TEST_F(DirectHostStoreTest, LoginHistory) {
    auto store = open();
    EXPECT_TRUE(store->externalAccessHistory().empty());

    std::vector<ssh_access::DirectSSHAuthentication> history(256, login());
    // The vector was filled with copies of one login, so the records need their own session ids to
    // be distinguishable when read back.
    for (auto& record : history) record.sessionID = Uuid::random();
    store->saveExternalAccessHistory(history);
    EXPECT_EQ(modeOf(file("external-access.json")), 0600u);
    // The file is a plain JSON array of the records in the order given, compared here byte for
    // byte.
    EXPECT_EQ(text(file("external-access.json")), writeJson([&] {
                  Json list = Json::array();
                  for (const auto& record : history) list.push_back(record.toJson());
                  return list;
              }()));
    EXPECT_EQ(store->externalAccessHistory(), history);

    const std::string saved = text(file("external-access.json"));
    // 256 records were accepted above and 257 are not. The refusal comes before the file is
    // touched, so the earlier history stays.
    std::vector<ssh_access::DirectSSHAuthentication> tooMany = history;
    tooMany.push_back(login());
    EXPECT_TRUE(pairingInvalid([&] { store->saveExternalAccessHistory(tooMany); }));
    EXPECT_EQ(text(file("external-access.json")), saved);

    // A record that could not be read back is never written: it would cost the whole history.
    struct Bad {
        const char* name;
        std::function<void(ssh_access::DirectSSHAuthentication&)> spoil;
    };
    // The lengths 129 here and 128 at the end of the test sit on both sides of the limit. The
    // format character is a zero-width space, which would be invisible in a displayed address.
    const std::vector<Bad> bad{
        {"LAN route", [](ssh_access::DirectSSHAuthentication& r) { r.route = ssh_access::DirectSSHRoute::lan; }},
        {"empty address", [](ssh_access::DirectSSHAuthentication& r) { r.sourceAddress.clear(); }},
        {"address of 129 bytes",
         [](ssh_access::DirectSSHAuthentication& r) { r.sourceAddress = std::string(129, '1'); }},
        {"control character", [](ssh_access::DirectSSHAuthentication& r) { r.sourceAddress = "203.0.114.7\n"; }},
        {"format character",
         [](ssh_access::DirectSSHAuthentication& r) { r.sourceAddress = "203.0.114.7\xE2\x80\x8B"; }},
        {"infinite date", [](ssh_access::DirectSSHAuthentication& r) { r.date = INFINITY; }},
    };
    for (const Bad& b : bad) {
        // The second record is the spoiled one, so a check that looked at the first alone would
        // let it through.
        std::vector<ssh_access::DirectSSHAuthentication> spoiled{login(), login()};
        b.spoil(spoiled[1]);
        EXPECT_TRUE(pairingInvalid([&] { store->saveExternalAccessHistory(spoiled); })) << b.name;
        EXPECT_EQ(text(file("external-access.json")), saved) << b.name;
    }
    std::vector<ssh_access::DirectSSHAuthentication> longest{login(std::string(128, '1'))};
    EXPECT_NO_THROW(store->saveExternalAccessHistory(longest));
}

TEST_F(DirectHostStoreTest, UnreadableHistoryIsMovedAsideNotOverwritten) {
    auto store = open();
    const Json good = login().toJson();
    struct Case {
        const char* name;
        std::function<Json()> content;
        // Tells a file of the wrong shape, which fails with a JsonError, from a well-formed list
        // that breaks a rule and fails with the pairing error.
        bool jsonError;
    };
    // clang-format off
    const std::vector<Case> cases{
        {"257 records", [&] { return Json(std::vector<Json>(257, good)); }, false},
        {"a LAN login", [&] { Json j = good; j["route"] = "lan"; return Json::array({good, j}); }, false},
        {"an empty source address", [&] { Json j = good; j["sourceAddress"] = ""; return Json::array({j}); }, false},
        {"a source address of 129 bytes",
         [&] { Json j = good; j["sourceAddress"] = std::string(129, '1'); return Json::array({j}); }, false},
        {"a record without its date", [&] { Json j = good; j.erase("date"); return Json::array({good, j}); }, true},
        {"257 records, the last without its date",
         [&] {
             Json list = Json(std::vector<Json>(257, good));
             list.back().erase("date");
             return list;
         },
         true},
        {"a LAN login before a record without its date",
         [&] {
             Json lan = good;
             lan["route"] = "lan";
             Json undated = good;
             undated.erase("date");
             return Json::array({lan, undated});
         },
         true},
        {"not a list", [&] { return good; }, true},
    };
    // clang-format on
    // Each unreadable history gets its own copy; the newest four are kept.
    std::vector<std::string> contents;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = writeJson(c.content());
        contents.push_back(content);
        // Copies are numbered from 1 and the number goes on rising: the sixth is called 6 although
        // copy 1 is gone by then. A freed number used again would blur which copy is the newest.
        const std::string copy = "external-access-unreadable-" + std::to_string(contents.size()) + ".json";
        writePrivate(file("external-access.json"), content);
        if (c.jsonError) {
            EXPECT_THROW(store->externalAccessHistory(), JsonError);
        } else {
            EXPECT_TRUE(pairingInvalid([&] { store->externalAccessHistory(); }));
        }
        // Reading moves the file away at once, so the next save finds the name free and has
        // nothing to overwrite.
        EXPECT_FALSE(stdfs::exists(file("external-access.json")));
        EXPECT_EQ(text(file(copy)), content);
        // The next login starts a new history and the old logins stay where they were put.
        store->saveExternalAccessHistory({login()});
        EXPECT_EQ(store->externalAccessHistory().size(), 1u);
        EXPECT_EQ(text(file(copy)), content);
    }
    ASSERT_EQ(contents.size(), 8u);
    // Eight histories were set aside, so copies 1 to 4 have been removed and 5 to 8 still hold
    // exactly the bytes they were moved with.
    for (std::size_t number = 1; number <= contents.size(); ++number) {
        const auto copy = file("external-access-unreadable-" + std::to_string(number) + ".json");
        if (number <= 4) {
            EXPECT_FALSE(stdfs::exists(copy)) << number;
        } else {
            EXPECT_EQ(text(copy), contents[number - 1]) << number;
        }
    }

    // A file that is not the store's own is refused as it stands.
    ASSERT_EQ(::chown(file("external-access.json").c_str(), kOtherUser, -1), 0);
    // Wrong ownership is not the same as unreadable content. The file is neither moved aside nor
    // replaced but stays under its name.
    EXPECT_TRUE(unsafe([&] { store->externalAccessHistory(); }));
    EXPECT_TRUE(stdfs::exists(file("external-access.json")));
}

// When the unreadable history cannot be moved aside, saving would overwrite the logins it holds:
// the save is refused and logged until the move succeeds.
TEST_F(DirectHostStoreTest, UnreadableHistoryThatCannotMoveIsNotOverwritten) {
    // The hook holds this by reference, so changing it below lets the move succeed in the store
    // that is already open.
    bool renameFails = true;
    DirectHostStoreOptions options;
    // Source and target are both relative to the same folder descriptor, as renameat takes them.
    // The failure imitates the system call with errno and -1.
    options.renameAside = [&](int folder, const char* from, const char* to) {
        if (renameFails) {
            errno = EIO;
            return -1;
        }
        return ::renameat(folder, from, folder, to);
    };
    auto store = open(options);
    // The closing bracket of the list is missing, so this fails as JSON before its LAN route could
    // matter.
    const std::string unreadable = "[{\"route\":\"lan\"}";
    writePrivate(file("external-access.json"), unreadable);
    LogCapture log;
    // The caller gets the decoding error even though the move failed too; the failed move shows up
    // at the next save.
    EXPECT_THROW(store->externalAccessHistory(), JsonError);
    EXPECT_TRUE(unsafe([&] { store->saveExternalAccessHistory({login()}); }));
    EXPECT_EQ(text(file("external-access.json")), unreadable);
    EXPECT_TRUE(log.contains("login history not saved"));

    renameFails = false;
    // The save tries the move again by itself, without another read in between. It succeeds this
    // time, so the old bytes end up in copy 1 and the new history has one login.
    EXPECT_NO_THROW(store->saveExternalAccessHistory({login()}));
    EXPECT_EQ(text(file("external-access-unreadable-1.json")), unreadable);
    EXPECT_EQ(store->externalAccessHistory().size(), 1u);
}

TEST_F(DirectHostStoreTest, HistoryIsKeptWithinWhatIsReadBack) {
    auto store = open();
    std::vector<ssh_access::DirectSSHAuthentication> history;
    // 128 bytes is the longest address allowed, so 256 records, a permitted number, are still too
    // large for the file together.
    for (int index = 0; index < 256; ++index) history.push_back(login(std::string(128, '/')));
    store->saveExternalAccessHistory(history);
    // The writer keeps to the same limit as the reader. A larger file would be refused on the next
    // read and would cost the whole history instead of its oldest part.
    EXPECT_LE(text(file("external-access.json")).size(), DirectHostStore::kMaximumHistoryBytes);
    const auto read = store->externalAccessHistory();
    ASSERT_FALSE(read.empty());
    EXPECT_LT(read.size(), history.size());
    // The newest logins are the ones kept.
    EXPECT_EQ(read.back(), history.back());
    // What is kept is the end of the list: if 200 of the 256 were read back, the first would be
    // number 56 of the original.
    EXPECT_EQ(read.front(), history[history.size() - read.size()]);
}

TEST_F(DirectHostStoreTest, PortReservations) {
    auto store = open();
    const std::uint16_t localPort = store->state().localPort;
    EXPECT_TRUE(store->remoteReservations().empty());
    store->rememberRemoteReservation("192.168.1.23", 40000);
    store->rememberRemoteReservation("192.168.1.23", 40000);  // the same again rewrites the file
    // An address keeps the port it was first given. Asking for another one is refused and the
    // stored 40000 stays.
    EXPECT_TRUE(unsafe([&] { store->rememberRemoteReservation("192.168.1.23", 40001); }));
    EXPECT_EQ(store->remoteReservations(), (std::map<std::string, std::uint16_t>{{"192.168.1.23", 40000}}));

    // One rule is broken at a time: a public address, a port below 1024, the store's own local
    // port, and an address written with a leading zero.
    for (const auto& [address, port] : std::vector<std::pair<std::string, std::uint16_t>>{
             {"8.8.8.8", 40000}, {"192.168.1.24", 1023}, {"192.168.1.24", localPort}, {"192.168.01.24", 40000}}) {
        EXPECT_TRUE(unsafe([&] { store->rememberRemoteReservation(address, port); })) << address << " " << port;
    }

    // Adds 63 addresses to the one already there, which makes exactly 64.
    for (int index = 1; index < 64; ++index) {
        store->rememberRemoteReservation("10.0.0." + std::to_string(index), std::uint16_t(41000 + index));
    }
    EXPECT_EQ(store->remoteReservations().size(), 64u);
    const std::string full = text(file("remote-port-reservations.json"));
    // The 65th address is refused as unavailable, not as unsafeFiles, because nothing is wrong
    // with it except that the list is full.
    EXPECT_TRUE(unavailable([&] { store->rememberRemoteReservation("10.0.1.1", 42000); }));
    EXPECT_EQ(text(file("remote-port-reservations.json")), full);

    // The rules hold for reading too, so a file changed by hand does not bring in what the store
    // would not have written. The kind of error is left open because a port given as text fails
    // differently from one out of range.
    for (const char* stored : {R"({"8.8.8.8":40000})", R"({"192.168.1.5":1023})", R"({"10.0.0.1":"40000"})"}) {
        writePrivate(file("remote-port-reservations.json"), stored);
        EXPECT_ANY_THROW(store->remoteReservations()) << stored;
    }
    // The local port is known only at run time, so this case is put together here. It is the
    // reading side of the rule checked above.
    writePrivate(file("remote-port-reservations.json"), "{\"192.168.1.5\":" + std::to_string(localPort) + "}");
    EXPECT_TRUE(unsafe([&] { store->remoteReservations(); }));
}

TEST_F(DirectHostStoreTest, LoginAddressesKeepTheNewestWithinTheirRules) {
    auto store = open();
    EXPECT_TRUE(store->loginAddresses().empty());
    std::map<std::string, std::int64_t> many;
    // 250 addresses share a third number, so index 43 ends in 0.43 and index 299 in 1.49. Times
    // rise with the index, which makes the lowest indexes the oldest.
    for (int index = 0; index < 300; ++index)
        many["10.0." + std::to_string(index / 250) + "." + std::to_string(index % 250)] = 1'800'000'000 + index;
    store->saveLoginAddresses(many);
    const auto kept = store->loginAddresses();
    ASSERT_EQ(kept.size(), 256u);
    EXPECT_FALSE(kept.contains("10.0.0.43"));  // the 44 oldest went
    // 300 entries minus the 256 that are kept leaves 44 to drop, indexes 0 to 43. Index 44 is
    // therefore the oldest survivor.
    EXPECT_EQ(kept.at("10.0.0.44"), 1'800'000'044);
    EXPECT_EQ(kept.at("10.0.1.49"), 1'800'000'299);
    struct stat status {};
    ASSERT_EQ(::stat(file("ssh-login-addresses.json").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // What breaks a rule is left out, whoever wrote it; a file of another shape is refused.
    writePrivate(file("ssh-login-addresses.json"),
                 R"({"198.51.100.7":1800000000,"2001:db8::1%eth0":1800000001,"":1,"a b":2,"10.0.0.1":"3",)"
                 R"("10.0.0.2":4.5,")" +
                     std::string(129, '1') + R"(":5})");
    EXPECT_EQ(store->loginAddresses(), (std::map<std::string, std::int64_t>{{"198.51.100.7", 1'800'000'000},
                                                                            {"2001:db8::1%eth0", 1'800'000'001}}));
    // Saving filters in the same way as reading, so one bad address does not hold back the good
    // ones.
    store->saveLoginAddresses({{"198.51.100.8", 1}, {"bad\naddress", 2}});
    EXPECT_EQ(store->loginAddresses(), (std::map<std::string, std::int64_t>{{"198.51.100.8", 1}}));
    writePrivate(file("ssh-login-addresses.json"), "[]");
    EXPECT_THROW(store->loginAddresses(), JsonError);
}

// Only the store writes the login addresses, and they are only kept across a restart: whatever
// has the file's name and is no private file of this user is taken away (never followed) and the
// list written anew, with a line in the log; a folder with something in it is moved aside.
TEST_F(DirectHostStoreTest, LoginAddressesReplaceWhatCannotBeTheirFile) {
    struct Case {
        const char* name;
        // Puts something unsuitable at the first path. The second is a private file outside the
        // folder that links can point to and that must come through unchanged.
        std::function<void(const stdfs::path& at, const stdfs::path& elsewhere)> make;
        bool movedAside;
    };
    const Case cases[] = {
        {"a folder", [](const stdfs::path& at, const stdfs::path&) { stdfs::create_directory(at); }, false},
        {"a folder with something in it",
         [](const stdfs::path& at, const stdfs::path&) {
             stdfs::create_directory(at);
             tovrelin::testing::writeFile(at / "kept", "mine\n");
         },
         true},
        {"a file others may read",
         [](const stdfs::path& at, const stdfs::path&) {
             writePrivate(at, "{}");
             stdfs::permissions(at, stdfs::perms(0644));
         },
         false},
        // Tests run as root, who reads any file: one of another user stands for one this user cannot read.
        {"a file of another user",
         [](const stdfs::path& at, const stdfs::path&) {
             writePrivate(at, "{}");
             ASSERT_EQ(::chown(at.c_str(), kOtherUser, kOtherUser), 0);
         },
         false},
        {"a file with a second name",
         [](const stdfs::path& at, const stdfs::path& elsewhere) {
             writePrivate(at, "{}");
             stdfs::create_hard_link(at, elsewhere.string() + ".second");
         },
         false},
        {"a link to a private file",
         [](const stdfs::path& at, const stdfs::path& elsewhere) { stdfs::create_symlink(elsewhere, at); }, false},
        {"a link to nowhere",
         [](const stdfs::path& at, const stdfs::path& elsewhere) {
             stdfs::create_symlink(elsewhere.string() + ".missing", at);
         },
         false},
    };
    for (const auto& c : cases) {
        // The target sits in a temporary folder of its own, so it is not affected by anything the
        // store does inside its folder.
        tovrelin::testing::TempDir outside;
        const stdfs::path elsewhere = outside.path() / "target.json";
        writePrivate(elsewhere, "{\"203.0.113.1\":1}");
        auto store = open();
        const stdfs::path at = file("ssh-login-addresses.json");
        std::error_code ignored;
        // The host folder lives on through all cases, so the file saved by the previous one has to
        // go before the next obstacle is made.
        stdfs::remove(at, ignored);
        c.make(at, elsewhere);
        LogCapture log;
        ASSERT_NO_THROW(store->saveLoginAddresses({{"198.51.100.8", 1'800'000'000}})) << c.name;
        EXPECT_EQ(modeOf(at), 0600u) << c.name;
        // symlink_status looks at the name itself. With plain status, a link left in place and
        // pointing to a regular file would pass as one.
        EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(at))) << c.name;
        EXPECT_EQ(store->loginAddresses(), (std::map<std::string, std::int64_t>{{"198.51.100.8", 1'800'000'000}}))
            << c.name;
        EXPECT_EQ(text(elsewhere), "{\"203.0.113.1\":1}") << c.name;  // a link is never followed
        EXPECT_FALSE(log.entries().empty()) << c.name;
        std::size_t aside = 0;
        for (const auto& entry : stdfs::directory_iterator(folder())) {
            const std::string name = entry.path().filename().string();
            // Only the fixed front of the name is compared; whatever follows it is left to the
            // store.
            if (name.rfind("ssh-login-addresses.json.unusable-", 0) != 0) continue;
            ++aside;
            EXPECT_EQ(text(entry.path() / "kept"), "mine\n") << c.name;
            // Removed so that the count for the next case starts at zero again.
            stdfs::remove_all(entry.path());
        }
        EXPECT_EQ(aside, c.movedAside ? 1u : 0u) << c.name;
        // A private file stays where it is: the next save replaces it in place as ever.
        LogCapture quiet;
        // The obstacle has been replaced by a normal file, so the second save has nothing to
        // report. A message here would mean that the store had taken its own file for a foreign
        // one.
        store->saveLoginAddresses({{"198.51.100.9", 1'800'000'001}});
        EXPECT_TRUE(quiet.entries().empty()) << c.name;
    }
}

TEST_F(DirectHostStoreTest, EndpointRecordsTakeTheNextRevision) {
    auto store = open();
    const double now = clock.wallSinceReference();
    const auto first = store->endpointUpdate("203.0.114.7", 47000, "192.168.1.23", 52000, now);
    EXPECT_EQ(first.revision, 1u);
    // The file holds the last used revision as a bare JSON number, and the next record takes that
    // number plus one.
    EXPECT_EQ(text(file("endpoint-revision.json")), "1");
    EXPECT_EQ(modeOf(file("endpoint-revision.json")), 0600u);
    EXPECT_NO_THROW(first.validate(store->state().macID, store->state().hostPublicKey, now, true));
    // The host key as ssh-keygen wrote it verifies the record, checked by an independent tool.
    const Bytes raw = *pairing::transport::PairingSSH::rawDeviceKey(store->state().hostPublicKey);
    EXPECT_TRUE(tovrelin::testing::opensslVerifiesEd25519(raw, first.signature, first.claim()));

    // A record without any address is allowed and takes a revision like the others.
    EXPECT_EQ(store->endpointUpdate(std::nullopt, std::nullopt, std::nullopt, std::nullopt, now).revision, 2u);
    EXPECT_EQ(text(file("endpoint-revision.json")), "2");

    // Records that break a rule are not made and use up no revision.
    EXPECT_TRUE(profileInvalid([&] { store->endpointUpdate("192.168.1.20", 47000, std::nullopt, std::nullopt, now); }));
    EXPECT_TRUE(
        profileInvalid([&] { store->endpointUpdate(std::nullopt, std::nullopt, "192.168.1.23", std::nullopt, now); }));
    EXPECT_EQ(text(file("endpoint-revision.json")), "2");
    // The last good record had revision 2, so 3 shows that the two refused ones in between used up
    // no number.
    EXPECT_EQ(store->endpointUpdate(std::nullopt, std::nullopt, std::nullopt, std::nullopt, now).revision, 3u);

    // The largest 64-bit value has no successor. Adding one would wrap to 0 and make newer records
    // look older, so the record is refused and the file stays.
    const std::string largest = std::to_string(std::numeric_limits<std::uint64_t>::max());
    writePrivate(file("endpoint-revision.json"), largest);
    EXPECT_TRUE(
        profileInvalid([&] { store->endpointUpdate(std::nullopt, std::nullopt, std::nullopt, std::nullopt, now); }));
    EXPECT_EQ(text(file("endpoint-revision.json")), largest);

    // A number written as text is not taken for a revision, even though it could be converted.
    writePrivate(file("endpoint-revision.json"), "\"7\"");
    EXPECT_THROW(store->endpointUpdate(std::nullopt, std::nullopt, std::nullopt, std::nullopt, now), JsonError);

    // Removing the file starts the numbering again.
    stdfs::remove(file("endpoint-revision.json"));
    EXPECT_EQ(store->endpointUpdate(std::nullopt, std::nullopt, std::nullopt, std::nullopt, now).revision, 1u);
}

TEST_F(DirectHostStoreTest, SigningNeedsTheRegistrysHostKey) {
    auto store = open();
    const double now = clock.wallSinceReference();
    // Another valid OpenSSH key in place of the host key is refused, and nothing is signed.
    const auto other = tovrelin::testing::runCommand(
        {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (root.path() / "other").string()});
    ASSERT_EQ(other.exitCode, 0) << other.output;
    // Just the private key is exchanged; the registry and the public key file still name the first
    // one. The new key is valid in itself, so the refusal has to come from comparing it with the
    // registry.
    writePrivate(file("host_ed25519"), text(root.path() / "other"));
    EXPECT_TRUE(
        profileInvalid([&] { store->endpointUpdate(std::nullopt, std::nullopt, std::nullopt, std::nullopt, now); }));
    // The key is checked before the revision is stored, so a failed signature leaves no trace in
    // the numbering.
    EXPECT_FALSE(stdfs::exists(file("endpoint-revision.json")));
    const signed_records::DirectPunchRequest punch =
        signed_records::DirectPunchRequest::make(store->state().macID, Uuid::random(), "8.8.8.8", 40000,
                                                 crypto::Ed25519PrivateKey::generate(), now, Uuid::random());
    // Punch offers are signed with the same host key and must be refused for the same reason.
    EXPECT_TRUE(profileInvalid([&] { store->punchOffer(punch, "203.0.114.7", 40001, Bytes(32, 1), now); }));
}

TEST_F(DirectHostStoreTest, PunchOffersFollowTheClock) {
    auto store = open();
    // 12:00:00.7 on some day.
    const double made = referenceDateFrom1970(1800000000.0 + 43200 + 0.7);
    const signed_records::DirectPunchRequest punch =
        signed_records::DirectPunchRequest::make(store->state().macID, Uuid::random(), "8.8.8.8", 40000,
                                                 crypto::Ed25519PrivateKey::generate(), made, Uuid::random());
    const auto names = folderNames();
    const signed_records::DirectPunchOffer offer = store->punchOffer(punch, "203.0.114.7", 40001, Bytes(32, 9), made);
    // The fraction of 0.7 is cut off, not rounded, so the offer does not carry a time later than
    // the moment it was made.
    EXPECT_EQ(offer.issuedAt, referenceDateFrom1970(1800000000.0 + 43200));
    EXPECT_EQ(offer.expiresAt, offer.issuedAt + 120);
    // The revision is the issue time in whole Unix seconds, here 1800043200. Offers therefore rise
    // with the clock and need no counter on disk, unlike endpoint records.
    EXPECT_EQ(offer.revision, 1800000000u + 43200u);
    EXPECT_EQ(offer.deviceID, punch.deviceID);
    EXPECT_EQ(offer.requestID, punch.requestID);
    EXPECT_NO_THROW(
        offer.validate(store->state().macID, punch.deviceID, punch.requestID, store->state().hostPublicKey, made));
    const Bytes raw = *pairing::transport::PairingSSH::rawDeviceKey(store->state().hostPublicKey);
    EXPECT_TRUE(tovrelin::testing::opensslVerifiesEd25519(raw, offer.signature, offer.claim()));
    EXPECT_EQ(folderNames(), names);  // nothing is written

    // Again one fault at a time: a private address, a port below 1024, and 31 bytes where the
    // accepted offer above had 32.
    EXPECT_TRUE(profileInvalid([&] { store->punchOffer(punch, "10.0.0.1", 40001, Bytes(32, 9), made); }));
    EXPECT_TRUE(profileInvalid([&] { store->punchOffer(punch, "203.0.114.7", 1023, Bytes(32, 9), made); }));
    EXPECT_TRUE(profileInvalid([&] { store->punchOffer(punch, "203.0.114.7", 40001, Bytes(31, 9), made); }));
}

TEST_F(DirectHostStoreTest, ScreenFiles) {
    auto store = open();
    // The id is given in upper case and the file names below contain it in lower case, so a reader
    // that builds the name itself has to convert it.
    const Uuid device = *Uuid::parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
    store->writeScreenEndpoint(R"({"tovrelinAccess":"paused"})", device);
    // The descriptor has the route in its name, so it lies beside the endpoint file of the same
    // device and beside a descriptor for the other route. The returned path is the full one.
    const std::string path =
        store->writeScreenDescriptor(toBytes("{\"route\":\"wan\"}"), device, ssh_access::DirectSSHRoute::wan);
    EXPECT_EQ(path, file("screen-0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0-wan.json").string());
    EXPECT_EQ(text(file("screen-0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0.json")), R"({"tovrelinAccess":"paused"})");
    EXPECT_EQ(text(path), "{\"route\":\"wan\"}");
    EXPECT_EQ(modeOf(path), 0600u);
    // A lone 0xFF is not valid UTF-8. It is written as the replacement character U+FFFD, the three
    // bytes EF BF BD, instead of failing the call.
    EXPECT_EQ(store->writeScreenDescriptor(toBytes("\xFF"), device, ssh_access::DirectSSHRoute::lan),
              file("screen-0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0-lan.json").string());
    EXPECT_EQ(text(file("screen-0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0-lan.json")), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tovrelin::host_store

namespace tovrelin::host_store {
namespace {

// A first start writes its registry before it moves the new key pair into place; a run that died
// in between is finished by the next start, whichever half of the pair had moved.
TEST_F(DirectHostStoreTest, FirstStartThatDiedBeforeItsKeysMovedIsFinishedByTheNext) {
    const struct {
        const char* name;
        bool publicPlaced;
    } cases[] = {{"neither half placed", false}, {"public half placed", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The temporary store ends with this statement, so the state is copied out and the lock is
        // free when the files are renamed below.
        DirectHostState before = open()->state();
        // Gives the keys back their pending names, which recreates the moment between writing the
        // registry and moving the pair. The private half is pending in both cases.
        stdfs::rename(file("host_ed25519"), file(".pending-host_ed25519"));
        if (!c.publicPlaced) stdfs::rename(file("host_ed25519.pub"), file(".pending-host_ed25519.pub"));

        auto store = open();
        // An equal state means that the pending pair was adopted. A new first start would have
        // made another id and another host key.
        EXPECT_EQ(store->state(), before);
        EXPECT_EQ(folderNames(),
                  (std::vector<std::string>{".owner.lock", "host_ed25519", "host_ed25519.pub", "registry.json"}));
        store.reset();
        stdfs::remove_all(root.path() / "Library");
    }
}

TEST_F(DirectHostStoreTest, PendingKeyThatTheRegistryDoesNotNameIsNotAdopted) {
    open();
    const std::string registry = text(file("registry.json"));
    // The registry stays and the pair it names is gone, so the pending key made below is the one
    // candidate for its place.
    stdfs::remove(file("host_ed25519"));
    stdfs::remove(file("host_ed25519.pub"));
    // A complete and valid key with the pending name, but one the registry does not mention.
    // Adopting it would give the host another identity than the one its devices know.
    ASSERT_EQ(tovrelin::testing::runCommand({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                                             file(".pending-host_ed25519").string()})
                  .exitCode,
              0);
    EXPECT_TRUE(unsafe([&] { open(); }));
    EXPECT_EQ(text(file("registry.json")), registry);
    EXPECT_FALSE(stdfs::exists(file("host_ed25519")));
}

// The first start killed at any moment: the next start always opens the folder. The next start
// comes once the dead run's own ssh-keygen has finished (this process adopts and reaps it).
TEST_F(DirectHostStoreTest, FirstStartKilledAtAnyMomentNeverBlocksTheNext) {
    // Makes this process the new parent of orphaned descendants. Without it the key generator of a
    // killed child would pass to init, and the wait below could not see it end.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The fixed seed repeats the same series of delays in each run, though the point a child has
    // reached by then still depends on the machine.
    std::mt19937 random(20261214);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            try {
                // A first start from nothing in each round, since the tree is removed at the end
                // of the one before.
                DirectHostStore store(folder().string(), {});
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        // Waits between 0 and 30 ms, so a kill can come before the folder exists, during key
        // generation or after the child is done.
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child that finished before the signal must have succeeded. One ended by the signal has
        // no exit status to check.
        if (WIFEXITED(status)) {
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }
        // Collects children until none is left, adopted helpers included. One still running could
        // write pending key files while the next start makes its own.
        while (::waitpid(-1, nullptr, 0) > 0) {
        }
        // It does not matter whether the start finds nothing, some pending files or a finished
        // folder: it must open without help.
        EXPECT_NO_THROW(open()) << "after a kill in round " << round;
        stdfs::remove_all(root.path() / "Library");
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace tovrelin::host_store
