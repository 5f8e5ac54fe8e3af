// What only the SQLite store has to show: private files, several connections on one file, and
// whole records after the writing process is killed at any moment.

#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <limits>
#include <random>

#include "base/fs.h"
#include "base/testing/openssl_cli.h"
#include "platform/cloud/sqlite_cloud_database.h"
#include "platform/cloud/testing/cloud_database_testing.h"

namespace tovrelin::cloud {
namespace {

using testing::expectCloudError;
using testing::makeRecord;
using tovrelin::testing::TempDir;

mode_t permissions(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

TEST(SqliteCloudDatabase, FolderAndEveryFileArePrivateFromTheStart) {
    TempDir dir;
    const auto path = dir / "Library/Direct/cloud-records.sqlite";
    ::umask(0);  // the modes must come from creation, not from the caller's mask
    SqliteCloudDatabase database(path.string());
    ::umask(022);
    database.save(makeRecord("r", "x"));
    EXPECT_EQ(permissions(dir / "Library"), 0700u);
    EXPECT_EQ(permissions(dir / "Library/Direct"), 0700u);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        SCOPED_TRACE(suffix);
        EXPECT_EQ(permissions(path.string() + suffix), 0600u);
    }
}

TEST(SqliteCloudDatabase, RefusesAFileOthersCanReadOrALink) {
    TempDir dir;
    tovrelin::testing::writeFile(dir / "open.sqlite", std::string_view());
    ::chmod((dir / "open.sqlite").c_str(), 0644);
    EXPECT_THROW(SqliteCloudDatabase((dir / "open.sqlite").string()), fs::FsError);

    { SqliteCloudDatabase real((dir / "real.sqlite").string()); }
    std::filesystem::create_symlink(dir / "real.sqlite", dir / "link.sqlite");
    EXPECT_THROW(SqliteCloudDatabase((dir / "link.sqlite").string()), fs::FsError);
}

TEST(SqliteCloudDatabase, TwoConnectionsShareRecordsTagsAndTheAccount) {
    TempDir dir;
    const std::string path = (dir / "cloud.sqlite").string();
    SqliteCloudDatabase mac(path);
    SqliteCloudDatabase phone(path);
    EXPECT_EQ(mac.userRecordID(), phone.userRecordID());

    const CloudRecord written = phone.save(makeRecord("request", "from phone"));
    CloudRecord read = mac.fetch("request");
    EXPECT_EQ(read, written);

    // The phone changes the record after the Mac read it: the Mac's save must not overwrite it.
    CloudRecord newer = phone.fetch("request");
    newer.set("recipientID", CloudValue::text("changed"));
    phone.save(newer);
    read.set("recipientID", CloudValue::text("stale"));
    expectCloudError([&] { mac.save(read); }, CloudErrorCode::serverRecordChanged);
    EXPECT_EQ(*phone.fetch("request").text("recipientID"), "changed");

    // Another account in one process reaches the other's subscribers at their next question.
    int changes = 0;
    auto subscription = mac.onAccountChanged([&] { ++changes; });
    const std::string before = mac.userRecordID();
    phone.resetAccount();
    EXPECT_EQ(changes, 0);
    EXPECT_NE(mac.userRecordID(), before);
    EXPECT_EQ(changes, 1);
    expectCloudError([&] { mac.fetch("request"); }, CloudErrorCode::unknownItem);
    mac.userRecordID();
    EXPECT_EQ(changes, 1) << "told once per change";
}

// Fields damaged on disk (by another program, or a bug of an older version) fail only their own
// record, with the database's internal error, and never read past their bytes.
TEST(SqliteCloudDatabase, ADamagedRecordFailsAloneAndSafely) {
    TempDir dir;
    const std::string path = (dir / "cloud.sqlite").string();
    SqliteCloudDatabase database(path);
    CloudRecord nested = makeRecord("good", "x");
    nested.set("list",
               CloudValue::list({CloudValue::list({CloudValue::real(std::numeric_limits<double>::quiet_NaN())})}));
    database.save(nested);
    const Bytes good = [&] {
        sqlite3* raw = nullptr;
        sqlite3_open(path.c_str(), &raw);
        sqlite3_stmt* select = nullptr;
        sqlite3_prepare_v2(raw, "SELECT fields FROM records WHERE name = 'good'", -1, &select, nullptr);
        sqlite3_step(select);
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(select, 0));
        Bytes bytes(data, data + sqlite3_column_bytes(select, 0));
        sqlite3_finalize(select);
        sqlite3_close(raw);
        return bytes;
    }();
    EXPECT_TRUE(std::isnan(*(*database.fetch("good").field("list")->asList())[0].asList()->at(0).asReal()));

