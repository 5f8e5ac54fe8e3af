/*
 * Exercises DirectSSHFiles against a real folder under /tmp: which folders it opens, who gets the
 * lock, which files it reads or replaces, and what a failed write leaves behind. The fixture
 * builds a new root with a private folder for a test, and the two table tests rebuild it for each
 * case, since a case changes owners, modes or links. Refusals are checked by error case, and side
 * effects through descriptor counts, inode numbers, file content and leftover temporary names. The
 * cases that hand a file or folder to another user need the right to chown, so the tests expect to
 * run as root.
 */
#include "base/testing/expect.h"
#include "ssh_access/ssh_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovrelin::ssh_access {
namespace {

namespace stdfs = std::filesystem;

constexpr uid_t kOtherUser = 65534;

using tovrelin::testing::expectCase;

// The mode given to open is cut down by the umask and ignored for an existing file, so fchmod sets
// it exactly; without it a 0640 or 0644 case could turn out private. A failed ASSERT here leaves
// only this helper, and the calling test runs on.
void writeFile(const stdfs::path& path, const std::string& content, mode_t mode = 0600) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::fchmod(fd, mode);
    ::close(fd);
}

// A file that cannot be opened reads as an empty string, so only a comparison with non-empty text
// also proves that the file is there.
std::string readWhole(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The count includes the descriptor that the iterator itself holds on /proc/self/fd. It is the
// same extra one in each call, so compare two counts and don't rely on a single figure.
int openDescriptorCount() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// Finds leftovers of write by their prefix; rfind with position 0 matches only at the start of the
// name. If write named its temporary files differently, the emptiness checks would pass without
// proving anything.
std::vector<std::string> pendingNames(const stdfs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(folder)) {
        auto name = entry.path().filename().string();
        if (name.rfind(".pending-", 0) == 0) names.push_back(name);
    }
    return names;
}

// A fresh root under /tmp (root-owned, sticky) with a private "Direct" folder inside.
class DirectSSHFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the X characters in place, so this must be a writable array, and root_
        // can be set only after the call.
        char pattern[] = "/tmp/direct-files-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        direct_ = root_ / "Direct";
        ASSERT_EQ(::mkdir(direct_.c_str(), 0700), 0);
    }
    // The error_code overload keeps a failed removal from throwing. The table tests also call this
    // by hand between cases.
    void TearDown() override {
        std::error_code ignored;
        stdfs::remove_all(root_, ignored);
    }

    stdfs::path root_;
    stdfs::path direct_;
};

TEST_F(DirectSSHFilesTest, TrustsOnlyPrivateFoldersUnderTrustedParents) {
    struct Case {
        const char* name;
        std::function<stdfs::path(const stdfs::path& root)> prepare;  // returns the folder to open
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"private folder under a sticky root-owned /tmp", [](const stdfs::path& root) { return root / "Direct"; },
         true},
        {"folder readable by others",
         [](const stdfs::path& root) {
             ::chmod((root / "Direct").c_str(), 0755);
             return root / "Direct";
         },
         false},
        {"folder owned by another user",
         [](const stdfs::path& root) {
             EXPECT_EQ(::chown((root / "Direct").c_str(), kOtherUser, kOtherUser), 0);
             return root / "Direct";
         },
         false},
        {"folder is a symbolic link",
         [](const stdfs::path& root) {
             // The link leads to a folder that would be accepted by its own name, so the refusal
             // comes from the last component being a link. A link higher up the path is accepted
             // in the "alias" case below.
             stdfs::create_directory_symlink(root / "Direct", root / "Link");
             return root / "Link";
         },
         false},
        {"parent writable by its group",
         [](const stdfs::path& root) {
             ::chmod(root.c_str(), 0770);
             return root / "Direct";
         },
         false},
        {"parent writable by others, root-owned and sticky",
         [](const stdfs::path& root) {
             ::chmod(root.c_str(), 01777);
             // With the sticky bit, users other than root can rename or remove only entries they
             // own, so others cannot swap the folder although they may write to its parent.
             return root / "Direct";
         },
         true},
        {"parent writable by others and sticky but owned by another user",
         [](const stdfs::path& root) {
             ::chmod(root.c_str(), 01777);
             // The sticky bit does not bind the directory's own owner, who could still rename the
             // folder away; the mode alone is therefore not enough.
             EXPECT_EQ(::chown(root.c_str(), kOtherUser, kOtherUser), 0);
             return root / "Direct";
         },
         false},
        {"parent owned by another user",
         [](const stdfs::path& root) {
             EXPECT_EQ(::chown(root.c_str(), kOtherUser, kOtherUser), 0);
             return root / "Direct";
         },
         false},
        {"parent is a link to a trusted folder",
         [](const stdfs::path& root) {
             ::mkdir((root / "real").c_str(), 0700);
             ::mkdir((root / "real" / "Direct").c_str(), 0700);
             stdfs::create_directory_symlink(root / "real", root / "alias");
             return root / "alias" / "Direct";
         },
         true},
        {"missing folder", [](const stdfs::path& root) { return root / "absent"; }, false},
        {"relative path", [](const stdfs::path&) { return stdfs::path("Direct"); }, false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Starts the case on a new root, because the previous one may have changed the owner or
        // mode of the old. root_ gets a new name here, which is why prepare receives it as an
        // argument.
        TearDown();
        SetUp();
        const int before = openDescriptorCount();
        const stdfs::path folder = testCase.prepare(root_);
        if (testCase.accepted) {
            // The object dies at the end of this statement, so the count below covers the
            // destructor here and a constructor that throws in the other branch.
            EXPECT_NO_THROW(DirectSSHFiles files(folder.string()));
        } else {
            expectCase([&] { DirectSSHFiles files(folder.string()); }, DirectSSHTransportErrorCase::unsafeFiles);
        }
        EXPECT_EQ(openDescriptorCount(), before);
    }
}

