/*
 * Exercises the private file store against a real folder under /tmp, with real modes, owners,
 * links, pipes and child processes. Raw helpers plant entries the store itself would not make, the
 * store is then called, and outcomeOf turns the way it ended into a small value that table-driven
 * cases compare. The fixture gives each test a fresh folder and removes it afterwards; the queue
 * tests build on the same fixture and pass a fixed time to enqueue, so age limits do not depend on
 * the clock. Changing an entry's owner and switching user in a child succeed only with superuser
 * rights, so the tests that do this have to run as root.
 */
#include "terminal/task_push_store.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/testing/scoped_env.h"

namespace tovrelin::terminal {
namespace {

// Serves both as user and as group id: files are given to it to look foreign, and child processes
// run as it.
constexpr uid_t kNobody = 65534;
// Event ages are offsets from this value, which is also handed to enqueue as the current time;
// kNow - 301 is therefore 301 old on every run.
constexpr double kNow = 800'000'000.0;
// A session id that enqueue accepts. The queue tests swap it for "main" to get an event that is
// refused as invalid.
const std::string kSession = "tovrelin-codex-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// A record whose encoding is exactly its text plus two quotes, for size limits.
struct Blob {
    std::string text;
    // Plain letters need no escaping, so 98 of them encode to 98 + 2 = 100 bytes; the size tests
    // count on this.
    Json toJson() const { return text; }
    // Throws when the JSON is not a string, which is how a file holding 5 reads as valid JSON and
    // still fails to decode.
    static Blob fromJson(const Json& json) { return Blob{jsonString(json)}; }
};

// The values double as exit codes of the child in runAsUser, so they have to stay below 90, where
// its set-up faults begin.
enum Outcome { ok = 0, invalid = 1, unavailable = 2, otherError = 3 };

// Runs the operation and reduces its end to one value. TaskPushError has to be caught before
// std::exception, or its two cases could end up as otherError; anything not derived from
// std::exception passes through.
Outcome outcomeOf(const std::function<void()>& operation) {
    try {
        operation();
        return ok;
    } catch (const TaskPushError& error) {
        // Any error case other than invalid is reported as unavailable.
        return error.errorCase() == TaskPushErrorCase::invalid ? invalid : unavailable;
    } catch (const std::exception&) {
        return otherError;
    }
}

// Runs `body` in a child process as another user; returns its Outcome (or 90+ for set-up faults).
int runAsUser(uid_t uid, const std::function<Outcome()>& body) {
    // The child works on a copy of the parent's memory, so nothing the body changes in variables
    // comes back; only the exit status and changes on disk do.
    pid_t pid = ::fork();
    if (pid == 0) {
        // The order matters: after setuid the process no longer has the right to change its
        // groups, so those have to go first. Exit code 90 tells a failed switch from a result of
        // the body.
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(90);
        // Stays 91 when the body throws. The child always leaves through _exit, since returning
        // from here would carry on with the test run in two processes and let the child's TearDown
        // delete the parent's folder.
        int code = 91;
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by a signal gives 128 or more, for instance 128 + 9 = 137 for SIGKILL, which equals no
    // Outcome and so fails the comparison.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Uses lstat, so a link is reported with its own mode and not its target's. The mask 07777 keeps
// the sticky bit, which the 01700 check needs, and 0xffff lies outside that mask, so a path that
// cannot be examined matches no expected mode.
mode_t modeOf(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return 0xffff;
    return st.st_mode & 07777;
}

// Counts a link as existing even when its target is gone, because lstat does not follow it.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Plants a file behind the store's back, with any content and mode. The mode given to open is cut
// by the umask and ignored for an existing file, so fchmod sets it exactly afterwards.
void writeRaw(const std::string& path, std::string_view content, mode_t mode = 0600) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    // A failed ASSERT returns from this helper only; the calling test goes on with the failure
    // recorded.
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::fchmod(fd, mode);
    ::close(fd);
}

// Follows links, so reading through a link shows its target's content. A file that cannot be
// opened gives an empty string, not an error.
std::string readRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

class TaskPushStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/h-term-store-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
        // Other users in child processes must be able to walk in.
        ::chmod(base_.c_str(), 0755);
        // Only named here, not created: several tests depend on the store making this folder, or
        // on it still being absent. The path has the same shape below base_ as the default root
        // has below the home.
        root_ = base_ + "/Library/Application Support/Tovrelin/TaskPush";
    }
    void TearDown() override {
        // With an error code remove_all reports trouble without throwing, so clean-up cannot break
        // the test run.
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
    }
    // Joins the path without checking the name, so tests can also reach hidden names that the
    // store refuses.
    std::string in(std::string_view name) const { return root_ + "/" + std::string(name); }
    // Every call makes a new store whose prepared_ is false, so its first use goes through the
    // full folder check. Tests about later uses keep one store in a variable.
    TaskPushStore store(std::int64_t limit = 16384) const { return TaskPushStore(root_, limit); }
    // Lists everything, hidden names and temporary files included, unlike names() of the store, so
    // comparing it shows leftovers. Sorted because directory order is unspecified; throws when the
    // folder does not exist.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(root_)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Bypasses enqueue and its age check and cap. The file name need not match the event's random
    // id, which lets tests choose readable or numbered names.
    void writeEventFile(const std::string& name, double createdAt) {
        TaskPushEvent event(kSession, TaskPushKind::completed, std::nullopt, createdAt, Uuid::random());
        writeRaw(in(name), writeJson(event.toJson()));
    }

