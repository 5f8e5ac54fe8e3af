/*
 * Drives a publisher through whole passes against a fake database, a test host and a clock that
 * the tests move by hand, with the test itself pumping the main loop. Most tests call pass(),
 * which asks for one pass directly, while those about account changes, stopping and held calls use
 * start() and the publisher's own loop. Outcomes are read from the records left in the database,
 * the count of calls made, the status and warning texts, the log and the publisher's two delay
 * times. Faults, hooks before a call and held calls place a failure or a change at a chosen step
 * of a pass. Several expected numbers follow from that step order: both records are signed first,
 * then each is fetched, saved and surrounded by user checks.
 */
#include "cloud_sync/mac_cloud_endpoint_updates.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/log.h"
#include "base/testing/openssl_cli.h"
#include "cloud_sync/testing/held_cloud_call.h"
#include "cloud_sync/testing/mac_cloud_test_host.h"
#include "language/text_lookup.h"
#include "pairing/transport/pairing_ssh.h"
#include "platform/cloud/testing/fake_cloud_database.h"

namespace tovrelin::cloud_sync {
namespace {

using cloud::CloudAccountStatus;
using cloud::CloudErrorCode;
using cloud::FakeCloudDatabase;
using signed_records::DirectEndpointUpdate;
using language::AppLanguage;
using Call = FakeCloudDatabase::Call;

// Holds one set of fakes for a publisher that a test may replace with make(). Member order
// matters: the publisher comes last, so it is built after the fields its constructor reads and
// destroyed before the loop, host, database and clock it refers to.
class MacCloudEndpointUpdatesTest : public ::testing::Test {
protected:
    // Runs after the publisher member is built, which is fine because the publisher reads the host
    // when a pass begins and not while it is constructed.
    MacCloudEndpointUpdatesTest() {
        host.mapping = {.mapped = true, .externalAddress = "81.2.69.161", .externalPort = 47000};
        host.lan = "192.168.1.20";
    }

    // The switch and the language are handed over as functions that read the fixture's fields when
    // called, so a test can change either one on a living publisher.
    std::unique_ptr<MacCloudEndpointUpdates> make() {
        MacCloudEnvironment environment;
        environment.clock = &clock;
        environment.cloudEnabled = [this] { return cloudEnabled; };
        environment.language = [this] { return language; };
        return std::make_unique<MacCloudEndpointUpdates>(loop, host, database, environment);
    }

    // One pass to its end, as the loop runs it.
    void pass() {
        // The request is posted so that publishIfNeeded runs on the loop, as it asserts. It also
        // calls back when nothing is due, so pass() returning does not mean anything was
        // published; tests have to look at the calls or the records.
        bool done = false;
        loop.post([&] { publisher->publishIfNeeded([&] { done = true; }); });
        ASSERT_TRUE(loop.runUntil([&] { return done; }));
    }

    // Reads the outside or LAN record of the current account and parses the signed update out of
    // its envelope. A missing record gives nullopt, and a present one must also carry the record
    // type and the recipient ID of its kind.
    std::optional<DirectEndpointUpdate> stored(bool lanRecord) {
        const Uuid macID = host.store.state().macID;
        auto record = database.stored(lanRecord ? DirectEndpointUpdate::lanRecordName(macID)
                                                : DirectEndpointUpdate::recordName(macID));
        if (!record) return std::nullopt;
        EXPECT_EQ(record->recordType, "TovrelinCloudTask");
        EXPECT_EQ(*record->text("recipientID"), lanRecord ? "Tovrelin.Endpoint.v2" : "Tovrelin.Endpoint.v1");
        return DirectEndpointUpdate::fromJson(parseJson(*record->bytes("envelope")));
    }

    std::string shown(std::string_view text) const { return language::L(text, language); }