TEST_F(DirectSSHFilesTest, SecondLockIsRefusedWithoutLeakingADescriptor) {
    DirectSSHFiles files(direct_.string());
    fs::UniqueFd first = files.acquireLock();
    ASSERT_TRUE(first);
    struct stat status {};
    ASSERT_EQ(::stat((direct_ / ".owner.lock").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    const int before = openDescriptorCount();
    // The same object is refused as well, so the lock must belong to the open file and not to the
    // process: a classic fcntl record lock would be granted again within one process.
    expectCase([&] { files.acquireLock(); }, DirectSSHTransportErrorCase::alreadyRunning);
    DirectSSHFiles other(direct_.string());
    expectCase([&] { other.acquireLock(); }, DirectSSHTransportErrorCase::alreadyRunning);
    EXPECT_EQ(openDescriptorCount(), before + 1);  // only `other`'s folder descriptor

    // Closing the descriptor is the whole release; the lock file stays in the folder and the next
    // owner locks it again.
    first.reset();
    EXPECT_TRUE(other.acquireLock());
}

TEST_F(DirectSSHFilesTest, LockFileThatIsNotPrivateIsRefused) {
    // The file exists before the lock is taken, so a mode that is too open must lead to a refusal
    // and not to the file being adopted.
    writeFile(direct_ / ".owner.lock", "", 0644);
    DirectSSHFiles files(direct_.string());
    expectCase([&] { files.acquireLock(); }, DirectSSHTransportErrorCase::unsafeFiles);
}

TEST_F(DirectSSHFilesTest, RefusesEverythingButPrivateRegularFiles) {
    struct Case {
        const char* name;
        std::function<void(const stdfs::path& folder)> prepare;  // makes "target"
    };
    const std::vector<Case> cases = {
        {"symbolic link to a private file",
         [](const stdfs::path& folder) {
             writeFile(folder / "real", "secret");
             stdfs::create_symlink(folder / "real", folder / "target");
         }},
        {"sub folder", [](const stdfs::path& folder) { ::mkdir((folder / "target").c_str(), 0700); }},
        {"two hard links",
         [](const stdfs::path& folder) {
             writeFile(folder / "target", "secret");
             stdfs::create_hard_link(folder / "target", folder / "second");
         }},
        {"readable by the group", [](const stdfs::path& folder) { writeFile(folder / "target", "secret", 0640); }},
        {"owned by another user",
         [](const stdfs::path& folder) {
             writeFile(folder / "target", "secret");
             // Root could read this file anyway, so the refusal has to come from the ownership
             // check and not from the kernel.
             EXPECT_EQ(::chown((folder / "target").c_str(), kOtherUser, kOtherUser), 0);
         }},
        {"named pipe", [](const stdfs::path& folder) { ::mkfifo((folder / "target").c_str(), 0600); }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        TearDown();
        SetUp();
        testCase.prepare(direct_);
        DirectSSHFiles files(direct_.string());
        EXPECT_TRUE(files.exists("target"));
        expectCase([&] { files.requirePrivateFile("target"); }, DirectSSHTransportErrorCase::unsafeFiles);
        // For the named pipe this also shows that read returns: a plain blocking open for reading
        // would wait for a writer.
        expectCase([&] { files.read("target", 65536); }, DirectSSHTransportErrorCase::unsafeFiles);

        struct stat before {};
        // lstat describes the link itself; stat would report the file behind it and miss a
        // replaced link.
        ASSERT_EQ(::lstat((direct_ / "target").c_str(), &before), 0);
        expectCase([&] { files.write("target", "replaced"); }, DirectSSHTransportErrorCase::unsafeFiles);
        struct stat after {};
        ASSERT_EQ(::lstat((direct_ / "target").c_str(), &after), 0);
        // A rename over the name would bring in another inode, so an equal number shows that the
        // refused write left the entry in place.
        EXPECT_EQ(after.st_ino, before.st_ino);
        // Only regular files are read back, since opening the pipe here would block.
        if (S_ISREG(after.st_mode)) {
            EXPECT_EQ(readWhole(direct_ / "target"), "secret");
        }
        EXPECT_THAT(pendingNames(direct_), ::testing::IsEmpty());
    }
}

TEST_F(DirectSSHFilesTest, ExistsSeesAnythingAndNothing) {
    DirectSSHFiles files(direct_.string());
    EXPECT_FALSE(files.exists("registry.json"));
    // The target does not exist, so a check that followed the link would answer false.
    stdfs::create_symlink("/nonexistent/target", direct_ / "dangling");
    EXPECT_TRUE(files.exists("dangling"));
}

TEST_F(DirectSSHFilesTest, ReadsUpToTheLimitExactly) {
    DirectSSHFiles files(direct_.string());
    const std::string content(4096, 'k');
    writeFile(direct_ / "host_ed25519", content);
    EXPECT_EQ(toString(files.read("host_ed25519", 4096)), content);
    // One byte over the limit is an error, not a shortened result: 4096 bytes pass with a maximum
    // of 4096 and fail with 4095.
    expectCase([&] { files.read("host_ed25519", 4095); }, DirectSSHTransportErrorCase::unsafeFiles);
    expectCase([&] { files.read("missing", 4096); }, DirectSSHTransportErrorCase::unsafeFiles);

    writeFile(direct_ / "empty", "");
    EXPECT_TRUE(files.read("empty", 0).empty());
}

TEST_F(DirectSSHFilesTest, ReadsLargeFilesWhole) {
    DirectSSHFiles files(direct_.string());
    std::string content;
    // Builds a little over 3 MiB of ascending numbers, so a lost, repeated or swapped chunk
    // changes the text, which a single repeated character would not show.
    for (int i = 0; content.size() < (3u << 20); ++i) content += std::to_string(i) + "\n";
    writeFile(direct_ / "large", content);
    EXPECT_EQ(toString(files.read("large", content.size())), content);
}

TEST_F(DirectSSHFilesTest, WritesCreateAndReplacePrivateFilesAtomically) {
    DirectSSHFiles files(direct_.string());
    files.write("sshd_config", "first\n");
    struct stat status {};
    ASSERT_EQ(::stat((direct_ / "sshd_config").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(readWhole(direct_ / "sshd_config"), "first\n");

    files.write("sshd_config", "second\n");
    EXPECT_EQ(readWhole(direct_ / "sshd_config"), "second\n");
    EXPECT_EQ(toString(files.read("sshd_config", 100)), "second\n");

    files.write("empty", "");
    EXPECT_TRUE(files.read("empty", 0).empty());
    ASSERT_EQ(::stat((direct_ / "empty").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_THAT(pendingNames(direct_), ::testing::IsEmpty());
}

TEST_F(DirectSSHFilesTest, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
    DirectSSHFiles files(direct_.string());
    files.write("registry.json", "old");

    // A file size limit makes the write of the temporary file fail half way.
    struct sigaction ignore {};
    // Exceeding the file size limit raises SIGXFSZ, which ends the process by default. Once it is
    // ignored, the write call reports the failure instead.
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
    struct rlimit oldLimit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &oldLimit), 0);
    struct rlimit small = oldLimit;
    // Only the soft limit drops, so it can be raised again afterwards. Of the 100 bytes at most 16
    // fit, which leaves the temporary file incomplete. The limit covers the whole process, so it
    // is lifted before the remaining checks.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    expectCase([&] { files.write("registry.json", std::string(100, 'n')); }, DirectSSHTransportErrorCase::unsafeFiles);
    ::setrlimit(RLIMIT_FSIZE, &oldLimit);
    ::sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_EQ(readWhole(direct_ / "registry.json"), "old");
    EXPECT_THAT(pendingNames(direct_), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tovrelin::ssh_access