    std::string base_;
    std::string root_;
};

TEST(TaskPushStoreLimits, ClampAndDefaultRoot) {
    // Pairs of the limit given and the limit kept: 0 and -5 are raised to 1, and 1'048'577 is
    // lowered by one to the maximum. The two extremes of the type guard against overflow in the
    // clamping.
    const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 1},
                                                           {-5, 1},
                                                           {1, 1},
                                                           {16384, 16384},
                                                           {1'048'576, 1'048'576},
                                                           {1'048'577, 1'048'576},
                                                           {std::numeric_limits<std::int64_t>::max(), 1'048'576},
                                                           {std::numeric_limits<std::int64_t>::min(), 1}};
    // The root "/x" need not exist, because constructing a store touches no file.
    for (auto [given, kept] : cases) EXPECT_EQ(TaskPushStore("/x", given).maximumFileBytes(), kept) << given;
    EXPECT_EQ(TaskPushStore().root(),
              paths::resolvedHomeDirectory() + "/Library/Application Support/Tovrelin/TaskPush");
    EXPECT_EQ(TaskPushStore().maximumFileBytes(), 16384);
}

TEST_F(TaskPushStoreTest, RoundTripsWithPrivateModesWhateverTheUmask) {
    // This umask takes away the owner's write bit as well: 0600 would become 0400 and 0700 would
    // become 0500. The modes checked below therefore hold only if they are set explicitly after
    // creation. The umask belongs to the whole process, so it is put back before the reads.
    mode_t previous = ::umask(0277);
    auto s = store();
    TaskPushEvent event(kSession, TaskPushKind::error, std::string("turn"), kNow, Uuid::random());
    s.write(event, "event.json");
    s.write(std::map<std::string, bool>{{"enabled", true}}, "status.json");
    Uuid id = Uuid::random();
    s.write(id, "channel.json");
    s.write(Bytes{1, 2, 3}, "bytes.json");
    ::umask(previous);

    EXPECT_EQ(s.read<TaskPushEvent>("event.json"), event);
    // The extra parentheses keep the commas inside the template arguments from being taken as
    // separators of macro arguments.
    EXPECT_EQ((s.read<std::map<std::string, bool>>("status.json")), (std::map<std::string, bool>{{"enabled", true}}));
    EXPECT_EQ(s.read<Uuid>("channel.json"), id);
    EXPECT_EQ(readRaw(in("channel.json")), "\"" + id.string() + "\"");
    EXPECT_EQ(s.read<Bytes>("bytes.json"), (Bytes{1, 2, 3}));
    EXPECT_EQ(s.read<Json>("status.json"), (Json{{"enabled", true}}));
    // The bytes 1, 2, 3 split into the six-bit groups 0, 16, 8, 3, which base64 writes as A, Q, I,
    // D; the quotes come from the JSON string.
    EXPECT_EQ(readRaw(in("bytes.json")), "\"AQID\"");

    for (const std::string& folder : {base_ + "/Library", base_ + "/Library/Application Support",
                                      base_ + "/Library/Application Support/Tovrelin", root_}) {
        EXPECT_EQ(modeOf(folder), 0700u) << folder;
    }
    for (const std::string& name : entries()) EXPECT_EQ(modeOf(in(name)), 0600u) << name;
    // The listing includes hidden names, so this also shows that no temporary file stayed behind.
    EXPECT_EQ(entries(), (std::vector<std::string>{"bytes.json", "channel.json", "event.json", "status.json"}));
}

TEST_F(TaskPushStoreTest, ExistingRootIsMadePrivate) {
    std::filesystem::create_directories(root_);
    ::chmod(root_.c_str(), 0775);
    store().prepare();
    EXPECT_EQ(modeOf(root_), 0700u);
}

// Reads come thousands of times a pass: after the first use the folder is only confirmed through
// its descriptor, not walked and set to 0700 again (which rewrote its change time every time). A
// folder that stopped being private is still made private at its next use.
TEST_F(TaskPushStoreTest, ReadsLeaveAPreparedFolderAlone) {
    // One store object is used throughout, since the test is about what happens once prepared_ is
    // set.
    auto s = store();
    s.write(Uuid::random(), "channel.json");
    // A mark that setting the mode to 0700 would clear; the folder stays private with it.
    ASSERT_EQ(::chmod(root_.c_str(), 01700), 0);
    (void)s.read<Uuid>("channel.json");
    (void)s.readIfPresent<Uuid>("missing.json");
    s.write(Uuid::random(), "other.json");
    s.remove("other.json");
    // The sticky bit is still there, so neither the reads, the write nor the removal set the mode
    // again.
    EXPECT_EQ(modeOf(root_), 01700u);

    ::chmod(root_.c_str(), 0750);
    (void)s.read<Uuid>("channel.json");
    // With 0750 the group could enter, so confirming the folder through its descriptor no longer
    // suffices and the next read tightens it.
    EXPECT_EQ(modeOf(root_), 0700u);

    // A folder removed since is made again, as on the first use.
    std::filesystem::remove_all(root_);
    // prepared_ is still set from before, yet the vanished folder is made anew and the read
    // reports an absent file instead of an error.
    EXPECT_FALSE(s.readIfPresent<Uuid>("channel.json"));
    EXPECT_EQ(modeOf(root_), 0700u);
}