    struct Case {
        const char* name;
        Bytes fields;
    };
    Bytes cut(good.begin(), good.end() - 1);
    Bytes longer = good;
    longer.push_back(0);
    Bytes huge = {1, 0xff, 0xff, 0xff, 0x7f};
    Bytes deep = {1, 1, 0, 0, 0, 1, 0, 0, 0, 'k'};
    for (int i = 0; i < 40; ++i) append(deep, Bytes{5, 1, 0, 0, 0});
    const Case cases[] = {
        {"cut short", cut},
        {"trailing bytes", longer},
        {"a count beyond the data", huge},
        {"lists nested without end", deep},
        {"another format", Bytes{2, 0, 0, 0, 0}},
        {"empty", Bytes{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sqlite3* raw = nullptr;
        sqlite3_open(path.c_str(), &raw);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(raw, "INSERT OR REPLACE INTO records VALUES ('damaged', 'TovrelinCloudTask', ?1, 't', 0)",
                           -1, &insert, nullptr);
        static const std::uint8_t nothing = 0;  // an empty blob, not NULL
        sqlite3_bind_blob(insert, 1, c.fields.empty() ? &nothing : c.fields.data(), static_cast<int>(c.fields.size()),
                          SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
        sqlite3_finalize(insert);
        sqlite3_close(raw);

        expectCloudError([&] { database.fetch("damaged"); }, CloudErrorCode::internalError);
        auto results = database.fetchMany({"damaged", "good"});
        EXPECT_EQ(std::get<CloudError>(results[0].second).code(), CloudErrorCode::internalError);
        EXPECT_TRUE(std::holds_alternative<CloudRecord>(results[1].second));
    }
    // Overwriting the damaged record under a policy that does not read it repairs it.
    EXPECT_TRUE(database.modify({makeRecord("damaged", "y")}, {}, CloudSavePolicy::allKeys, true).allSucceeded());
    EXPECT_EQ(*database.fetch("damaged").text("recipientID"), "y");
}

// A write the file refuses is reported as failed, alone or with the whole atomic request, and is
// not there afterwards. (A trigger stands in for whatever makes SQLite refuse a row.)
TEST(SqliteCloudDatabase, AWriteTheFileRefusesIsNeverReportedAsSaved) {
    TempDir dir;
    const std::string path = (dir / "cloud.sqlite").string();
    SqliteCloudDatabase database(path);
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TRIGGER refuse BEFORE INSERT ON records WHEN NEW.name = 'refused' "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);

    expectCloudError([&] { database.save(makeRecord("refused", "x")); }, CloudErrorCode::internalError);
    expectCloudError([&] { database.fetch("refused"); }, CloudErrorCode::unknownItem);

    const std::vector<CloudRecord> both = {makeRecord("accepted", "x"), makeRecord("refused", "x")};
    auto atomic = database.modify(both, {}, CloudSavePolicy::allKeys, true);
    EXPECT_EQ(std::get<CloudError>(atomic.saved[0].second).code(), CloudErrorCode::batchRequestFailed);
    EXPECT_EQ(std::get<CloudError>(atomic.saved[1].second).code(), CloudErrorCode::internalError);
    expectCloudError([&] { database.fetch("accepted"); }, CloudErrorCode::unknownItem);

    auto separate = database.modify(both, {}, CloudSavePolicy::allKeys, false);
    EXPECT_TRUE(std::holds_alternative<CloudRecord>(separate.saved[0].second));
    EXPECT_EQ(std::get<CloudError>(separate.saved[1].second).code(), CloudErrorCode::internalError);
    EXPECT_NO_THROW(database.fetch("accepted"));
    expectCloudError([&] { database.fetch("refused"); }, CloudErrorCode::unknownItem);
}

// Quitting while another process holds the file's write lock: the call that waits for the lock
// ends with the cancellation instead of waiting out the busy time, and so does every later call;
// the lock holder's own transaction is untouched.
TEST(SqliteCloudDatabase, CancelledCallsEndWhileAnotherConnectionHoldsTheWriteLock) {
    TempDir dir;
    const std::string path = (dir / "cloud.sqlite").string();
    SqliteCloudDatabase database(path);
    database.save(makeRecord("kept", "x"));
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(holder, "BEGIN IMMEDIATE; DELETE FROM records WHERE name = 'kept';", nullptr, nullptr, nullptr),
        SQLITE_OK);

    struct Call {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<Call> calls = {
        {"save", [&] { database.save(makeRecord("new", "x")); }},
        {"remove", [&] { database.remove("kept"); }},
        {"modify", [&] { database.modify({makeRecord("batch", "x")}, {}, CloudSavePolicy::allKeys, true); }},
    };
    // The first call is under way (waiting for the lock, or about to) when the calls are
    // cancelled; it ends with the cancellation, never with the lock's busy time-out.
    std::promise<std::optional<CloudErrorCode>> ended;
    std::thread waiting([&] {
        try {
            calls.front().run();
            ended.set_value(std::nullopt);
        } catch (const CloudError& error) {
            ended.set_value(error.code());
        }
    });
    database.cancelCalls();
    auto outcome = ended.get_future();
    const auto code = outcome.get();
    waiting.join();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, CloudErrorCode::operationCancelled);
    for (const auto& call : calls) {
        SCOPED_TRACE(call.name);
        expectCloudError(call.run, CloudErrorCode::operationCancelled);
    }

    // What ends the wait: the busy handler gives up at once once told to stop, and waits on
    // (retries) while not.
    std::atomic<bool> stop{false};
    EXPECT_EQ(SqliteCloudDatabase::waitForLock(&stop, 0), 1);
    stop = true;
    EXPECT_EQ(SqliteCloudDatabase::waitForLock(&stop, 1), 0);

    // The other connection still holds its lock and commits what it did.
    ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(holder);
    SqliteCloudDatabase reopened(path);
    expectCloudError([&] { reopened.fetch("kept"); }, CloudErrorCode::unknownItem);
    expectCloudError([&] { reopened.fetch("new"); }, CloudErrorCode::unknownItem);
}

// --- killed while saving ---

constexpr int kGroup = 6;  // records written together in one atomic request
constexpr std::size_t kEnvelope = 24 * 1024;

CloudRecord generationRecord(const std::string& name, std::uint64_t generation) {
    Bytes envelope(kEnvelope, static_cast<std::uint8_t>(generation % 251));
    return makeRecord(name, std::to_string(generation), std::move(envelope));
}

// The generation a record claims, after checking that the record is whole.
std::uint64_t wholeGeneration(const CloudRecord& record) {
    const std::string* recipient = record.text("recipientID");
    const Bytes* envelope = record.bytes("envelope");
    if (!recipient || !envelope) throw std::runtime_error(record.recordName + " lacks a field");
    const std::uint64_t generation = std::stoull(*recipient);
    if (envelope->size() != kEnvelope) throw std::runtime_error(record.recordName + " has a cut envelope");
    for (std::uint8_t byte : *envelope)
        if (byte != generation % 251) throw std::runtime_error(record.recordName + " mixes two writes");
    return generation;
}

// Runs in the forked child until it is killed: each generation is one atomic request over the
// group, then one default-policy save of "single"; only then is the generation reported.
[[noreturn]] void writeUntilKilled(const std::string& path, int reportFd, std::uint64_t generation) {
    try {
        SqliteCloudDatabase database(path);
        std::vector<std::string> names;
        for (int i = 0; i < kGroup; ++i) names.push_back("group-" + std::to_string(i));
        for (;;) {
            ++generation;
            std::vector<CloudRecord> group;
            for (const auto& name : names) group.push_back(generationRecord(name, generation));
            if (!database.modify(group, {}, CloudSavePolicy::allKeys, true).allSucceeded()) ::_exit(3);
            CloudRecord single = generationRecord("single", generation);
            try {
                single.changeTag = database.fetch("single").changeTag;
            } catch (const CloudError&) {
            }
            database.save(single);
            if (::write(reportFd, &generation, sizeof generation) != sizeof generation) ::_exit(4);
        }
    } catch (...) {
        ::_exit(5);
    }
}

TEST(SqliteCloudDatabase, KilledWhileSavingLeavesWholeRecordsAndEveryReportedSave) {
    TempDir dir;
    const std::string path = (dir / "cloud.sqlite").string();
    std::mt19937 random(std::random_device{}());
    std::uint64_t reported = 0;
    std::uint64_t stored = 0;
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            writeUntilKilled(path, fds[1], stored);
        }
        ::close(fds[1]);
        // Let it finish a few saves, then kill it somewhere inside the next ones.
        const int saves = std::uniform_int_distribution<int>(0, 3)(random);
        for (int i = 0; i < saves; ++i) {
            std::uint64_t generation = 0;
            ASSERT_EQ(::read(fds[0], &generation, sizeof generation), ssize_t(sizeof generation));
            reported = generation;
        }
        ::usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(random));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        std::uint64_t generation = 0;
        while (::read(fds[0], &generation, sizeof generation) == ssize_t(sizeof generation)) reported = generation;
        ::close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own with " << WEXITSTATUS(status);