    // Declared before the host, whose directory lies inside it, so the directory outlives the
    // host.
    tovrelin::testing::TempDir dir;
    ManualClock clock;
    FakeCloudDatabase database;
    MainLoop loop;
    testing::TestMacCloudHost host{(dir / "Direct").string()};
    bool cloudEnabled = true;
    AppLanguage language = AppLanguage::english;
    LogCapture logs;
    std::unique_ptr<MacCloudEndpointUpdates> publisher = make();
};

TEST_F(MacCloudEndpointUpdatesTest, BothRecordsVerifyUnderTheHostKeyWithConsecutiveRevisions) {
    pass();
    const auto outside = stored(false);
    const auto lan = stored(true);
    ASSERT_TRUE(outside && lan);
    // signNext has the host sign the outside record first and the LAN one second, and each
    // signature takes one revision.
    EXPECT_EQ(lan->revision, outside->revision + 1);
    EXPECT_EQ(outside->host, "81.2.69.161");
    EXPECT_EQ(outside->port, 47000);
    EXPECT_FALSE(outside->lanHost.has_value());
    EXPECT_EQ(lan->host, "81.2.69.161");
    EXPECT_EQ(lan->lanHost, "192.168.1.20");
    EXPECT_EQ(lan->lanPort, host.store.state().localPort);

    const std::string& hostKey = host.store.state().hostPublicKey;
    const Bytes raw = *pairing::transport::PairingSSH::rawDeviceKey(hostKey);
    // Both updates are checked twice: by the program's own validate() and by the OpenSSL command
    // line over the claim bytes, so a mistake shared by the signing and the validating code would
    // still show.
    for (const auto* update : {&*outside, &*lan}) {
        EXPECT_NO_THROW(update->validate(host.store.state().macID, hostKey, clock.wallSinceReference(), true));
        EXPECT_TRUE(tovrelin::testing::opensslVerifiesEd25519(raw, update->signature, update->claim()));
    }

    EXPECT_EQ(*publisher->status, shown(MacCloudEndpointUpdates::kPublishedText));
    EXPECT_FALSE(publisher->warning->has_value());
    EXPECT_TRUE(
        logs.contains("endpoint published available=true revision=" + std::to_string(lan->revision) + " lan=true"));
    // One account question, five user questions, two fetches, two saves.
    EXPECT_EQ(database.count(Call::accountStatus), 1u);
    // One question opens the pass, then confirmUser asks before and after the save of each record:
    // 1 + 2 × 2 = 5.
    EXPECT_EQ(database.count(Call::userRecordID), 5u);
    EXPECT_EQ(database.count(Call::fetch), 2u);
    EXPECT_EQ(database.count(Call::save), 2u);
}

// A host that is not sharing, or has no usable mapping, still gets both records published, marked
// as not available. The last two rows make the pass fail instead, with an error that does not come
// from the database.
TEST_F(MacCloudEndpointUpdatesTest, WhatEachHostStateIsPublishedAs) {
    struct Case {
        const char* name;
        bool sharing;
        MacCloudMapping mapping;
        bool published;
        bool available;
        bool lanHost;
    };
    const Case cases[] = {
        {"not sharing",
         false,
         {.mapped = true, .externalAddress = "81.2.69.161", .externalPort = 47000},
         true,
         false,
         false},
        {"mapping not mapped",
         true,
         {.mapped = false, .externalAddress = "81.2.69.161", .externalPort = 47000},
         true,
         false,
         true},
        {"mapped without address or port", true, {.mapped = true}, true, false, true},
        {"mapped with a port only", true, {.mapped = true, .externalPort = 47000}, false, false, false},
        {"mapped to a private address",
         true,
         {.mapped = true, .externalAddress = "10.0.0.2", .externalPort = 47000},
         false,
         false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        database.switchAccount("_" + std::string(c.name));  // an empty record set for each case
        publisher = make();
        host.sharingOn = c.sharing;
        host.mapping = c.mapping;
        logs.clear();
        pass();
        const auto outside = stored(false);
        const auto lan = stored(true);
        EXPECT_EQ(outside.has_value(), c.published);
        EXPECT_EQ(lan.has_value(), c.published);
        if (c.published) {
            EXPECT_EQ(outside->available(), c.available);
            EXPECT_EQ(lan->available(), c.available);
            EXPECT_EQ(lan->lanHost.has_value(), c.lanHost);
            EXPECT_TRUE(logs.contains(std::string("available=") + (c.available ? "true" : "false")));
            // None of the published rows has a complete mapping while sharing, so the outside part
            // is ":off" in all of them. The LAN part is empty when sharing is off, even though the
            // test host has an address.
            EXPECT_EQ(publisher->published(),
                      host.store.state().macID.string() + ":off|" + (c.sharing ? "192.168.1.20" : ""));
        } else {
            EXPECT_EQ(*publisher->status, shown(MacCloudEndpointUpdates::kFailedText));
            EXPECT_TRUE(logs.contains("endpoint publish failed code=-1"));
            // No retry hint comes with this error, so the default of 30 s applies. The clock
            // stands still during the pass, which allows an exact comparison.
            EXPECT_EQ(publisher->retryAfter(), clock.continuous() + 30);
        }
    }
}

TEST_F(MacCloudEndpointUpdatesTest, NothingHappensWithoutARegistry) {
    // With no endpoint text to publish, publishIfNeeded ends before its first database call and
    // leaves the status as the constructor set it.
    host.registryOpen = false;
    pass();
    EXPECT_TRUE(database.calls().empty());
    EXPECT_EQ(*publisher->status, shown(MacCloudEndpointUpdates::kWaitingText));
}

TEST_F(MacCloudEndpointUpdatesTest, PublishesAgainOnAChangeAtOnceAndUnchangedAfter120Seconds) {
    pass();
    const auto first = stored(true)->revision;
    database.clearCalls();
    clock.advance(2);
    pass();
    EXPECT_TRUE(database.calls().empty()) << "an unchanged endpoint within 120 s costs no request";

    // A changed text is due at once, although the refresh time is still 118 s away. The pass signs
    // both records again, so the LAN revision rises by two.
    host.lan = "192.168.1.21";
    pass();
    EXPECT_EQ(stored(true)->lanHost, "192.168.1.21");
    EXPECT_EQ(stored(true)->revision, first + 2);
    database.clearCalls();

    // The publish just made restarted the interval, so the 120 s count from here and not from the
    // first pass.
    clock.advance(119.9);
    pass();
    EXPECT_TRUE(database.calls().empty());
    // The refresh is held back while the time is below the limit, so reaching the limit is enough.
    // The total of four revisions also shows that the skipped passes signed nothing.
    clock.advance(0.1);
    pass();
    EXPECT_EQ(stored(true)->revision, first + 4);
}

// Every row of the back-off: which call fails how, and how long the publisher then waits.
TEST_F(MacCloudEndpointUpdatesTest, BackOffAfterEachKindOfFailure) {
    // `arrange` sets up the one failure of a row; `delay` and `code` are the wait and the logged
    // number expected from it. Errors that are not a CloudError log -1.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        double delay;
        long code;
    };
    using Fault = FakeCloudDatabase::Fault;
    // The expected wait is the larger of 5 s and the hint, with 30 s standing in where there is no
    // hint. A hint of 300 gives 300, a hint of 2 gives 5, and no hint gives 30.
    const Case cases[] = {
        {"account not available", [&] { database.setAccountStatus(CloudAccountStatus::noAccount); }, 30, -1},
        {"account status error without hint",
         [&] { database.failNext(Call::accountStatus, Fault{.code = CloudErrorCode::networkFailure}); }, 30, 4},
        {"user error with a hint of 2 s waits 5 s",
         [&] {
             database.failNext(Call::userRecordID,
                               Fault{.code = CloudErrorCode::serviceUnavailable, .retryAfterSeconds = 2});
         },
         5, 6},
        {"fetch error with a hint of 300 s",
         [&] {
             database.failNext(Call::fetch,
                               Fault{.code = CloudErrorCode::requestRateLimited, .retryAfterSeconds = 300});
         },
         300, 7},
        {"save error with a hint of 60 s",
         [&] { database.failNext(Call::save, Fault{.code = CloudErrorCode::quotaExceeded, .retryAfterSeconds = 60}); },
         60, 25},
        {"a lost save answer counts as a failure",
         [&] { database.failNext(Call::save, Fault{.code = CloudErrorCode::networkFailure, .afterWrite = true}); }, 30,
         4},
        {"a negative hint waits 5 s",
         [&] {
             // A negative hint is finite and therefore accepted as the delay, then raised by the
             // lower limit: max(-3, 5) = 5.
             database.failNext(Call::save, Fault{.code = CloudErrorCode::serviceUnavailable, .retryAfterSeconds = -3});
         },
         5, 6},
        {"an error that is not the database's", [&] { database.failNext(Call::fetch, Fault{.notCloudError = true}); },
         30, -1},
        {"the host cannot sign", [&] { host.mapping = {.mapped = true, .externalAddress = "81.2.69.161"}; }, 30, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        database.clearFaults();
        database.setAccountStatus(CloudAccountStatus::available);
        host.mapping = {.mapped = true, .externalAddress = "81.2.69.161", .externalPort = 47000};
        // The previous row ended with a successful publish at this same clock time. Its publisher
        // would find the text unchanged and skip the pass that is meant to fail.
        publisher = make();
        logs.clear();
        c.arrange();
        pass();
        const double failedAt = clock.continuous();
        EXPECT_EQ(publisher->retryAfter(), failedAt + c.delay);
        EXPECT_EQ(*publisher->status, shown(MacCloudEndpointUpdates::kFailedText));
        EXPECT_EQ(*publisher->warning, shown(MacCloudEndpointUpdates::kFailedText));
        EXPECT_TRUE(logs.contains("endpoint publish failed code=" + std::to_string(c.code)));

        // Nothing is tried before the delay is over; at its end the pass runs again.
        database.clearFaults();
        // The cause of the failure is removed first, so that the delay alone can be what keeps the
        // next pass from calling the database.
        database.setAccountStatus(CloudAccountStatus::available);
        host.mapping = {.mapped = true, .externalAddress = "81.2.69.161", .externalPort = 47000};
        database.clearCalls();
        clock.advance(c.delay - 0.01);
        pass();
        EXPECT_TRUE(database.calls().empty());
        clock.advance(0.01);
        pass();
        EXPECT_EQ(*publisher->status, shown(MacCloudEndpointUpdates::kPublishedText));
        EXPECT_FALSE(publisher->warning->has_value());
    }
}

// Delays run on the continuous clock: setting the wall clock back neither stretches a retry
// delay nor the refresh interval.
TEST_F(MacCloudEndpointUpdatesTest, TheWallClockSetBackDelaysNoPublish) {
    database.failNext(Call::save, {.code = CloudErrorCode::networkFailure});
    pass();
    ASSERT_EQ(*publisher->status, shown(MacCloudEndpointUpdates::kFailedText));
    // Measured on the wall clock, the retry would now be 3630 s away instead of 30 s.
    clock.setWall(clock.wallSince1970() - 3600);
    // The new port tells a record signed by the second pass from one signed by the first.
    host.mapping.externalPort = 47001;
    clock.advance(30);
    pass();
    ASSERT_TRUE(stored(false).has_value());
    EXPECT_EQ(stored(false)->port, 47001) << "published once the 30 s delay has passed";

    const auto revision = stored(true)->revision;
    clock.setWall(clock.wallSince1970() - 3600);
    clock.advance(120);
    pass();
    EXPECT_EQ(stored(true)->revision, revision + 2) << "refreshed 120 s later";
}

TEST_F(MacCloudEndpointUpdatesTest, AStoredRecordKeepsItsOtherFields) {
    // The first publish creates both records, which were missing.
    pass();
    EXPECT_TRUE(stored(false) && stored(true));
    // A stored record keeps the fields it had besides the two the publisher writes.
    auto record = *database.stored(DirectEndpointUpdate::recordName(host.store.state().macID));
    record.set("note", cloud::CloudValue::text("kept"));
    database.put(record);
    // Makes the next pass due without waiting for the refresh. Only the LAN address differs, but a
    // pass rewrites both records, so the outside record with the extra field is fetched, updated
    // and saved too.
    host.lan = "192.168.1.30";
    pass();
    EXPECT_EQ(*database.stored(record.recordName)->text("note"), "kept");
}

TEST_F(MacCloudEndpointUpdatesTest, AnAccountChangeInsideAPassEndsItSilently) {
    publisher->start();
    ASSERT_EQ(database.subscriberCount(), 1u);
    int users = 0;
    // The user changes right after the first record was saved.
    database.beforeEachCall([&](Call call) {
        // The third user question is the one after the first save; the first opens the pass and
        // the second comes before that save. The hook runs on the publisher's queue, so the
        // account handler posts its reset to the loop.
        if (call == Call::userRecordID && ++users == 3) database.switchAccount("_user-b");
    });
    // The loop's first pass runs at once.
    ASSERT_TRUE(loop.runUntil([&] { return database.count(Call::userRecordID) >= 3 && !publisher->passing(); }));
    database.beforeEachCall(nullptr);
    EXPECT_EQ(*publisher->status, shown(MacCloudEndpointUpdates::kWaitingText)) << "nothing is reported";
    EXPECT_FALSE(publisher->published().has_value());
    // The outside record had already gone to the old account; the LAN record was signed but not
    // saved.
    EXPECT_EQ(database.count(Call::save), 1u);

    // The next pass publishes to the new account at once.
    pass();
    EXPECT_TRUE(stored(false) && stored(true));
    EXPECT_EQ(*publisher->status, shown(MacCloudEndpointUpdates::kPublishedText));
    publisher->stop();
    EXPECT_EQ(database.subscriberCount(), 0u);
}

TEST_F(MacCloudEndpointUpdatesTest, AnAccountChangeEndsARetryDelayAndForcesAPublish) {
    publisher->start();
    ASSERT_TRUE(loop.runUntil([&] { return publisher->published().has_value(); }));
    ASSERT_TRUE(stored(true).has_value());
    // Changes the text so that the next pass is due within the refresh interval and can run into
    // the arranged save failure.
    host.lan = "192.168.1.40";
    database.failNext(Call::save, {.code = CloudErrorCode::networkFailure});
    pass();
    ASSERT_GT(publisher->retryAfter(), clock.continuous());
    host.lan = "192.168.1.20";  // back to what was last published

    std::thread([&] { database.switchAccount("_user-b"); }).join();  // heard on another thread
    // On a foreign thread the account handler merely posts to the loop, so the published text and
    // the retry delay are reset when the loop is polled.
    loop.poll();
    EXPECT_FALSE(publisher->published().has_value());
    // Needs both resets: the old delay would still hold the pass back, and the text equals the one
    // last published to the previous account.
    pass();
    EXPECT_TRUE(stored(true).has_value()) << "published to the new account although the text is unchanged";
    publisher->stop();
}

TEST_F(MacCloudEndpointUpdatesTest, AnEndpointChangeBetweenTheRecordsLeavesTheSecondForTheNextPass) {
    int users = 0;
    database.beforeEachCall([&](Call call) {
        // The change lands during the user check after the first save, where only the user and the
        // generation are compared. The pass therefore goes on to fetch the second record, and
        // ensureCurrent ends it there, before the second save.
        if (call == Call::userRecordID && ++users == 3) host.lan = "192.168.1.50";
    });
    pass();
    database.beforeEachCall(nullptr);
    ASSERT_TRUE(stored(false).has_value());
    EXPECT_FALSE(stored(true).has_value());
    EXPECT_FALSE(publisher->published().has_value());
    const auto firstRevision = stored(false)->revision;

    pass();
    // The abandoned pass had signed both records before saving any, using revisions r and r + 1.
    // The next pass therefore gets r + 2 and r + 3, although r + 1 was not stored.
    EXPECT_EQ(stored(false)->revision, firstRevision + 2);
    EXPECT_EQ(stored(true)->revision, firstRevision + 3);
    EXPECT_EQ(stored(true)->lanHost, "192.168.1.50");
}

// The database may be a web service: while any of its calls is on its way, the main loop goes on
// serving other work, and the pass carries on when the answer comes.
TEST_F(MacCloudEndpointUpdatesTest, TheLoopServesOtherWorkWhileAPassWaitsForTheDatabase) {
    for (Call call : {Call::accountStatus, Call::userRecordID, Call::fetch, Call::save}) {
        SCOPED_TRACE(static_cast<int>(call));
        // A new account starts without records, so the two found at the end come from this round's
        // pass.
        database.switchAccount("_held " + std::to_string(static_cast<int>(call)));
        publisher = make();
        // Set up before start(), because the first pass begins at once and could otherwise get
        // past the call to be held.
        testing::HeldCloudCall held(database, call);
        publisher->start();
        ASSERT_TRUE(held.awaitOn(loop));
        EXPECT_TRUE(held.loopServesMeanwhile(loop)) << "the loop waited for the database call";
        held.release();
        EXPECT_TRUE(
            loop.runUntil([&] { return *publisher->status == shown(MacCloudEndpointUpdates::kPublishedText); }));
        EXPECT_TRUE(stored(false) && stored(true));
        publisher->stop();
    }
}

// stop() does not wait for a database call on its way; whatever that call answers, success or
// failure, the pass ends there without a trace.
TEST_F(MacCloudEndpointUpdatesTest, StopLeavesACallOnItsWayWithoutEffect) {
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the call fails" : "the call succeeds");
        database.switchAccount(fails ? "_stopped failing" : "_stopped");
        // The counts below are for one round, and the round before has already made a fetch.
        database.clearCalls();
        publisher = make();
        if (fails) database.failNext(Call::fetch, {.code = CloudErrorCode::networkFailure});
        testing::HeldCloudCall held(database, Call::fetch);
        publisher->start();
        ASSERT_TRUE(held.awaitOn(loop));
        publisher->stop();
        EXPECT_TRUE(held.holding()) << "stop waited for the database call";
        held.release();
        // stop() leaves the pass marked as running until the held call answers. A successful
        // answer is then abandoned by ensureCurrent; a failed one reaches failed(), which returns
        // early because the generation has changed. Both ways finish() clears the mark.
        ASSERT_TRUE(loop.runUntil([&] { return !publisher->passing(); }));
        EXPECT_EQ(database.count(Call::save), 0u);
        EXPECT_EQ(database.count(Call::fetch), 1u);
        EXPECT_EQ(*publisher->status, shown(MacCloudEndpointUpdates::kWaitingText));
        EXPECT_FALSE(publisher->published().has_value());
        // The retry time is still minus infinity; a failure that counted would have put it 30 s
        // ahead.
        EXPECT_LT(publisher->retryAfter(), clock.continuous());
    }
}

// A publisher that is gone when its call's answer reaches the loop is not touched by it.
TEST_F(MacCloudEndpointUpdatesTest, AnAnswerThatArrivesAfterThePublisherIsGoneIsDropped) {
    testing::HeldCloudCall held(database, Call::save);
    publisher->start();
    ASSERT_TRUE(held.awaitOn(loop));
    // Must come before the reset: the publisher's end joins its queue, so with the call still held
    // the destructor would not return.
    held.release();
    publisher.reset();  // waits for the call on its way, whose answer is then posted to the loop
    loop.poll();
    EXPECT_EQ(database.count(Call::save), 1u);
    EXPECT_EQ(database.count(Call::fetch), 1u) << "nothing after the answer";
}

TEST_F(MacCloudEndpointUpdatesTest, TheSwitchDecidesWhetherAnythingStarts) {
    for (AppLanguage shownIn : {AppLanguage::english, AppLanguage::korean}) {
        language = shownIn;
        cloudEnabled = false;
        publisher = make();
        EXPECT_EQ(*publisher->status, shown(MacCloudEndpointUpdates::kWaitingText));
        publisher->start();
        EXPECT_FALSE(publisher->running());
        EXPECT_EQ(*publisher->status, shown(MacCloudEndpointUpdates::kUnavailableText));
        EXPECT_EQ(*publisher->warning, shown(MacCloudEndpointUpdates::kUnavailableText));
        EXPECT_EQ(database.subscriberCount(), 0u);

        // The switch is asked again on each start() that finds no running task, so the same
        // publisher can start once it is turned on.
        cloudEnabled = true;
        publisher->start();
        // The second start() returns early because the task exists, which is why there is still
        // one subscriber.
        publisher->start();
        EXPECT_TRUE(publisher->running());
        EXPECT_EQ(database.subscriberCount(), 1u);
        publisher->stop();
    }
    // Korean texts are shown as written; English ones come from the table.
    EXPECT_EQ(language::L(MacCloudEndpointUpdates::kWaitingText, AppLanguage::korean), "외부 주소 자동 갱신 대기 중");
    // Guards against a text added or reworded without its entry in the English table.
    for (auto text : {MacCloudEndpointUpdates::kWaitingText, MacCloudEndpointUpdates::kUnavailableText,
                      MacCloudEndpointUpdates::kPublishedText, MacCloudEndpointUpdates::kFailedText})
        EXPECT_NE(language::L(text, AppLanguage::english), text) << text << " has no English form";
}

}  // namespace
}  // namespace tovrelin::cloud_sync