TEST_F(TaskPushStoreTest, SizeLimits) {
    auto s = store(100);
    // 98 letters and two quotes make exactly the limit of 100 bytes, which is still accepted for
    // writing and reading.
    Blob exact{std::string(98, 'x')};
    s.write(exact, "exact.json");
    EXPECT_EQ(s.read<Blob>("exact.json").text, exact.text);

    // 101 bytes, one above the limit. Planted directly, because the store would refuse to write
    // it.
    writeRaw(in("big.json"), "\"" + std::string(99, 'x') + "\"");
    EXPECT_EQ(outcomeOf([&] { s.readIfPresent<Blob>("big.json"); }), invalid);

    // Too large to write: refused before the folder is even made.
    std::filesystem::remove_all(base_ + "/Library");
    EXPECT_EQ(outcomeOf([&] { s.write(Blob{std::string(99, 'x')}, "over.json"); }), invalid);
    EXPECT_FALSE(exists(base_ + "/Library"));
}

TEST_F(TaskPushStoreTest, NameRule) {
    // The length limit counts bytes, not characters: "é" takes two bytes in UTF-8, so 50 of them
    // make 100 and pass, while one more "a" makes 101 and fails. Of the last two names, one holds
    // U+200B, an invisible format character, and the other the byte 0xff, which never occurs in
    // valid UTF-8.
    const std::pair<std::string, bool> cases[] = {
        {"cloud-event-1.json", true},
        {std::string(100, 'n'), true},
        {std::string(101, 'n'), false},
        {[] {
             std::string s;
             for (int i = 0; i < 50; ++i) s += "é";
             return s;
         }(),
         true},
        {[] {
             std::string s = "a";
             for (int i = 0; i < 50; ++i) s += "é";
             return s;
         }(),
         false},
        {"", false},
        {"a/b", false},
        {".hidden.json", false},
        {"..", false},
        {"tab\t.json", false},
        {"line\n.json", false},
        {"zero\xe2\x80\x8bwidth.json", false},
        {"broken\xff.json", false},
    };
    for (const auto& [name, accepted] : cases) {
        EXPECT_EQ(outcomeOf([&] { TaskPushStore::validateName(name); }), accepted ? ok : invalid) << name;
    }
    // A bad name stops every operation before anything on disk is touched.
    auto s = store();
    // Nothing has created the Library folder yet, so its absence at the end shows that the name is
    // checked before the folder is prepared.
    EXPECT_EQ(outcomeOf([&] { s.write(Blob{"x"}, "a/b"); }), invalid);
    EXPECT_EQ(outcomeOf([&] { s.readIfPresent<Blob>(".x"); }), invalid);
    EXPECT_EQ(outcomeOf([&] { s.remove(""); }), invalid);
    EXPECT_EQ(outcomeOf([&] { s.withExclusiveLock("x\n", [] {}); }), invalid);
    EXPECT_FALSE(exists(base_ + "/Library"));
}

TEST_F(TaskPushStoreTest, ReadChecksTheFile) {
    auto s = store();
    s.prepare();
    struct Case {
        std::string name;
        std::function<void(const std::string&)> make;
        Outcome outcome;
    };
    // A link ends as unavailable, while an entry that can be examined but is not a private regular
    // file ends as invalid. The pipe has no writer, so a plain blocking open for reading would
    // hang here. The last two files pass the file checks and fail only when parsed or decoded,
    // hence otherError.
    const Case cases[] = {
        {"private", [](const std::string& p) { writeRaw(p, "\"v\""); }, ok},
        {"read-only private", [](const std::string& p) { writeRaw(p, "\"v\"", 0400); }, ok},
        {"absent", [](const std::string&) {}, ok},
        {"symlink",
         [this](const std::string& p) {
             // The target is itself a private file, so the refusal can only come from the link.
             writeRaw(in("target"), "\"v\"");
             ::symlink(in("target").c_str(), p.c_str());
         },
         unavailable},
        {"mode 0644", [](const std::string& p) { writeRaw(p, "\"v\"", 0644); }, invalid},
        {"mode 0640", [](const std::string& p) { writeRaw(p, "\"v\"", 0640); }, invalid},
        {"two links",
         [this](const std::string& p) {
             // Owner and mode are right here; the link count of 2 alone makes the file
             // unacceptable.
             writeRaw(in("other"), "\"v\"");
             ::link(in("other").c_str(), p.c_str());
         },
         invalid},
        {"directory", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }, invalid},
        {"fifo", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }, invalid},
        {"other owner",
         [](const std::string& p) {
             writeRaw(p, "\"v\"");
             ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
         },
         invalid},
        {"not json", [](const std::string& p) { writeRaw(p, "{"); }, otherError},
        {"wrong type", [](const std::string& p) { writeRaw(p, "5"); }, otherError},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Starting from an empty folder keeps a planted entry or a helper file such as "target"
        // from reaching the next case.
        std::filesystem::remove_all(root_);
        s.prepare();
        test.make(in("value.json"));
        std::optional<Blob> value;
        EXPECT_EQ(outcomeOf([&] { value = s.readIfPresent<Blob>("value.json"); }), test.outcome);
        if (test.outcome == ok) {
            // An absent file is no error for readIfPresent: the outcome is ok and the value stays
            // empty.
            EXPECT_EQ(value.has_value(), test.name != "absent");
        }
    }
    std::filesystem::remove_all(root_);
    // read, unlike readIfPresent, turns an absent file into an unavailable error.
    EXPECT_EQ(outcomeOf([&] { s.read<Blob>("value.json"); }), unavailable);
}