        // Killed before it made the file at all.
        if (!std::filesystem::exists(path)) continue;
        // The file opens, is sound, and holds whole records of whole requests.
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_stmt* check = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
        sqlite3_finalize(check);
        sqlite3_close(raw);

        SqliteCloudDatabase database(path);
        std::vector<std::string> names = {"single"};
        for (int i = 0; i < kGroup; ++i) names.push_back("group-" + std::to_string(i));
        auto results = database.fetchMany(names);
        if (reported == 0 && std::holds_alternative<CloudError>(results[0].second)) continue;
        std::uint64_t single = 0;
        std::optional<std::uint64_t> group;
        for (const auto& [name, result] : results) {
            ASSERT_TRUE(std::holds_alternative<CloudRecord>(result)) << name << " is missing";
            const std::uint64_t g = wholeGeneration(std::get<CloudRecord>(result));
            if (name == "single") {
                single = g;
            } else {
                if (group) {
                    EXPECT_EQ(g, *group) << name << " belongs to another request";
                }
                group = g;
            }
        }
        EXPECT_GE(single, reported) << "a save reported done is gone";
        EXPECT_TRUE(*group == single || *group == single + 1);
        // The next writer goes on from the last whole generation, so that a kill between the
        // group and "single" in two rounds running does not leave them two generations apart.
        stored = single;
    }
    EXPECT_GT(reported, 0u) << "the writer never got a save through";
}

}  // namespace
}  // namespace tovrelin::cloud
