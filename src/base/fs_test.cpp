/*
 * Exercises the fs helpers against the real kernel file system: real links, FIFOs, modes, umasks
 * and a forked process, with no fakes. The fixture gives a test a fresh temporary folder and an
 * open descriptor to it, so the same entry can be reached by descriptor and name or by full path.
 * Tests prepare entries with plain system calls, run a helper, then look at the folder through
 * other means such as lstat or a listing. Two pieces of process-wide state matter here: the umask,
 * restored by a scope object, and the lock held across a fork.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

namespace tovrelin::fs {
namespace {

using ::testing::HasSubstr;

// Members are public because the preparation lambdas of the read table reach them through an
// FsTest&; protected access through a base reference is refused even to the test class derived
// from it.
class FsTest : public ::testing::Test {
public:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/tovrelin-fs-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        dir_ = openDirectory(root_);
    }
    void TearDown() override {
        // Leaves dir_ empty, so SetUp can fill it again when the read table calls this pair
        // between its cases.
        dir_.reset();
        std::filesystem::remove_all(root_);
    }

    std::string path(const std::string& name) const { return joinPath(root_, name); }

    void writeFile(const std::string& name, const std::string& content, mode_t mode = 0600) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before chmod. The explicit chmod is needed because the stream creates files
        // with a mode cut down by the umask, while chmod ignores the umask.
        std::ofstream(path(name), std::ios::binary) << content;
        ASSERT_EQ(::chmod(path(name).c_str(), mode), 0);
    }

    // Lists the top level only, hidden names included, so a temporary file left behind by a write
    // shows up in a comparison. Contents of subfolders do not.
    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(root_)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    mode_t modeOf(const std::string& name) const {
        struct stat st;
        // lstat reports a link itself and not its target. EXPECT is used because ASSERT returns
        // without a value and cannot compile in a function that returns one.
        EXPECT_EQ(::lstat(path(name).c_str(), &st), 0) << name;
        return st.st_mode & 07777;
    }

    std::string root_;
    UniqueFd dir_;
};

// Sets the process umask for one scope.
class ScopedUmask {
public:
    // umask has no separate getter: setting the new mask is what returns the previous one, kept
    // for the destructor.
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }

private:
    mode_t previous_;
};

// Each case prepares an entry called "f" in a new folder, then reads it both ways and expects the
// same outcome. The chown cases need a privileged process, as an ordinary user may not give files
// away.
TEST_F(FsTest, ReadChecksRefuseWhatIsNotAPrivateRegularFile) {
    enum class Outcome { Read, Missing, Refused };
    struct Case {
        const char* name;
        std::function<void(FsTest&)> prepare;
        ReadChecks checks;
        Outcome outcome;
    };
    // The text is 7 bytes long, which the two size cases rely on: a limit of 6 refuses it and a
    // limit of 7 still reads it.
    auto plain = [](FsTest& t) { t.writeFile("f", "content"); };
    auto checks = [](auto change) {
        ReadChecks c;
        change(c);
        return c;
    };
    // The FIFO case also guards against hanging: a plain blocking open for reading would wait for
    // a writer that does not come.
    const Case cases[] = {
        {"plain private file", plain, {}, Outcome::Read},
        {"missing file", [](FsTest&) {}, {}, Outcome::Missing},
        {"symbolic link to a good file",
         [](FsTest& t) {
             // The target would pass the checks on its own, so a refusal can only come from "f"
             // being a link.
             t.writeFile("target", "content");
             ASSERT_EQ(::symlink("target", t.path("f").c_str()), 0);
         },
         {},
         Outcome::Refused},
        {"dangling symbolic link",
         [](FsTest& t) { ASSERT_EQ(::symlink("nowhere", t.path("f").c_str()), 0); },
         {},
         Outcome::Refused},
        {"FIFO without a writer",
         [](FsTest& t) { ASSERT_EQ(::mkfifo(t.path("f").c_str(), 0600), 0); },
         {},
         Outcome::Refused},
        {"folder", [](FsTest& t) { ASSERT_EQ(::mkdir(t.path("f").c_str(), 0700), 0); }, {}, Outcome::Refused},
        {"two links when one is required",
         [](FsTest& t) {
             t.writeFile("f", "content");
             // A second hard link raises the link count of "f" itself to 2; neither name is marked
             // as the original.
             ASSERT_EQ(::link(t.path("f").c_str(), t.path("g").c_str()), 0);
         },
         checks([](ReadChecks& c) { c.singleLink = true; }), Outcome::Refused},
        {"two links allowed",
         [](FsTest& t) {
             t.writeFile("f", "content");
             ASSERT_EQ(::link(t.path("f").c_str(), t.path("g").c_str()), 0);
         },
         {},
         Outcome::Read},
        {"wrong mode", [](FsTest& t) { t.writeFile("f", "content", 0644); },
         checks([](ReadChecks& c) { c.exactMode = 0600; }), Outcome::Refused},
        {"exact mode", plain, checks([](ReadChecks& c) { c.exactMode = 0600; }), Outcome::Read},
        {"another owner",
         [](FsTest& t) {
             t.writeFile("f", "content");
             // With no owner named in the checks, the file must belong to the effective user, so
             // handing it to another id makes the default checks refuse it.
             ASSERT_EQ(::chown(t.path("f").c_str(), 65534, 65534), 0);
         },
         {},
         Outcome::Refused},
        {"the named owner",
         [](FsTest& t) {
             t.writeFile("f", "content");
             ASSERT_EQ(::chown(t.path("f").c_str(), 65534, 65534), 0);
         },
         checks([](ReadChecks& c) { c.owner = 65534; }), Outcome::Read},
        {"named owner differs", plain, checks([](ReadChecks& c) { c.owner = 65534; }), Outcome::Refused},
        {"owner not checked",
         [](FsTest& t) {
             t.writeFile("f", "content");
             ASSERT_EQ(::chown(t.path("f").c_str(), 65534, 65534), 0);
         },
         checks([](ReadChecks& c) { c.checkOwner = false; }), Outcome::Read},
        {"larger than the limit", plain, checks([](ReadChecks& c) { c.maxSize = 6; }), Outcome::Refused},
        {"exactly the limit", plain, checks([](ReadChecks& c) { c.maxSize = 7; }), Outcome::Read},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run SetUp once. Swapping the folder here removes the previous
        // "f" and "g", which would otherwise make symlink, mkfifo, mkdir or link fail because the
        // name exists. The framework's own TearDown removes the last folder.
        TearDown();
        SetUp();
        c.prepare(*this);
        for (bool relative : {true, false}) {
            SCOPED_TRACE(relative ? "readFileAt" : "readFile");
            auto read = [&] {
                return relative ? readFileAt(dir_.get(), "f", c.checks) : readFile(path("f"), c.checks);
            };
            switch (c.outcome) {
                case Outcome::Read: {
                    auto data = read();
                    ASSERT_TRUE(data);
                    EXPECT_EQ(toString(*data), "content");
                    break;
                }
                // Absence must come back as nullopt; an exception here would fail the test.
                case Outcome::Missing: EXPECT_FALSE(read()); break;
                case Outcome::Refused:
                    try {
                        read();
                        ADD_FAILURE() << "read";
                    } catch (const FsError& error) {
                        // The closing quote after the name lets one pattern match both forms: a
                        // bare "f" and a full path ending in /f, each quoted in the message.
                        EXPECT_THAT(error.what(), HasSubstr("f\""));
                    }
                    break;
            }
        }
    }
}

TEST_F(FsTest, ReadsPastTheSizeTheFileReportedButNotPastTheLimit) {
    // Files under /proc report size 0 and then deliver their content: the read must not stop at the
    // reported size, and what arrives still counts against the limit.
    struct stat st;
    ASSERT_EQ(::stat("/proc/self/status", &st), 0);
    // Guards the premise: if the reported size were not 0, the rest would no longer test reading
    // past it.
    ASSERT_EQ(st.st_size, 0);

    auto whole = readFile("/proc/self/status");
    ASSERT_TRUE(whole);
    std::string content = toString(*whole);
    EXPECT_THAT(content, ::testing::StartsWith("Name:"));
    EXPECT_THAT(content, HasSubstr("\nPid:"));
    // The final newline shows that the last line arrived whole.
    EXPECT_EQ(content.back(), '\n');

    ReadChecks small;
    // A check of the reported size, 0, would pass this limit, so the refusal has to come from
    // counting the bytes as they arrive.
    small.maxSize = 64;
    try {
        readFile("/proc/self/status", small);
        ADD_FAILURE() << "read past the limit";
    } catch (const FsError& error) {
        EXPECT_THAT(error.what(), HasSubstr("grew past 64 bytes"));
    }
}

TEST_F(FsTest, AtomicWriteGivesTheExactModeWhateverTheUmask) {
    struct Case {
        mode_t mask;
        mode_t mode;
    };
    // Passing the mode to open alone would fail several rows: 0640 under mask 077 becomes 0600,
    // and 0600 under 0277 becomes 0400. The row with mask 0 shows that nothing is widened either.
    const Case cases[] = {{077, 0600}, {077, 0640}, {077, 0644}, {022, 0600}, {0, 0600}, {0277, 0600}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mask) + " " + std::to_string(c.mode));
        // The numbers are printed in decimal, so mask 077 with mode 0600 gives "file-63-384"; the
        // pairs differ, so each case creates a new file.
        std::string name = "file-" + std::to_string(c.mask) + "-" + std::to_string(c.mode);
        {
            ScopedUmask mask(c.mask);
            atomicWriteAt(dir_.get(), name, toBytes("one"), c.mode);
        }
        EXPECT_EQ(modeOf(name), c.mode);
        ReadChecks exact;
        exact.exactMode = c.mode;
        EXPECT_EQ(toString(*readFileAt(dir_.get(), name, exact)), "one");
    }
}

TEST_F(FsTest, AtomicWriteReplacesTheNameItself) {
    writeFile("target", "keep");
    ASSERT_EQ(::symlink("target", path("link").c_str()), 0);
    writeFile("old", "previous");

    atomicWriteAt(dir_.get(), "old", toBytes("new content"));
    atomicWriteAt(dir_.get(), "link", toBytes("replaced"));
    // Empty data must still produce a file, which the later read tells apart from a missing one.
    atomicWrite(path("byPath"), toBytes(""));

    EXPECT_EQ(toString(*readFileAt(dir_.get(), "old")), "new content");
    EXPECT_EQ(toString(*readFileAt(dir_.get(), "link")), "replaced");  // now a file, not a link
    EXPECT_EQ(toString(*readFileAt(dir_.get(), "target")), "keep");
    EXPECT_EQ(toString(*readFileAt(dir_.get(), "byPath")), "");
    // Comparing the whole set also proves that no temporary name remains.
    EXPECT_EQ(entries(), (std::set<std::string>{"target", "link", "old", "byPath"}));

    ASSERT_EQ(::mkdir(path("sub").c_str(), 0700), 0);
    atomicWriteAt(dir_.get(), "sub/inner", toBytes("deep"));
    EXPECT_EQ(toString(*readFile(path("sub/inner"))), "deep");
    // entries() does not look into subfolders, so this count checks that "inner" is alone there.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path("sub")), {}), 1);
}

TEST_F(FsTest, FailedAtomicWriteLeavesNoTemporaryAndKeepsTheOldFile) {
    // A non-empty folder under the final name makes the rename fail after the temporary exists.
    ASSERT_EQ(::mkdir(path("busy").c_str(), 0700), 0);
    writeFile("busy/inside", "x");
    writeFile("kept", "old");
    auto before = entries();

    EXPECT_THROW(atomicWriteAt(dir_.get(), "busy", toBytes("data")), FsError);
    EXPECT_THROW(atomicWrite(path("busy"), toBytes("data")), FsError);
    EXPECT_THROW(atomicWriteAt(dir_.get(), "missing/file", toBytes("data")), FsError);
    // Covers all three failures at once: an extra name would be a leftover temporary.
    EXPECT_EQ(entries(), before);
    EXPECT_EQ(toString(*readFileAt(dir_.get(), "kept")), "old");
}

TEST_F(FsTest, CreateDirectoriesMakesEveryNewFolderWithTheMode) {
    // Under this mask a plain mkdir with 0750 would give 0700, so the expectations below fail if
    // the umask gets through.
    ScopedUmask mask(077);
    createDirectories(path("a/b/c"), 0750);
    EXPECT_EQ(modeOf("a"), 0750u);
    EXPECT_EQ(modeOf("a/b"), 0750u);
    EXPECT_EQ(modeOf("a/b/c"), 0750u);

    // Existing folders are left alone, trailing slashes are fine.
    ASSERT_EQ(::chmod(path("a").c_str(), 0700), 0);
    createDirectories(path("a/b/c/"), 0755);
    createDirectories(path("a/b/d"), 0700);
    // Still the 0700 set by chmod above, not the 0755 passed for the existing path.
    EXPECT_EQ(modeOf("a"), 0700u);
    EXPECT_EQ(modeOf("a/b/d"), 0700u);

    // A link may lead to the folder, but not stand in for it.
    ASSERT_EQ(::symlink("a", path("linked").c_str()), 0);
    // The link is in the middle of the path here, so it is followed and the new folder appears
    // under "a".
    createDirectories(path("linked/b/e"), 0700);
    EXPECT_EQ(modeOf("a/b/e"), 0700u);
    try {
        createDirectories(path("linked"), 0700);
        ADD_FAILURE() << "accepted a link";
    } catch (const FsError& error) {
        EXPECT_THAT(error.what(), HasSubstr("linked"));
    }
    writeFile("file", "x");
    EXPECT_THROW(createDirectories(path("file"), 0700), FsError);
    EXPECT_THROW(createDirectories(path("file/sub"), 0700), FsError);
}

TEST_F(FsTest, OpenDirectoryRefusesLinksAndFiles) {
    ASSERT_EQ(::mkdir(path("real").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("real", path("link").c_str()), 0);
    writeFile("file", "x");
    EXPECT_TRUE(openDirectoryAt(dir_.get(), "real"));
    EXPECT_TRUE(openDirectory(path("real")));
    for (const char* name : {"link", "file", "missing"}) {
        SCOPED_TRACE(name);
        try {
            openDirectoryAt(dir_.get(), name);
            ADD_FAILURE() << "opened";
        } catch (const FsError& error) {
            // FsError defaults to 0 when no system error is given, so this requires the errno of
            // the failed call to be carried along.
            EXPECT_NE(error.errorNumber(), 0);
            EXPECT_THAT(error.what(), HasSubstr(name));
        }
        EXPECT_THROW(openDirectory(path(name)), FsError);
    }
}

TEST_F(FsTest, StatAndRemoveDoNotFollowLinks) {
    writeFile("file", "12345", 0640);
    ASSERT_EQ(::symlink("file", path("link").c_str()), 0);
    auto file = statAt(dir_.get(), "file");
    ASSERT_TRUE(file);
    EXPECT_TRUE(S_ISREG(file->mode));
    EXPECT_EQ(file->mode & 07777, 0640u);
    EXPECT_EQ(file->size, 5);
    EXPECT_EQ(file->links, 1u);
    EXPECT_EQ(file->owner, ::geteuid());
    auto link = statAt(dir_.get(), "link");
    ASSERT_TRUE(link);
    // The mode is the full st_mode, so the type bits identify the link; following it would have
    // shown a regular file.
    EXPECT_TRUE(S_ISLNK(link->mode));
    EXPECT_FALSE(statAt(dir_.get(), "missing"));

    removeAt(dir_.get(), "link");
    removeAt(dir_.get(), "missing");
    EXPECT_EQ(entries(), std::set<std::string>{"file"});
}

TEST_F(FsTest, FileLockExcludesOtherHolders) {
    {
        FileLock lock = FileLock::acquire(dir_.get(), "lock");
        EXPECT_TRUE(lock.held());
        EXPECT_EQ(modeOf("lock"), 0600u);
        // flock belongs to an open file description, not to a process, so a second attempt that
        // opens the file again conflicts even within this process.
        EXPECT_FALSE(FileLock::tryAcquire(dir_.get(), "lock"));
        EXPECT_FALSE(FileLock::tryAcquire(dir_.get(), "lock", false));
    }
    auto shared = FileLock::tryAcquire(dir_.get(), "lock", false);
    ASSERT_TRUE(shared);
    // Shared holders coexist. The lock gained here is a temporary released at the end of the
    // statement, so only `shared` stands in the way of the exclusive attempt that follows.
    EXPECT_TRUE(FileLock::tryAcquire(dir_.get(), "lock", false));
    EXPECT_FALSE(FileLock::tryAcquire(dir_.get(), "lock"));
    shared.reset();
    EXPECT_TRUE(FileLock::tryAcquire(dir_.get(), "lock"));

    writeFile("target", "");
    ASSERT_EQ(::symlink("target", path("linked-lock").c_str()), 0);
    EXPECT_THROW(FileLock::acquire(dir_.get(), "linked-lock"), FsError);
}

TEST_F(FsTest, FileLockSerialisesTwoProcesses) {
    constexpr int rounds = 200;
    writeFile("counter", "0");
    // Read, yield, write back: without the lock the two processes lose each other's updates.
    auto increment = [this](int times) {
        for (int i = 0; i < times; ++i) {
            // The lock file is separate from the counter because atomicWriteAt replaces the
            // counter by renaming: a lock on the counter would stay with the old file while others
            // locked the new one.
            FileLock lock = FileLock::acquire(dir_.get(), "lock");
            int value = std::stoi(toString(*readFileAt(dir_.get(), "counter")));
            sched_yield();
            ::usleep(100);
            atomicWriteAt(dir_.get(), "counter", toBytes(std::to_string(value + 1)));
        }
    };

    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // Taken before the fork, so the child's attempt is certain to meet a held lock.
    auto held = std::make_optional(FileLock::acquire(dir_.get(), "lock"));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child catches everything and leaves through _exit, so it does not run the fixture's
    // TearDown, which would delete the folder under the parent. Exit code 2 means an exception, 3
    // a failed write to the pipe.
    if (pid == 0) {
        int code = 0;
        try {
            ::close(report[0]);
            // The inherited descriptor shares this process's lock; only the parent's copy may hold it.
            held.reset();
            char seen = FileLock::tryAcquire(dir_.get(), "lock") ? 'y' : 'n';
            if (::write(report[1], &seen, 1) != 1) code = 3;
            increment(rounds);
        } catch (...) {
            code = 2;
        }
        ::_exit(code);
    }
    ::close(report[1]);
    char seen = 0;
    // Waits until the child has made its attempt; releasing the lock earlier could let it succeed.
    // With the parent's write end closed, a child that dies first gives end of file here and not
    // an endless wait.
    ASSERT_EQ(::read(report[0], &seen, 1), 1);
    EXPECT_EQ(seen, 'n') << "the other process got a lock this one holds";
    ::close(report[0]);
    held.reset();
    increment(rounds);

    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Both processes add 200, so the counter must reach 400; a lost update would leave it lower.
    EXPECT_EQ(toString(*readFileAt(dir_.get(), "counter")), std::to_string(2 * rounds));
}

TEST(FsPathTest, LastComponentAndJoin) {
    struct Case {
        const char* path;
        const char* last;
    };
    // Trailing slashes are ignored, a path of nothing but slashes gives "/", and an empty path
    // stays empty.
    const Case lastCases[] = {
        {"/sbin/route", "route"}, {"route", "route"}, {"/a/b/", "b"}, {"/", "/"}, {"//", "/"}, {"", ""},
        {"a.b/c.d", "c.d"},
    };
    for (const auto& c : lastCases) EXPECT_EQ(lastPathComponent(c.path), c.last) << c.path;

    struct Join {
        const char* folder;
        const char* name;
        const char* joined;
    };
    // Exactly one slash separates the parts, whichever side brings it, and an empty part adds
    // none. A name with a leading slash does not replace the folder: "a" and "/b" give "a/b".
    const Join joinCases[] = {
        {"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"}, {"", "b", "b"},
        {"/a", "", "/a"},    {"/", "b", "/b"},     {"a", "/b", "a/b"},
    };
    for (const auto& c : joinCases) EXPECT_EQ(joinPath(c.folder, c.name), c.joined) << c.folder << " + " << c.name;
}

}  // namespace
}  // namespace tovrelin::fs
