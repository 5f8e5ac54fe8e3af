// What every cloud database implementation must do alike; each runs the same cases.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "platform/cloud/cloud_database.h"
#include "platform/cloud/testing/cloud_database_testing.h"
#include "platform/cloud/testing/fake_cloud_database.h"
#include "platform/cloud/sqlite_cloud_database.h"
#include "base/testing/openssl_cli.h"
#include "platform/cloudkit/testing/cloudkit_test_server.h"

namespace tovrelin::cloud {
namespace {

using testing::DatabaseMaker;
using testing::expectCloudError;
using testing::makeRecord;

// gtest builds a new fixture object for each test and SetUp asks the maker for its database, so
// cases reuse names such as "r" and count on finding none of them stored at the start.
class CloudDatabaseContract : public ::testing::TestWithParam<DatabaseMaker> {
protected:
    void SetUp() override { database = GetParam().make(); }
    std::unique_ptr<CloudDatabase> database;
};

// The whole record is compared, change tag included, so a field lost, added or altered in any way
// on the round trip fails the case.
TEST_P(CloudDatabaseContract, EveryFieldKindComesBackAsSaved) {
    CloudRecord record("TovrelinCloudTask", "kinds");
    // Non-ASCII letters, quotes and slashes are what a text format such as JSON has to encode or
    // escape on the way.
    record.set("text", CloudValue::text("Grüße \"quoted\" /slash/"));
    record.set("empty", CloudValue::text(""));
    // The zero bytes at the start and end would be lost by a store that handled the value as a C
    // string, and 0xff never occurs in valid UTF-8.
    record.set("bytes", CloudValue::bytes(Bytes{0, 1, 2, 0xff, 0}));
    // This is -(2^53 + 1), which a double cannot hold: a store that passed integers through one
    // would give back -9007199254740992.
    record.set("integer", CloudValue::integer(-9'007'199'254'740'993));
    // The sum is 0.30000000000000004, not 0.3, and needs all 17 significant digits if it is
    // written as decimal text.
    record.set("real", CloudValue::real(0.1 + 0.2));
    record.set("date", CloudValue::date(800'000'000.25));
    // CloudKit stores only lists of one kind; the embedded stores also keep mixed and nested ones.
    const CloudValue mixed = CloudValue::list(
        {CloudValue::text("a"), CloudValue::integer(2), CloudValue::list({CloudValue::bytes(Bytes{7})})});
    const bool mixedLists = GetParam().name != "cloudkit";
    record.set("list", mixedLists ? mixed : CloudValue::list({CloudValue::text("a"), CloudValue::text("")}));
    // A negative date lies before the reference, here 1.5 seconds before 2001-01-01 UTC, and zero
    // is the reference itself.
    record.set("numbers", CloudValue::list({CloudValue::date(-1.5), CloudValue::date(0)}));
    // An empty list has no item to show its kind, yet it must come back as a field holding an
    // empty list, not as a missing field.
    record.set("none", CloudValue::list({}));
    const CloudRecord saved = database->save(record);
    ASSERT_TRUE(saved.changeTag.has_value());
    const CloudRecord fetched = database->fetch("kinds");
    EXPECT_EQ(fetched, saved);
    // Checked against the input as well, because a store that altered a value in save and returned
    // the same altered value from fetch would pass the comparison above.
    EXPECT_EQ(fetched.fields, record.fields);
    EXPECT_EQ(fetched.recordType, "TovrelinCloudTask");
    if (!mixedLists) {
        CloudRecord refused("TovrelinCloudTask", "mixed");
        refused.set("list", mixed);
        expectCloudError([&] { database->save(refused); }, CloudErrorCode::invalidArguments);
        // A refused save must leave nothing behind under that name.
        expectCloudError([&] { database->fetch("mixed"); }, CloudErrorCode::unknownItem);
    }
}

// The default save policy: a caller may only overwrite the record it read.
TEST_P(CloudDatabaseContract, DefaultSaveRefusesWhatTheCallerDidNotRead) {
    // Saved without a tag, which the default policy accepts only because nothing is stored under
    // "r" yet. Its tag is kept to show later that a new write gets another one.
    const CloudRecord first = database->save(makeRecord("r", "one"));
    struct Case {
        const char* name;
        // A function rather than a ready record, so that a case which fetches "r" does so when its
        // turn comes and gets the tag current at that moment.
        std::function<CloudRecord()> record;
        bool accepted;
    };
    // The accepted case stands last because it changes "r"; the refused ones before it all run
    // against the record saved as "one".
    const Case cases[] = {
        {"a new record over a stored one", [] { return makeRecord("r", "two"); }, false},
        {"a stale change tag",
         [&] {
             auto r = makeRecord("r", "two");
             // Tags made by newChangeTag have 16 hex digits, so this four-digit one cannot match
             // such a tag by chance.
             r.changeTag = "0000";
             return r;
         },
         false},
        {"a tag for a record never stored",
         [] {
             auto r = makeRecord("other", "x");
             // A tag claims that the caller read a stored record. With nothing stored the claim is
             // false, so the save is refused instead of creating the record.
             r.changeTag = "beef";
             return r;
         },
         false},
        {"the record as read",
         [&] {
             auto r = database->fetch("r");
             r.set("recipientID", CloudValue::text("two"));
             return r;
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CloudRecord record = c.record();
        if (c.accepted) {
            const CloudRecord saved = database->save(record);
            EXPECT_NE(saved.changeTag, first.changeTag);
            EXPECT_EQ(*database->fetch("r").text("recipientID"), "two");
        } else {
            // Taken just before the attempt and compared whole afterwards, so a refused save that
            // still touched a field or renewed the tag is noticed.
            const auto before = database->fetch("r");
            expectCloudError([&] { database->save(record); }, CloudErrorCode::serverRecordChanged);
            EXPECT_EQ(database->fetch("r"), before);
            // Matters for the tag without a stored record, where a wrongly accepted save would
            // have created "other"; in the other refused cases it holds anyway.
            expectCloudError([&] { database->fetch("other"); }, CloudErrorCode::unknownItem);
        }
    }
}

// A save under the default policy stores the record as given: a field the caller dropped is gone.
TEST_P(CloudDatabaseContract, ADefaultSaveReplacesTheWholeRecord) {
    auto record = makeRecord("r", "one");
    record.set("dropped", CloudValue::integer(1));
    database->save(record);
    // The fetch supplies the current change tag, without which the second save would be refused
    // under the default policy.
    auto read = database->fetch("r");
    read.fields.erase("dropped");
    const CloudRecord saved = database->save(read);
    EXPECT_EQ(database->fetch("r"), saved);
    EXPECT_EQ(database->fetch("r").field("dropped"), nullptr);
}

TEST_P(CloudDatabaseContract, FetchManyGivesOneResultPerNameAndOnlyTheKeysAsked) {
    auto record = makeRecord("a", "A");
    record.set("extra", CloudValue::integer(5));
    database->save(record);
    database->save(makeRecord("b", "B"));
    // Four names give three results: the second "a" is folded into the first, and the order is
    // that of first appearance, with the missing name keeping its place.
    auto results = database->fetchMany({"a", "missing", "b", "a"}, std::vector<std::string>{"recipientID", "envelope"});
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].first, "a");
    EXPECT_EQ(results[1].first, "missing");
    EXPECT_EQ(results[2].first, "b");
    const auto& a = std::get<CloudRecord>(results[0].second);
    EXPECT_EQ(a.fields.size(), 2u) << "only the keys asked for";
    EXPECT_EQ(*a.text("recipientID"), "A");
    // A missing name is an error in its own entry and does not make the call throw, so the records
    // around it still arrive.
    EXPECT_EQ(std::get<CloudError>(results[1].second).code(), CloudErrorCode::unknownItem);
    EXPECT_EQ(*std::get<CloudRecord>(results[2].second).text("recipientID"), "B");
    EXPECT_EQ(database->fetchMany({"a"}).front().second.index(), 0u);
    // Without desired keys the record comes back whole: the two fields asked for above plus
    // "extra" make three.
    EXPECT_EQ(std::get<CloudRecord>(database->fetchMany({"a"}).front().second).fields.size(), 3u);
}

TEST_P(CloudDatabaseContract, RemoveTellsAMissingRecordApart) {
    database->save(makeRecord("gone", "x"));
    database->remove("gone");
    expectCloudError([&] { database->fetch("gone"); }, CloudErrorCode::unknownItem);
    // Removing is not idempotent: the second attempt reports unknownItem, so a caller that only
    // wants the record gone has to accept that code.
    expectCloudError([&] { database->remove("gone"); }, CloudErrorCode::unknownItem);
}

TEST_P(CloudDatabaseContract, AllKeysOverwritesAndChangedKeysMerges) {
    auto stored = makeRecord("r", "old");
    stored.set("kept", CloudValue::integer(1));
    database->save(stored);

    auto merged = makeRecord("r", "new");  // no change tag: these policies do not look at it
    // The incoming record has no "kept" field. Under changedKeys that means "leave it alone", so
    // the stored 1 must survive while recipientID turns from "old" to "new".
    auto result = database->modify({merged}, {}, CloudSavePolicy::changedKeys, true);
    ASSERT_TRUE(result.allSucceeded());
    auto afterMerge = database->fetch("r");
    EXPECT_EQ(*afterMerge.text("recipientID"), "new");
    EXPECT_EQ(afterMerge.field("kept")->asInteger(), 1);

    // The same kind of record under allKeys has the opposite effect on "kept": absence from the
    // incoming record now removes it.
    result = database->modify({makeRecord("r", "newest")}, {}, CloudSavePolicy::allKeys, true);
    ASSERT_TRUE(result.allSucceeded());
    auto replaced = database->fetch("r");
    EXPECT_EQ(*replaced.text("recipientID"), "newest");
    EXPECT_EQ(replaced.field("kept"), nullptr);
    // The result entry must be the record as stored, new tag included, so that a caller can go on
    // from it without another fetch.
    EXPECT_EQ(std::get<CloudRecord>(result.saved.front().second), replaced);
}

// Where `atomic` is honoured (the embedded stores), a batch writes all or nothing; CloudKit keeps
// the records in the default zone, where the service ignores it and each write stands alone.
// Either way each record has its own result.
TEST_P(CloudDatabaseContract, AnAtomicModifyWritesAllOrNothingWhereHonoured) {
    const bool honoured = GetParam().name != "cloudkit";
    database->save(makeRecord("conflict", "stored"));
    database->save(makeRecord("doomed", "stored"));
    // "conflict" is already stored and this copy carries no tag, so its save must fail under the
    // default policy, while "fresh" and the delete of "doomed" would succeed by themselves.
    const std::vector<CloudRecord> saves = {makeRecord("fresh", "x"), makeRecord("conflict", "y")};

    auto atomic = database->modify(saves, {"doomed"}, CloudSavePolicy::ifServerRecordUnchanged, true);
    EXPECT_FALSE(atomic.allSucceeded());
    ASSERT_EQ(atomic.saved.size(), 2u);
    ASSERT_EQ(atomic.deleted.size(), 1u);
    EXPECT_EQ(std::get<CloudError>(atomic.saved[1].second).code(), CloudErrorCode::serverRecordChanged);
    if (honoured) {
        // The entries that were fine by themselves carry batchRequestFailed, while "conflict"
        // keeps serverRecordChanged, so a caller can tell the cause from the writes that fell with
        // it.
        EXPECT_EQ(std::get<CloudError>(atomic.saved[0].second).code(), CloudErrorCode::batchRequestFailed);
        EXPECT_EQ(std::get<CloudError>(atomic.deleted[0].second).code(), CloudErrorCode::batchRequestFailed);
        expectCloudError([&] { database->fetch("fresh"); }, CloudErrorCode::unknownItem);
        EXPECT_NO_THROW(database->fetch("doomed"));
    } else {
        EXPECT_TRUE(std::holds_alternative<CloudRecord>(atomic.saved[0].second));
        EXPECT_TRUE(std::holds_alternative<std::monostate>(atomic.deleted[0].second));
        EXPECT_NO_THROW(database->fetch("fresh"));
        expectCloudError([&] { database->fetch("doomed"); }, CloudErrorCode::unknownItem);
        // Puts back the state from before the first modify. Otherwise the second one would find
        // "fresh" stored and refuse it, and would find no "doomed" to delete.
        database->save(makeRecord("doomed", "stored"));
        database->remove("fresh");
    }

    // Without atomic all implementations agree: the conflict fails alone, and the save and the
    // delete beside it take effect.
    auto partial = database->modify(saves, {"doomed"}, CloudSavePolicy::ifServerRecordUnchanged, false);
    EXPECT_TRUE(std::holds_alternative<CloudRecord>(partial.saved[0].second));
    EXPECT_EQ(std::get<CloudError>(partial.saved[1].second).code(), CloudErrorCode::serverRecordChanged);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(partial.deleted[0].second));
    EXPECT_NO_THROW(database->fetch("fresh"));
    expectCloudError([&] { database->fetch("doomed"); }, CloudErrorCode::unknownItem);
    EXPECT_EQ(*database->fetch("conflict").text("recipientID"), "stored");
}

TEST_P(CloudDatabaseContract, RefusesARecordWithoutNameOrTypeOrOfAnotherType) {
    expectCloudError([&] { database->save(CloudRecord("TovrelinCloudTask", "")); }, CloudErrorCode::invalidArguments);
    expectCloudError([&] { database->save(CloudRecord("", "name")); }, CloudErrorCode::invalidArguments);
    database->save(makeRecord("typed", "x"));
    // Fetched, so that its change tag is current and the changed type is the only reason left to
    // refuse the save.
    auto other = database->fetch("typed");
    other.recordType = "Another";
    expectCloudError([&] { database->save(other); }, CloudErrorCode::invalidArguments);
}

TEST_P(CloudDatabaseContract, AccountIsAvailableWithAStableUser) {
    EXPECT_EQ(database->accountStatus(), CloudAccountStatus::available);
    const std::string user = database->userRecordID();
    EXPECT_FALSE(user.empty());
    // Asked twice, since an identifier made up anew on each call would pass the check for a
    // non-empty one.
    EXPECT_EQ(database->userRecordID(), user);
}

// The SQLite store keeps its folder until the database is gone.
class TempSqliteDatabase final : public CloudDatabase {
public:
    TempSqliteDatabase() : store(dir.path().string() + "/Direct/cloud-records.sqlite") {}
    CloudAccountStatus accountStatus() override { return store.accountStatus(); }
    std::string userRecordID() override { return store.userRecordID(); }
    CloudRecord fetch(const std::string& name) override { return store.fetch(name); }
    std::vector<std::pair<std::string, CloudResult<CloudRecord>>> fetchMany(
        const std::vector<std::string>& names, const std::optional<std::vector<std::string>>& keys) override {
        return store.fetchMany(names, keys);
    }
    CloudRecord save(const CloudRecord& record) override { return store.save(record); }
    void remove(const std::string& name) override { store.remove(name); }
    CloudModifyResult modify(const std::vector<CloudRecord>& saves, const std::vector<std::string>& deletes,
                             CloudSavePolicy policy, bool atomic) override {
        return store.modify(saves, deletes, policy, atomic);
    }
    Subscription onAccountChanged(std::function<void()> changed) override {
        return store.onAccountChanged(std::move(changed));
    }

    // Declared before the store because members are built in this order and destroyed in reverse:
    // the folder exists when the store opens its path and outlives the store.
    tovrelin::testing::TempDir dir;
    SqliteCloudDatabase store;
};

// The names become the suffixes of the test names, so gtest needs them unique and made of letters,
// digits or underscores. Cases also compare them with "cloudkit" to choose their expectations, so
// renaming that entry changes what is tested.
INSTANTIATE_TEST_SUITE_P(
    All, CloudDatabaseContract,
    ::testing::Values(DatabaseMaker{"fake", [] { return std::make_unique<FakeCloudDatabase>(); }},
                      DatabaseMaker{"sqlite", [] { return std::make_unique<TempSqliteDatabase>(); }},
                      DatabaseMaker{"cloudkit", [] { return std::make_unique<testing::LocalCloudKitDatabase>(); }}),
    [](const auto& info) { return info.param.name; });

// --- the fake's own fault injection, which the loops' tests rely on ---

TEST(FakeCloudDatabase, ALostAnswerStillWrote) {
    FakeCloudDatabase database;
    // With afterWrite the save takes effect before the error is thrown, as when a connection drops
    // after the server has done its work. The caller cannot tell this from a save that never
    // arrived.
    database.failNext(FakeCloudDatabase::Call::save, {.code = CloudErrorCode::networkFailure, .afterWrite = true});
    expectCloudError([&] { database.save(makeRecord("r", "x")); }, CloudErrorCode::networkFailure);
    EXPECT_TRUE(database.stored("r").has_value());

    // This fault is tied to a record name, not to a call: modify returns normally and the error
    // sits in the entry for "m".
    database.failRecord("m", {.code = CloudErrorCode::networkFailure, .afterWrite = true});
    auto result = database.modify({makeRecord("m", "x")}, {}, CloudSavePolicy::allKeys, true);
    EXPECT_FALSE(result.allSucceeded());
    EXPECT_TRUE(database.stored("m").has_value());
}

TEST(FakeCloudDatabase, FaultsCarryCodeAndHintAndRunOut) {
    FakeCloudDatabase database;
    // The final argument is how many calls fail: two throw, and the third, after the loop, answers
    // normally.
    database.failNext(FakeCloudDatabase::Call::accountStatus,
                      {.code = CloudErrorCode::requestRateLimited, .retryAfterSeconds = 42}, 2);
    for (int i = 0; i < 2; ++i) {
        try {
            database.accountStatus();
            ADD_FAILURE() << "no fault";
        } catch (const CloudError& error) {
            EXPECT_EQ(error.numericCode(), 7);
            EXPECT_EQ(error.retryAfterSeconds(), 42);
        }
    }
    EXPECT_EQ(database.accountStatus(), CloudAccountStatus::available);

    database.failNext(FakeCloudDatabase::Call::fetchMany, {.notCloudError = true});
    // The CloudError handler has to come first, because a handler for the general Error placed
    // before it would also take cloud errors and hide the difference.
    try {
        database.fetchMany({"x"});
        ADD_FAILURE() << "no fault";
    } catch (const CloudError&) {
        ADD_FAILURE() << "a plain error was wanted";
    } catch (const Error&) {
    }
    database.failRecord("x", {.code = CloudErrorCode::permissionFailure});
    // Neither name is stored. The fault set for "x" decides its entry, while "y" gets the ordinary
    // answer for a missing record.
    auto results = database.fetchMany({"x", "y"});
    EXPECT_EQ(std::get<CloudError>(results[0].second).code(), CloudErrorCode::permissionFailure);
    EXPECT_EQ(std::get<CloudError>(results[1].second).code(), CloudErrorCode::unknownItem);
}

TEST(FakeCloudDatabase, AnotherAccountHasItsOwnRecordsAndTellsSubscribers) {
    FakeCloudDatabase database;
    database.save(makeRecord("r", "x"));
    int changes = 0;
    {
        auto subscription = database.onAccountChanged([&] { ++changes; });
        // Subscribers are told before switchAccount returns, so the count can be checked at once
        // without waiting.
        database.switchAccount("_user-b");
        EXPECT_EQ(changes, 1);
        EXPECT_EQ(database.userRecordID(), "_user-b");
        expectCloudError([&] { database.fetch("r"); }, CloudErrorCode::unknownItem);
    }
    // The subscription ended with the block above, so the count stays at 1.
    database.fireAccountChanged();
    EXPECT_EQ(changes, 1) << "a dropped subscription hears nothing";
    database.setAccountStatus(CloudAccountStatus::noAccount);
    expectCloudError([&] { database.userRecordID(); }, CloudErrorCode::notAuthenticated);
}

}  // namespace
}  // namespace tovrelin::cloud