TEST_F(TaskPushStoreTest, WriteRefusesToReplaceAFileThatIsNotPrivate) {
    auto s = store();
    s.prepare();
    struct Case {
        std::string name;
        std::function<void(const std::string&)> make;
    };
    // Here the link counts as invalid too, unlike in reading, where it is unavailable.
    const Case cases[] = {
        {"mode 0644", [](const std::string& p) { writeRaw(p, "old", 0644); }},
        {"two links",
         [this](const std::string& p) {
             writeRaw(p, "old");
             ::link(p.c_str(), in("second").c_str());
         }},
        {"symlink",
         [this](const std::string& p) {
             writeRaw(in("target"), "old");
             ::symlink(in("target").c_str(), p.c_str());
         }},
        {"other owner",
         [](const std::string& p) {
             writeRaw(p, "old");
             ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
         }},
        {"fifo", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::filesystem::remove_all(root_);
        s.prepare();
        test.make(in("value.json"));
        // Taken after the case is set up, so helper entries such as "second" and "target" are part
        // of the comparison.
        auto before = entries();
        EXPECT_EQ(outcomeOf([&] { s.write(Blob{"new"}, "value.json"); }), invalid);
        EXPECT_EQ(entries(), before);  // no temporary file left either
        // Opening a pipe without a writer for reading would block forever. For the link, readRaw
        // follows it, so "old" shows both that the target was not written through and that the
        // link was not replaced.
        if (test.name != "fifo") {
            EXPECT_EQ(readRaw(in("value.json")), "old");
        }
    }
}

TEST_F(TaskPushStoreTest, RemoveAndNames) {
    auto s = store();
    EXPECT_TRUE(s.names("").empty());
    EXPECT_FALSE(exists(root_));  // listing creates nothing

    EXPECT_NO_THROW(s.remove("absent.json"));
    s.write(Blob{"1"}, "cloud-event-B.json");
    s.write(Blob{"2"}, "cloud-event-A.json");
    s.write(Blob{"3"}, "event-C.json");
    // None of these three may be listed: the first lacks the ".json" ending, and the other two are
    // hidden and end in ".tmp".
    writeRaw(in("cloud-event-D.txt"), "x");
    writeRaw(in(".cloud-event-E.json.tmp"), "x");
    writeRaw(in(".11111111-2222-4333-8444-555555555555.tmp"), "x");
    EXPECT_EQ(s.names("cloud-event-"), (std::vector<std::string>{"cloud-event-A.json", "cloud-event-B.json"}));
    // The prefix has to match from the start of the name, so "cloud-event-B.json" is not taken for
    // an "event-" file. The separate caps of the queue depend on this.
    EXPECT_EQ(s.names("event-"), (std::vector<std::string>{"event-C.json"}));
    EXPECT_EQ(s.names("").size(), 3u);

    s.remove("cloud-event-A.json");
    EXPECT_FALSE(exists(in("cloud-event-A.json")));
    ::mkdir(in("folder.json").c_str(), 0700);
    // A folder cannot be unlinked like a file, so the removal is reported instead of passing as if
    // the entry were absent.
    EXPECT_EQ(outcomeOf([&] { s.remove("folder.json"); }), unavailable);
}

TEST_F(TaskPushStoreTest, QuarantineMovesAnyEntryOutOfEveryListing) {
    auto s = store();
    s.prepare();
    struct Case {
        std::string name;
        std::function<void(const std::string&)> make;
        // The answer expected from holdsForeignEntry. It judges the entry and not its content, so
        // a private file with broken JSON is not foreign.
        bool foreign;
    };
    const Case cases[] = {
        {"private file that does not decode", [](const std::string& p) { writeRaw(p, "{"); }, false},
        {"symlink",
         [this](const std::string& p) {
             writeRaw(in("target"), "\"v\"");
             ::symlink(in("target").c_str(), p.c_str());
         },
         true},
        {"mode 0644", [](const std::string& p) { writeRaw(p, "\"v\"", 0644); }, true},
        {"two links",
         [this](const std::string& p) {
             writeRaw(in("other"), "\"v\"");
             ::link(in("other").c_str(), p.c_str());
         },
         true},
        {"directory", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }, true},
        {"fifo", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }, true},
        {"other owner",
         [](const std::string& p) {
             writeRaw(p, "\"v\"");
             ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
         },
         true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::filesystem::remove_all(root_);
        s.prepare();
        test.make(in("job-A.json"));
        // A healthy neighbour, to show that quarantining one entry leaves the others listed and
        // readable as before.
        s.write(Blob{"next"}, "job-B.json");
        EXPECT_EQ(s.holdsForeignEntry("job-A.json"), test.foreign);
        EXPECT_FALSE(s.holdsForeignEntry("job-B.json"));
        EXPECT_FALSE(s.holdsForeignEntry("job-C.json")) << "an absent entry is nothing foreign";

        s.quarantine("job-A.json");
        EXPECT_FALSE(exists(in("job-A.json")));
        EXPECT_TRUE(exists(in(".job-A.json.quarantined")));
        EXPECT_EQ(s.names("job-"), std::vector<std::string>{"job-B.json"});
        // Only job-B.json counts: the quarantined name is hidden, and helper files such as
        // "target" do not end in ".json".
        EXPECT_EQ(s.names("").size(), 1u);
    }
    // A second damaged file of the same name takes the place of the first; an absent one cannot move.
    writeRaw(in("job-A.json"), "[");
    // The earlier quarantined file, left by the last case of the table, belongs to another user
    // and is replaced all the same.
    s.quarantine("job-A.json");
    EXPECT_EQ(readRaw(in(".job-A.json.quarantined")), "[");
    ::mkdir(in("job-A.json").c_str(), 0700);
    // A rename cannot put a folder over a regular file, so this one goes to a name with a random
    // part.
    s.quarantine("job-A.json");
    EXPECT_EQ(readRaw(in(".job-A.json.quarantined")), "[") << "a folder cannot take a file's place";
    // The quarantined file, the quarantined folder and job-B.json.
    EXPECT_EQ(entries().size(), 3u);
    EXPECT_EQ(s.names("").size(), 1u);
    EXPECT_EQ(outcomeOf([&] { s.quarantine("job-A.json"); }), unavailable);
    EXPECT_EQ(outcomeOf([&] { s.quarantine("../job-A.json"); }), invalid);
}

