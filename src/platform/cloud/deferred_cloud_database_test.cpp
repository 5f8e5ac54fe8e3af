#include "platform/cloud/deferred_cloud_database.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "platform/cloud/testing/fake_cloud_database.h"

namespace tovrelin::cloud {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

CloudRecord aRecord(const std::string& name) {
    CloudRecord record;
    record.recordName = name;
    record.recordType = "TovrelinCloudTask";
    return record;
}

void expectCode(const std::function<void()>& call, CloudErrorCode code) {
    try {
        call();
        ADD_FAILURE() << "no error";
    } catch (const CloudError& error) {
        EXPECT_EQ(error.code(), code) << error.what();
    }
}

// Waits, with a generous bound that is no measure of speed, until `done`.
bool eventually(const std::function<bool()>& done) {
    const auto until = Clock::now() + 60s;
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The file held for some attempts, then free; or failing for another reason. While it is not
// open the calls fail as a passing failure, the account is not available and the attempts go on
// with pauses that double up to the limit; once open, calls reach the database and the
// subscribers hear of an account change once. Another failure ends the attempts for good.
TEST(DeferredCloudDatabase, TriesAgainWhileTheFileIsHeldAndThenServes) {
    struct Case {
        const char* name;
        int heldAttempts;                    // failing with serviceUnavailable first
        std::optional<CloudErrorCode> then;  // then failing so; nothing: opened
        DeferredCloudDatabase::State ends;
    };
    const Case cases[] = {
        {"free at once", 0, std::nullopt, DeferredCloudDatabase::State::open},
        {"held through the back-off's limit", 8, std::nullopt, DeferredCloudDatabase::State::open},
        {"not the store's file", 0, CloudErrorCode::internalError, DeferredCloudDatabase::State::failed},
        {"held, then not the store's file", 2, CloudErrorCode::internalError, DeferredCloudDatabase::State::failed},
    };
    const DeferredCloudDatabase::BackOff backOff{50ms, 100ms};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fake = std::make_shared<FakeCloudDatabase>();
        std::mutex mutex;
        std::vector<Clock::time_point> attempts;
        std::promise<void> release;
        auto released = release.get_future().share();
        DeferredCloudDatabase database(
            [&](const std::atomic<bool>&) -> std::shared_ptr<CloudDatabase> {
                released.wait();  // the first attempt waits until the test has looked
                std::lock_guard lock(mutex);
                attempts.push_back(Clock::now());
                if (int(attempts.size()) <= c.heldAttempts)
                    throw CloudError(CloudErrorCode::serviceUnavailable, "database is locked");
                if (c.then) throw CloudError(*c.then, "not a record file");
                return fake;
            },
            backOff);
        std::atomic<int> accountChanges = 0;
        std::atomic<int> stateChanges = 0;
        auto accountSubscription = database.onAccountChanged([&] { ++accountChanges; });
        auto stateSubscription = database.onStateChanged([&] { ++stateChanges; });

        // Returned before the first attempt ended: nothing waits for the file.
        EXPECT_EQ(database.state(), DeferredCloudDatabase::State::waiting);
        EXPECT_EQ(database.accountStatus(), CloudAccountStatus::temporarilyUnavailable);
        expectCode([&] { database.save(aRecord("early")); }, CloudErrorCode::serviceUnavailable);
        expectCode([&] { database.fetch("early"); }, CloudErrorCode::serviceUnavailable);
        release.set_value();

        // Each failed attempt and the end are told, the end last.
        ASSERT_TRUE(eventually([&] { return stateChanges == c.heldAttempts + 1; }));
        EXPECT_EQ(database.state(), c.ends);
        std::lock_guard lock(mutex);
        ASSERT_EQ(int(attempts.size()), c.heldAttempts + 1);
        // Each pause at least the doubled one before it, up to the limit, and never much more
        // than the limit (an unbounded pause would have grown to 3.2 s by the last).
        auto pause = backOff.first;
        for (std::size_t i = 1; i < attempts.size(); ++i) {
            const auto gap = attempts[i] - attempts[i - 1];
            EXPECT_GE(gap, pause) << "pause " << i;
            EXPECT_LT(gap, backOff.limit + 2s) << "pause " << i;
            pause = std::min(pause * 2, backOff.limit);
        }
        if (c.ends == DeferredCloudDatabase::State::open) {
            EXPECT_TRUE(eventually([&] { return accountChanges == 1; })) << "the loops hear that the store is there";
            EXPECT_EQ(database.accountStatus(), CloudAccountStatus::available);
            database.save(aRecord("late"));
            EXPECT_TRUE(fake->stored("late").has_value());
            EXPECT_EQ(database.failure(), "");
            // The open database's own account changes reach the subscribers.
            fake->switchAccount("_user-b");
            EXPECT_EQ(accountChanges, 2);
        } else {
            EXPECT_EQ(accountChanges, 0);
            EXPECT_NE(database.failure().find("not a record file"), std::string::npos) << database.failure();
            expectCode([&] { database.save(aRecord("late")); }, CloudErrorCode::internalError);
        }
        EXPECT_EQ(stateChanges, c.heldAttempts + 1);
    }
}

// A quit while the file is held: an attempt that waits for the file ends with the flag, and the
// owner's end does not wait out the attempts; calls then end as cancelled.
TEST(DeferredCloudDatabase, AnEndStopsAnAttemptThatWaitsForTheFile) {
    for (const bool cancelFirst : {true, false}) {
        SCOPED_TRACE(cancelFirst ? "calls cancelled, then ended" : "ended");
        std::promise<void> waiting;
        std::atomic<bool> sawStop{false};
        auto database = std::make_unique<DeferredCloudDatabase>(
            [&](const std::atomic<bool>& stop) -> std::shared_ptr<CloudDatabase> {
                waiting.set_value();
                while (!stop) std::this_thread::sleep_for(1ms);
                sawStop = true;
                throw CloudError(CloudErrorCode::serviceUnavailable, "database is locked");
            },
            DeferredCloudDatabase::BackOff{10min, 10min});
        waiting.get_future().wait();
        if (cancelFirst) {
            database->cancelCalls();
            expectCode([&] { database->save(aRecord("after")); }, CloudErrorCode::operationCancelled);
        }
        database.reset();
        EXPECT_TRUE(sawStop);
    }
}

}  // namespace
}  // namespace tovrelin::cloud