TEST_F(TaskPushStoreTest, FolderChecksOnThePath) {
    const std::string above = base_ + "/Library/Application Support";
    struct Case {
        std::string name;
        std::function<void()> make;
        Outcome outcome;
    };
    // Folders above the root are only checked, while the root itself is also corrected: mode 0777
    // is refused above and tightened at the root. A sticky folder of the superuser passes, because
    // the sticky bit keeps other users from renaming or deleting entries they do not own. Wrong
    // owners and links are refused at both levels.
    const Case cases[] = {
        {"fresh", [] {}, ok},
        {"world-writable folder above",
         [&] {
             std::filesystem::create_directories(above);
             ::chmod(above.c_str(), 0777);
         },
         invalid},
        {"group-writable folder above",
         [&] {
             std::filesystem::create_directories(above);
             ::chmod(above.c_str(), 0770);
         },
         invalid},
        {"superuser's sticky shared folder above",
         [&] {
             std::filesystem::create_directories(above);
             ::chmod(above.c_str(), 01777);
         },
         ok},
        {"folder above owned by another user",
         [&] {
             std::filesystem::create_directories(above);
             ASSERT_EQ(::chown(above.c_str(), kNobody, kNobody), 0);
         },
         invalid},
        {"root owned by another user",
         [&] {
             std::filesystem::create_directories(root_);
             ASSERT_EQ(::chown(root_.c_str(), kNobody, kNobody), 0);
         },
         invalid},
        {"root is a symlink",
         [&] {
             std::filesystem::create_directories(base_ + "/real");
             std::filesystem::create_directories(base_ + "/Library/Application Support/Tovrelin");
             ::symlink((base_ + "/real").c_str(), root_.c_str());
         },
         invalid},
        {"folder above is a symlink",
         [&] {
             std::filesystem::create_directories(base_ + "/real/Tovrelin/TaskPush");
             std::filesystem::create_directories(base_ + "/Library");
             ::symlink((base_ + "/real").c_str(), above.c_str());
         },
         invalid},
        // The paths below the file cannot even be examined (ENOTDIR) before the file is reached.
        {"folder above is a file",
         [&] {
             std::filesystem::create_directories(base_ + "/Library");
             writeRaw(above, "");
         },
         unavailable},
        {"root is a file",
         [&] {
             std::filesystem::create_directories(base_ + "/Library/Application Support/Tovrelin");
             writeRaw(root_, "");
         },
         invalid},
        {"group-writable root is only tightened",
         [&] {
             std::filesystem::create_directories(root_);
             ::chmod(root_.c_str(), 0777);
         },
         ok},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // A case may have put a link or a plain file somewhere on the path, so the whole tree is
        // rebuilt, together with the folder the links point to.
        std::filesystem::remove_all(base_ + "/Library");
        std::filesystem::remove_all(base_ + "/real");
        test.make();
        EXPECT_EQ(outcomeOf([&] { store().write(Blob{"v"}, "value.json"); }), test.outcome);
        if (test.outcome == ok) {
            EXPECT_EQ(modeOf(root_), 0700u);
        }
    }
    // The root has to be an absolute path without ".." parts; both are refused as invalid.
    EXPECT_EQ(outcomeOf([] { TaskPushStore("relative/root").prepare(); }), invalid);
    EXPECT_EQ(outcomeOf([&] { TaskPushStore(base_ + "/x/../y").prepare(); }), invalid);
}

// A home reached through a symbolic link (as where /home is one) still holds the task store; a
// link from the home down to the store is still refused.
TEST_F(TaskPushStoreTest, HomeThroughALink) {
    std::filesystem::create_directories(base_ + "/var/home/kim");
    std::filesystem::create_directory_symlink(base_ + "/var/home", base_ + "/home");
    // The default root is derived from the home folder when a store is constructed, so HOME has to
    // be set before defaultStore. The trailing slash checks that it does no harm to the path.
    tovrelin::testing::ScopedEnv home("HOME", base_ + "/home/kim/");
    TaskPushStore defaultStore;
    EXPECT_EQ(outcomeOf([&] { defaultStore.write(Blob{"v"}, "value.json"); }), ok);
    EXPECT_EQ(defaultStore.readIfPresent<Blob>("value.json")->text, "v");
    // Looks under the real path, to show that the file landed behind the link.
    EXPECT_TRUE(std::filesystem::is_regular_file(
        base_ + "/var/home/kim/Library/Application Support/Tovrelin/TaskPush/value.json"));

    std::filesystem::remove_all(base_ + "/var/home/kim/Library");
    std::filesystem::create_directories(base_ + "/elsewhere");
    std::filesystem::create_directory_symlink(base_ + "/elsewhere", base_ + "/var/home/kim/Library");
    // A new store, so the path is checked from the beginning. The link now sits below the home, at
    // Library, and is refused although the link leading to the home was accepted.
    EXPECT_EQ(outcomeOf([] { TaskPushStore().write(Blob{"v"}, "value.json"); }), invalid);
}

TEST_F(TaskPushStoreTest, FolderChecksForAnOrdinaryUser) {
    // As an ordinary user, the superuser's folder is not ours, and a sticky folder of our own
    // that others may write into is no shelter.
    const std::string userBase = base_ + "/user";
    std::filesystem::create_directories(userBase);
    // The child needs a folder of its own to create things in; what the superuser makes below it
    // stays the superuser's unless given away.
    ASSERT_EQ(::chown(userBase.c_str(), kNobody, kNobody), 0);
    struct Case {
        std::string name;
        std::function<void()> make;
        Outcome outcome;
    };
    // In the first case nothing is made beforehand, so the child creates both "a" and "root"
    // itself and owns them. In the last one it may not search "a", so the root below cannot be
    // examined, which is unavailable and not invalid.
    const Case cases[] = {
        {"own folders", [] {}, ok},
        {"root owned by the superuser", [&] { std::filesystem::create_directories(userBase + "/a/root"); }, invalid},
        {"own sticky world-writable folder above",
         [&] {
             std::filesystem::create_directories(userBase + "/a");
             ::chmod((userBase + "/a").c_str(), 01777);
             ASSERT_EQ(::chown((userBase + "/a").c_str(), kNobody, kNobody), 0);
         },
         invalid},
        {"folder that cannot be examined",
         [&] {
             std::filesystem::create_directories(userBase + "/a/root");
             ::chmod((userBase + "/a").c_str(), 0700);  // the superuser's, closed to others
         },
         unavailable},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Done by the parent, since the child's user could not remove the superuser's folders.
        std::filesystem::remove_all(userBase + "/a");
        test.make();
        int result = runAsUser(kNobody, [&] {
            // The store is built and used in the child, so its files are created and checked with
            // that user's rights.
            return outcomeOf([&] { TaskPushStore(userBase + "/a/root").write(Blob{"v"}, "value.json"); });
        });
        EXPECT_EQ(result, test.outcome);
    }
}

TEST_F(TaskPushStoreTest, ExclusiveLockFile) {
    auto s = store();
    // The body's return value is handed through the lock.
    EXPECT_EQ(s.withExclusiveLock("identity.lock", [] { return 42; }), 42);
    EXPECT_EQ(modeOf(in("identity.lock")), 0600u);
    EXPECT_EQ(readRaw(in("identity.lock")), "");

    struct BodyError : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    EXPECT_THROW(s.withExclusiveLock("channel.lock", []() -> int { throw BodyError("body"); }), BodyError);
    // The lock file outlives the lock. If it were deleted on release, one process could hold the
    // old file while another locks a new one under the same name.
    EXPECT_TRUE(exists(in("channel.lock")));

    // The lock is released after the body, also after a failing one.
    int fd = ::open(in("channel.lock").c_str(), O_RDWR | O_CLOEXEC);
    // A flock belongs to one opening of the file, so this second descriptor would conflict with a
    // lock still held, even within the same process. LOCK_NB makes that a failure instead of a
    // hang.
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);

    writeRaw(in("open.lock"), "", 0644);
    // A lock file has to be private like any other file of the store, even though it holds no
    // data.
    EXPECT_EQ(outcomeOf([&] { s.withExclusiveLock("open.lock", [] {}); }), invalid);
    ::symlink(in("identity.lock").c_str(), in("link.lock").c_str());
    EXPECT_EQ(outcomeOf([&] { s.withExclusiveLock("link.lock", [] {}); }), unavailable);
}

// Whether some process waits for a flock on the file with this inode.
bool someoneWaitsForLock(ino_t inode) {
    // This listing is specific to Linux. Where it cannot be opened, no line is read and the answer
    // is false.
    std::ifstream locks("/proc/locks");
    std::string line;
    // The colon and the space enclose the whole number, so inode 12 matches neither 512 nor 123.
    const std::string suffix = ":" + std::to_string(inode) + " ";
    while (std::getline(locks, line)) {
        // The kernel marks a waiting request with "->"; a line without it is a lock already held.
        if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
            line.find(suffix) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST_F(TaskPushStoreTest, TwoProcessesSerialiseOnOneLock) {
    auto s = store();
    // Kept outside the store's folder, which the log is no part of.
    const std::string log = base_ + "/order.log";
    // Opens, appends and closes for each note, so the text is on file at once. The child leaves
    // through _exit, which would not flush a stream still open.
    auto note = [&](const char* text) {
        std::ofstream out(log, std::ios::app);
        out << text << "\n";
    };
    pid_t child = -1;
    s.withExclusiveLock("registration.lock", [&] {
        note("first in");
        // The child inherits the open lock file, and a flock lasts while any copy of that opening
        // remains. Closing the parent's descriptor alone would thus not free it; the child gets on
        // only if the release unlocks explicitly. The child's own call opens the file anew, and
        // therefore waits.
        child = ::fork();
        if (child == 0) {
            int code = 0;
            try {
                s.withExclusiveLock("registration.lock", [&] { note("second in"); });
            } catch (...) {
                code = 1;
            }
            ::_exit(code);
        }
        // Supplies the inode to look for in the kernel's list. The polling below gives up after
        // 2000 rounds of 5 ms, about 10 seconds.
        struct stat st;
        ASSERT_EQ(::stat(in("registration.lock").c_str(), &st), 0);
        // Wait until the kernel shows the child blocked on this very lock.
        for (int i = 0; i < 2000 && !someoneWaitsForLock(st.st_ino); ++i) ::usleep(5000);
        // Asked again so that a timeout fails the test instead of letting the order come out right
        // by chance.
        EXPECT_TRUE(someoneWaitsForLock(st.st_ino));
        // Written while the lock is still held, so the child's note cannot come before it.
        note("first out");
        s.withExclusiveLock("other.lock", [] {});  // other names do not wait
    });
    int status = 0;
    // Has to come after the lock is released: waiting for the child inside the body would block
    // both processes for good.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(readRaw(log), "first in\nfirst out\nsecond in\n");
}

// --- the queue ---

class TaskQueueTest : public TaskPushStoreTest {
protected:
    // Every call gets a new random id, so two events never share a file name by design.
    TaskPushEvent event(double createdAt = kNow) const {
        return TaskPushEvent(kSession, TaskPushKind::approval, std::nullopt, createdAt, Uuid::random());
    }
    // Written raw, so that broken JSON and wrong modes can be planted. prepare comes first because
    // writeRaw does not create the folder.
    void setCloudStatus(std::string_view json, mode_t mode = 0600) {
        store().prepare();
        writeRaw(in("cloud-status.json"), json, mode);
    }
    static std::string cloudName(const TaskPushEvent& e) { return "cloud-event-" + e.id.string() + ".json"; }
    static std::string plainName(const TaskPushEvent& e) { return "event-" + e.id.string() + ".json"; }
};

TEST_F(TaskQueueTest, CloudStatusDecidesWhereEventsGo) {
    struct Case {
        std::string name;
        std::optional<std::string> status;
        mode_t mode;
        bool cloud;
    };
    // Notifications count as on only when the status is readable, private and decodes as a whole
    // with enabled true. One value that is not a boolean spoils the map, even beside a valid
    // enabled. A faulty status does not make enqueue fail; it merely leaves out the cloud copy.
    const Case cases[] = {
        {"no status", std::nullopt, 0600, false},
        {"disabled", R"({"enabled":false})", 0600, false},
        {"enabled", R"({"enabled":true})", 0600, true},
        {"enabled among others", R"({"enabled":true,"other":false})", 0600, true},
        {"no enabled key", R"({"other":true})", 0600, false},
        {"not a boolean", R"({"enabled":"true"})", 0600, false},
        {"another value not a boolean", R"({"enabled":true,"other":1})", 0600, false},
        {"not json", "{", 0600, false},
        {"not private", R"({"enabled":true})", 0644, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::filesystem::remove_all(root_);
        if (test.status) setCloudStatus(*test.status, test.mode);
        auto e = event();
        store().enqueue(e, kNow);
        // The plain file is written in every case, whatever the status says.
        EXPECT_EQ(store().read<TaskPushEvent>(plainName(e)), e);
        EXPECT_EQ(exists(in(cloudName(e))), test.cloud);
        if (test.cloud) {
            EXPECT_EQ(store().read<TaskPushEvent>(cloudName(e)), e);
        }
    }
}

TEST_F(TaskQueueTest, RefusedEventWritesNothing) {
    setCloudStatus(R"({"enabled":true})");
    // An event may be neither too old nor too far ahead: 301 before the current time is refused,
    // and so is 31 after it.
    EXPECT_EQ(outcomeOf([&] { store().enqueue(event(kNow - 301), kNow); }), invalid);
    EXPECT_EQ(outcomeOf([&] { store().enqueue(event(kNow + 31), kNow); }), invalid);
    TaskPushEvent foreign = event();
    // Set after construction, so the refusal tested is that of enqueue.
    foreign.sessionID = "main";
    EXPECT_EQ(outcomeOf([&] { store().enqueue(foreign, kNow); }), invalid);
    // Neither file exists, so the event is checked before the first write.
    EXPECT_EQ(entries(), std::vector<std::string>{"cloud-status.json"});
}

TEST_F(TaskQueueTest, PurgeDropsStaleAndBrokenCloudEvents) {
    setCloudStatus(R"({"enabled":true})");
    auto fresh = event(kNow - 10);
    writeRaw(in(cloudName(fresh)), writeJson(fresh.toJson()));
    writeEventFile("cloud-event-stale.json", kNow - 301);
    writeEventFile("cloud-event-future.json", kNow + 60);
    writeRaw(in("cloud-event-broken.json"), "{");
    // The content is a valid event; the mode 0644 alone gets the file dropped.
    writeRaw(in("cloud-event-open.json"), writeJson(event().toJson()), 0644);
    TaskPushEvent foreign = event();
    foreign.sessionID = "main";
    writeRaw(in("cloud-event-foreign.json"), writeJson(foreign.toJson()));
    // Broken as well, but outside the "cloud-event-" prefix, so the purge has to leave it.
    writeRaw(in("unrelated.json"), "{");

    auto e = event();
    // A broken file already under the new event's name is not purged; it is replaced.
    writeRaw(in(cloudName(e)), "{");
    store().enqueue(e, kNow);

    // The two ids are random, so their order in the sorted listing is worked out here. Five
    // entries remain; the five planted stale, future, broken, open and foreign ones are gone.
    EXPECT_EQ(entries(), (std::vector<std::string>{cloudName(e) < cloudName(fresh) ? cloudName(e) : cloudName(fresh),
                                                   cloudName(e) < cloudName(fresh) ? cloudName(fresh) : cloudName(e),
                                                   "cloud-status.json", plainName(e), "unrelated.json"}));
    EXPECT_EQ(store().read<TaskPushEvent>(cloudName(e)), e);
}

TEST_F(TaskQueueTest, CloudEventCap) {
    setCloudStatus(R"({"enabled":true})");
    // Numbers from 1000 to 1510 give 511 files, all fresh enough to escape the purge, so exactly
    // one place is left under the cap of 512.
    for (int i = 0; i < 511; ++i) writeEventFile("cloud-event-" + std::to_string(1000 + i) + ".json", kNow);
    auto accepted = event();
    store().enqueue(accepted, kNow);
    EXPECT_EQ(store().names("cloud-event-").size(), 512u);
    EXPECT_TRUE(exists(in(plainName(accepted))));

    auto refused = event();
    // The cloud copy is tried first, so reaching its cap stops the call before the plain file is
    // written.
    EXPECT_EQ(outcomeOf([&] { store().enqueue(refused, kNow); }), unavailable);
    EXPECT_FALSE(exists(in(cloudName(refused))));
    EXPECT_FALSE(exists(in(plainName(refused))));

    // Once old entries age out, the purge makes room again.
    auto later = event(kNow + 400);
    // Both the event and the current time move on by 400. The 512 earlier events are now too old
    // and are purged, while the new one has age 0.
    store().enqueue(later, kNow + 400);
    EXPECT_EQ(store().names("cloud-event-"), std::vector<std::string>{cloudName(later)});
}

TEST_F(TaskQueueTest, EventCapLeavesTheCloudEvent) {
    setCloudStatus(R"({"enabled":true})");
    // These are 1000 old, well past the age at which cloud events are dropped, and still count
    // towards the cap.
    for (int i = 0; i < 512; ++i) writeEventFile("event-" + std::to_string(1000 + i) + ".json", kNow - 1000);
    auto e = event();
    // The cloud copy is already written when the cap on plain files stops the call, and it is not
    // taken back. A caller that gets this error may therefore still have queued the cloud event.
    EXPECT_EQ(outcomeOf([&] { store().enqueue(e, kNow); }), unavailable);
    EXPECT_TRUE(exists(in(cloudName(e))));
    EXPECT_FALSE(exists(in(plainName(e))));
    // "event-" files are never purged.
    EXPECT_EQ(store().names("event-").size(), 512u);
}

}  // namespace
}  // namespace tovrelin::terminal
