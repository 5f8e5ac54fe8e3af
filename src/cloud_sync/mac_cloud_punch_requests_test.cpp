/*
 * Drives the answerer against a fake database, a test host and a manual clock. Most tests leave a
 * signed request with put(), run one pass with poll() and then look at three things: what the host
 * was handed, what offerFor() finds stored, and what was logged. Faults are queued in the database
 * before the pass, and time moves only when a test advances the clock. The later tests hold a
 * database call or defer the host's answer to catch a pass halfway. Replacing `answerer` gives a
 * fresh one, with no remembered requests and no pause.
 */
#include "cloud_sync/mac_cloud_punch_requests.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "base/testing/openssl_cli.h"
#include "cloud_sync/testing/held_cloud_call.h"
#include "cloud_sync/testing/mac_cloud_test_host.h"
#include "pairing/transport/pairing_ssh.h"
#include "platform/cloud/testing/fake_cloud_database.h"

namespace tovrelin::cloud_sync {
namespace {

using cloud::CloudErrorCode;
using cloud::CloudRecord;
using cloud::CloudValue;
using cloud::FakeCloudDatabase;
using signed_records::DirectPunchOffer;
using signed_records::DirectPunchRequest;
using Call = FakeCloudDatabase::Call;

// A device with its own key pair: the private half signs its requests, and the public half is what
// the host is given to check them.
struct TestDevice {
    Uuid id = Uuid::random();
    crypto::Ed25519PrivateKey key = crypto::Ed25519PrivateKey::generate();
    std::string publicKey() const { return pairing::transport::PairingSSH::publicKey(key.publicKey().raw()); }
};

class MacCloudPunchRequestsTest : public ::testing::Test {
protected:
    MacCloudPunchRequestsTest() {
        // Phone before tablet, which is also the order in which the host lists them.
        for (const auto* device : {&phone, &tablet}) host.devices.push_back({device->id, device->publicKey()});
    }

    std::unique_ptr<MacCloudPunchRequests> make() {
        MacCloudEnvironment environment;
        environment.clock = &clock;
        // Reads the fixture's flag when called, so a test can change the switch after the answerer
        // was built.
        environment.cloudEnabled = [this] { return cloudEnabled; };
        environment.language = [] { return language::AppLanguage::english; };
        return std::make_unique<MacCloudPunchRequests>(loop, host, database, environment);
    }

    Uuid macID() const { return host.store.state().macID; }

    // Stamped with the manual clock, so a request ages only as a test advances it. A fresh id by
    // default makes each call a new request to the answerer.
    DirectPunchRequest request(const TestDevice& device, Uuid requestID = Uuid::random()) const {
        return DirectPunchRequest::make(macID(), device.id, "81.2.69.170", 50123, device.key,
                                        clock.wallSinceReference(), requestID);
    }

    // Leaves a request where the device writes it, under the name of `filedAs` (the device itself
    // unless a test files it elsewhere).
    void put(const DirectPunchRequest& request, std::optional<Uuid> filedAs = std::nullopt,
             std::function<void(CloudRecord&)> change = nullptr) {
        // The name uses this Mac's id even if the request names another Mac; otherwise the
        // answerer would never fetch such a record.
        CloudRecord record("TovrelinCloudTask",
                           DirectPunchRequest::recordName(macID(), filedAs.value_or(request.deviceID)));
        record.set("recipientID", CloudValue::text("Tovrelin.PunchRequest.v1"));
        record.set("envelope", CloudValue::bytes(writeJsonBytes(request.toJson())));
        // Applied last, so a test can spoil any part of an otherwise valid record.
        if (change) change(record);
        database.put(record);
    }

    // One pass to its end.
    void poll() {
        bool done = false;
        // Posted because poll() asserts that it is called on the main loop.
        loop.post([&] { answerer->poll([&] { done = true; }); });
        ASSERT_TRUE(loop.runUntil([&] { return done; }));
    }

    std::optional<DirectPunchOffer> offerFor(const TestDevice& device) {
        // No stored record gives nothing; a stored one must have the right type and category
        // before its envelope is decoded.
        auto record = database.stored(DirectPunchOffer::recordName(macID(), device.id));
        if (!record) return std::nullopt;
        EXPECT_EQ(record->recordType, "TovrelinCloudTask");
        EXPECT_EQ(*record->text("recipientID"), "Tovrelin.PunchOffer.v1");
        return DirectPunchOffer::fromJson(parseJson(*record->bytes("envelope")));
    }

    tovrelin::testing::TempDir dir;
    ManualClock clock;
    FakeCloudDatabase database;
    MainLoop loop;
    testing::TestMacCloudHost host{(dir / "Direct").string()};
    TestDevice phone, tablet;
    bool cloudEnabled = true;
    LogCapture logs;
    // Last, because make() uses the members above and because the answerer must be destroyed
    // before the host, loop and database it refers to.
    std::unique_ptr<MacCloudPunchRequests> answerer = make();
};

TEST_F(MacCloudPunchRequestsTest, AnswersANewRequestOnceWithAnOfferTheDeviceVerifies) {
    const auto asked = request(phone);
    put(asked);
    poll();
    ASSERT_EQ(host.handed.size(), 1u);
    EXPECT_EQ(host.handed[0], asked);
    const auto offer = offerFor(phone);
    ASSERT_TRUE(offer.has_value());
    EXPECT_NO_THROW(offer->validate(macID(), phone.id, asked.requestID, host.store.state().hostPublicKey,
                                    clock.wallSinceReference()));
    const Bytes hostKey = *pairing::transport::PairingSSH::rawDeviceKey(host.store.state().hostPublicKey);
    // Checks the signature over the claim with OpenSSL as well, so the test does not rest on the
    // project's own verification alone.
    EXPECT_TRUE(tovrelin::testing::opensslVerifiesEd25519(hostKey, offer->signature, offer->claim()));
    EXPECT_TRUE(logs.contains("punch answered"));
    EXPECT_FALSE(offerFor(tablet).has_value());

    // Still in the mailbox on the next pass: not handed on again.
    clock.advance(1);
    poll();
    EXPECT_EQ(host.handed.size(), 1u);
    EXPECT_EQ(database.count(Call::modify), 1u);
}

// Each case spoils or ages one property of a valid request; the two cases at the limits that still
// pass show that the neighbouring refusals come from the limit itself.
TEST_F(MacCloudPunchRequestsTest, RecordsThatAreNotThisDevicesRequestAreSkipped) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool handed;
    };
    const Case cases[] = {
        {"an offer's category",
         [&] {
             put(request(phone), {}, [](auto& r) { r.set("recipientID", CloudValue::text("Tovrelin.PunchOffer.v1")); });
         },
         false},
        {"another category",
         [&] { put(request(phone), {}, [](auto& r) { r.set("recipientID", CloudValue::text("x")); }); }, false},
        {"a category that is not text",
         [&] { put(request(phone), {}, [](auto& r) { r.set("recipientID", CloudValue::integer(1)); }); }, false},
        {"another record type", [&] { put(request(phone), {}, [](auto& r) { r.recordType = "Other"; }); }, false},
        {"an envelope that is not bytes",
         [&] { put(request(phone), {}, [](auto& r) { r.set("envelope", CloudValue::text("{}")); }); }, false},
        {"an envelope that does not decode",
         [&] {
             // This is valid JSON, so the parse succeeds and it is the request's own decoding that
             // throws.
             put(request(phone), {}, [](auto& r) { r.set("envelope", CloudValue::bytes(toBytes("{\"version\":1}"))); });
         },
         false},
        {"an envelope of 4097 bytes",
         [&] {
             put(request(phone), {}, [](auto& r) {
                 Bytes envelope = *r.bytes("envelope");
                 // Trailing spaces leave the JSON readable, so the length alone decides between
                 // this case and the one of 4096 bytes.
                 envelope.resize(4097, ' ');
                 r.set("envelope", CloudValue::bytes(envelope));
             });
         },
         false},
        {"an envelope of 4096 bytes",
         [&] {
             put(request(phone), {}, [](auto& r) {
                 Bytes envelope = *r.bytes("envelope");
                 envelope.resize(4096, ' ');
                 r.set("envelope", CloudValue::bytes(envelope));
             });
         },
         true},
        {"expiring now",
         [&] {
             put(request(phone));
             // The request expires 60 s after it was made, so now equals the expiry and it is
             // skipped; at 59 s it is still handed on.
             clock.advance(60);
         },
         false},
        {"one second before it expires",
         [&] {
             put(request(phone));
             clock.advance(59);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An account per case keeps one case's records apart from the next, and the new answerer
        // below forgets earlier ids.
        database.switchAccount(std::string("_") + c.name);
        host.handed.clear();
        answerer = make();
        c.arrange();
        poll();
        EXPECT_EQ(host.handed.size(), c.handed ? 1u : 0u);
        EXPECT_TRUE(database.stored(DirectPunchOffer::recordName(macID(), tablet.id)) == std::nullopt);
    }
}

// The mailbox is the user's own database and the host checks every request against the key of the
// device it names, so the record a request was found under does not matter: the offer goes where
// the signing device waits, and a request for another Mac is refused by the host.
TEST_F(MacCloudPunchRequestsTest, ARequestIsAnsweredForTheDeviceItNamesWhereverItWasFiled) {
    // Signed by the tablet but filed under the phone's name. The answerer fetches both names,
    // finds the request under the phone's, and addresses the offer by the device id inside it.
    const auto tablets = request(tablet);
    put(tablets, phone.id);
    poll();
    ASSERT_EQ(host.handed.size(), 1u);
    const auto offer = offerFor(tablet);
    ASSERT_TRUE(offer.has_value());
    EXPECT_EQ(offer->requestID, tablets.requestID);
    EXPECT_FALSE(offerFor(phone).has_value());

    database.switchAccount("_another Mac");
    answerer = make();
    host.handed.clear();
    // The request names a random Mac. It is still handed over, as the answerer does not compare
    // Mac ids, and the host's refusal then leaves no offer.
    put(DirectPunchRequest::make(Uuid::random(), phone.id, "81.2.69.170", 50123, phone.key, clock.wallSinceReference(),
                                 Uuid::random()));
    poll();
    EXPECT_EQ(host.handed.size(), 1u);
    EXPECT_FALSE(offerFor(phone).has_value());
    EXPECT_TRUE(logs.contains("punch answer failed"));
}

// Pauses run on the continuous clock: the wall clock set back an hour stretches no pause.
TEST_F(MacCloudPunchRequestsTest, TheWallClockSetBackStretchesNoPause) {
    database.failNext(Call::fetchMany, {.code = CloudErrorCode::networkFailure});
    poll();
    // The wall clock goes back an hour, then the continuous one moves by the default pause of 10
    // s. A pause measured on the wall clock would still have almost an hour to run.
    clock.setWall(clock.wallSince1970() - 3600);
    clock.advance(10);
    put(request(phone));
    poll();
    EXPECT_EQ(host.handed.size(), 1u);
}

// The cases cover poll()'s exits for punching, registry and devices. A request is put in the
// mailbox each time, so there would be something to find if a fetch were made.
TEST_F(MacCloudPunchRequestsTest, NoFetchWhileThereIsNothingToAnswerFor) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"punching unavailable", [&] { host.punching = false; }},
        {"no registry", [&] { host.registryOpen = false; }},
        {"every device paused",
         [&] {
             for (auto& d : host.devices) d.paused = true;
         }},
        {"no device", [&] { host.devices.clear(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        database.clearCalls();
        c.arrange();
        put(request(phone));
        poll();
        EXPECT_EQ(database.count(Call::fetchMany), 0u);
        // All cases share one host, so its defaults are put back before the next.
        host.punching = true;
        host.registryOpen = true;
        host.devices = {{phone.id, phone.publicKey()}, {tablet.id, tablet.publicKey()}};
    }
}

// Every row of the answerer's back-off after a failed fetch.
TEST_F(MacCloudPunchRequestsTest, BackOffAfterAFailedFetch) {
    using Fault = FakeCloudDatabase::Fault;
    struct Case {
        const char* name;
        Fault fault;
        std::optional<double> delay;  // none: no pause at all
        const char* line;
    };
    // The partial failure carries a hint of 60 s and still sets no pause, because the code is
    // looked at before the hint.
    const Case cases[] = {
        {"unknown item", {.code = CloudErrorCode::unknownItem}, std::nullopt, nullptr},
        {"partial failure", {.code = CloudErrorCode::partialFailure, .retryAfterSeconds = 60}, std::nullopt, nullptr},
        {"no hint", {.code = CloudErrorCode::networkFailure}, 10, "punch poll failed code=4"},
        {"a hint of 2 s waits 5 s",
         {.code = CloudErrorCode::serviceUnavailable, .retryAfterSeconds = 2},
         5,
         "punch poll failed code=6"},
        {"a hint of 60 s",
         {.code = CloudErrorCode::requestRateLimited, .retryAfterSeconds = 60},
         60,
         "punch poll failed code=7"},
        {"not the database's error", {.notCloudError = true}, std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new answerer, since the pause left by the previous case would keep this one from
        // fetching at all.
        answerer = make();
        logs.clear();
        database.clearCalls();
        database.failNext(Call::fetchMany, c.fault);
        poll();
        if (!c.delay) {
            // No pause was set, so the value is still minus infinity.
            EXPECT_LT(answerer->retryAfter(), clock.continuous());
            EXPECT_FALSE(logs.contains("punch poll failed"));
            poll();
            EXPECT_EQ(database.count(Call::fetchMany), 2u) << "the next pass fetches at once";
            continue;
        }
        // Exact equality holds because the manual clock did not move during the pass.
        EXPECT_EQ(answerer->retryAfter(), clock.continuous() + *c.delay);
        EXPECT_TRUE(logs.contains(c.line));
        // With a delay of 10 s, the poll at 9.99 s ends before the fetch and the one at 10 s goes
        // through: the pause is over at its end, not after it.
        clock.advance(*c.delay - 0.01);
        poll();
        EXPECT_EQ(database.count(Call::fetchMany), 1u);
        clock.advance(0.01);
        poll();
        EXPECT_EQ(database.count(Call::fetchMany), 2u);
    }
}

// The offer counts as answered only when its own record was saved; a failed save pauses the
// answerer like a failed fetch, and the request is not tried again.
TEST_F(MacCloudPunchRequestsTest, OnlyARecordThatWasSavedCountsAsAnswered) {
    using Fault = FakeCloudDatabase::Fault;
    struct Case {
        const char* name;
        std::function<void(const std::string&)> arrange;
        bool stored;
    };
    // The failures reach the answerer by two ways: in the first case the call succeeds and the
    // record's own outcome holds the error, in the other two the call itself throws. In the last
    // the offer is stored all the same, yet the answerer cannot know it and treats it as failed.
    const Case cases[] = {
        {"the record fails inside the request",
         [&](const std::string& name) { database.failRecord(name, Fault{.code = CloudErrorCode::quotaExceeded}); },
         false},
        {"the whole request fails",
         [&](const std::string&) { database.failNext(Call::modify, Fault{.code = CloudErrorCode::networkFailure}); },
         false},
        {"the answer is lost after the write",
         [&](const std::string&) {
             database.failNext(Call::modify, Fault{.code = CloudErrorCode::networkFailure, .afterWrite = true});
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        database.switchAccount(std::string("_") + c.name);
        answerer = make();
        logs.clear();
        host.handed.clear();
        const auto asked = request(phone);
        put(asked);
        c.arrange(DirectPunchOffer::recordName(macID(), phone.id));
        poll();
        EXPECT_FALSE(logs.contains("punch answered"));
        EXPECT_TRUE(logs.contains("punch answer failed CloudError"));
        EXPECT_GT(answerer->retryAfter(), clock.continuous());
        EXPECT_EQ(offerFor(phone).has_value(), c.stored);
        EXPECT_TRUE(answerer->answered().count(asked.requestID));
        // Ten seconds end the default pause while the request, valid for 60, has not expired. So
        // it is the remembered id that stops a second try.
        clock.advance(10);
        poll();
        EXPECT_EQ(host.handed.size(), 1u) << "a failed answer is not tried again";
    }
}

TEST_F(MacCloudPunchRequestsTest, AHostRefusalIsLoggedByItsKindAndNotTriedAgain) {
    auto forged = request(phone);
    forged.port = 50124;  // no longer what the phone signed
    put(forged);
    poll();
    EXPECT_TRUE(logs.contains("punch answer failed DirectMacProfileError"));
    EXPECT_FALSE(offerFor(phone).has_value());
    EXPECT_EQ(database.count(Call::modify), 0u);
    EXPECT_LT(answerer->retryAfter(), clock.continuous()) << "the host's refusal is no database failure";
    // Without a pause this pass fetches the forged request again, and the remembered id keeps it
    // from the host.
    poll();
    EXPECT_EQ(host.handed.size(), 1u);
}

TEST_F(MacCloudPunchRequestsTest, TwoDevicesAreAnsweredOneAfterTheOtherInOnePass) {
    // The host now keeps its answer back, which stops the pass between its two requests.
    host.deferAnswers = true;
    put(request(phone));
    put(request(tablet));
    bool done = false;
    loop.post([&] { answerer->poll([&] { done = true; }); });
    ASSERT_TRUE(loop.runUntil([&] { return host.handed.size() == 1; }));
    // Gives a second request, if it were handed on too early, time to show up.
    loop.runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(host.handed.size(), 1u) << "the second waits for the first answer";
    EXPECT_FALSE(done);
    // Deferring is switched off before the first answer is released, so the second request is
    // answered without another release.
    host.deferAnswers = false;
    host.completeDeferred();
    EXPECT_TRUE(loop.runUntil([&] { return done; }));
    EXPECT_EQ(host.handed.size(), 2u);
    EXPECT_TRUE(offerFor(phone).has_value());
    EXPECT_TRUE(offerFor(tablet).has_value());
}

TEST_F(MacCloudPunchRequestsTest, TheMemoryOfAnsweredRequestsIsEmptiedPast256) {
    const auto first = request(phone);
    put(first);
    poll();
    // With the first request this makes 256 passes with a new id each. Every put replaces the
    // phone's record, so a pass finds one request.
    for (int i = 1; i < 256; ++i) {
        put(request(phone));
        poll();
    }
    EXPECT_EQ(answerer->answered().size(), 256u);
    // The 257th id takes the set past its limit, and the end of that pass empties it.
    put(request(phone));
    poll();
    EXPECT_TRUE(answerer->answered().empty());
    // The clock has not moved, so the first request is still valid and nothing but the emptied
    // memory decides.
    put(first);
    poll();
    EXPECT_EQ(host.handed.back(), first) << "a request seen again is handed on once more";
}

// The fetch of the mailbox and the save of the offer may each wait for a web service; meanwhile the
// main loop goes on serving other work.
TEST_F(MacCloudPunchRequestsTest, TheLoopServesOtherWorkWhileAPassWaitsForTheDatabase) {
    // The same check for both places where a pass waits: the fetch of the requests and the save of
    // the offer.
    for (Call call : {Call::fetchMany, Call::modify}) {
        SCOPED_TRACE(static_cast<int>(call));
        database.switchAccount("_held " + std::to_string(static_cast<int>(call)));
        answerer = make();
        put(request(phone));
        testing::HeldCloudCall held(database, call);
        answerer->start();
        ASSERT_TRUE(held.awaitOn(loop));
        EXPECT_TRUE(held.loopServesMeanwhile(loop)) << "the loop waited for the database call";
        held.release();
        EXPECT_TRUE(loop.runUntil([&] { return logs.contains("punch answered"); }));
        EXPECT_TRUE(offerFor(phone).has_value());
        answerer->cancel();
        // Otherwise the next round would find this round's line and stop waiting at once.
        logs.clear();
    }
}

// Cancelling does not wait for the fetch on its way, and a pass of the cancelled loop hands nothing
// more to the host and saves no offer, wherever it stood.
TEST_F(MacCloudPunchRequestsTest, ACancelledLoopsPassEndsWhereItNextComesBack) {
    {
        SCOPED_TRACE("in the fetch");
        put(request(phone));
        testing::HeldCloudCall held(database, Call::fetchMany);
        answerer->start();
        ASSERT_TRUE(held.awaitOn(loop));
        answerer->cancel();
        // The call is still held after cancel() returned, which shows that cancelling did not wait
        // for it.
        EXPECT_TRUE(held.holding()) << "cancel waited for the database call";
        held.release();
        // The pass counts as on its way until the fetch's answer reaches the loop; it then finds
        // the changed run number and ends.
        ASSERT_TRUE(loop.runUntil([&] { return !answerer->passing(); }));
        EXPECT_TRUE(host.handed.empty());
    }
    {
        SCOPED_TRACE("waiting for the host");
        database.switchAccount("_waiting for the host");
        answerer = make();
        host.deferAnswers = true;
        put(request(phone));
        answerer->start();
        ASSERT_TRUE(loop.runUntil([&] { return host.handed.size() == 1; }));
        answerer->cancel();
        // The host's answer arrives after the cancel. Its callback ends the pass directly, so
        // passing() is false before the loop runs again.
        host.completeDeferred();
        EXPECT_FALSE(answerer->passing());
        // Lets a save that was queued by mistake come through before the counts are checked.
        loop.poll();
        EXPECT_EQ(database.count(Call::modify), 0u);
        EXPECT_FALSE(offerFor(phone).has_value());
    }
}

// An answerer that is gone when its call's answer reaches the loop is not touched by it.
TEST_F(MacCloudPunchRequestsTest, AnAnswerThatArrivesAfterTheAnswererIsGoneIsDropped) {
    put(request(phone));
    // A second request is waiting, so an answer that wrongly continued the pass would show as
    // another hand-on.
    put(request(tablet));
    testing::HeldCloudCall held(database, Call::modify);
    answerer->start();
    ASSERT_TRUE(held.awaitOn(loop));
    // Released before the reset: the destructor waits for the call, and a held call would never
    // end.
    held.release();
    answerer.reset();  // waits for the call on its way, whose answer is then posted to the loop
    // Delivers the posted answer now that the answerer is gone.
    loop.poll();
    EXPECT_EQ(host.handed.size(), 1u) << "the second request is not handed on";
    EXPECT_EQ(database.count(Call::modify), 1u);
}

TEST_F(MacCloudPunchRequestsTest, TheSwitchAndOneLoop) {
    cloudEnabled = false;
    answerer = make();
    answerer->start();
    EXPECT_FALSE(answerer->running());
    put(request(phone));
    // Gives a loop that had started in spite of the switch the chance to make a call.
    loop.poll();
    EXPECT_TRUE(database.calls().empty());

    cloudEnabled = true;
    answerer = make();
    answerer->start();
    // The second start finds the task set and returns without starting another loop.
    answerer->start();
    // The first pass runs at once.
    ASSERT_TRUE(loop.runUntil([&] { return host.handed.size() == 1 && !answerer->passing(); }));
    EXPECT_EQ(database.count(Call::fetchMany), 1u) << "one loop";
    EXPECT_EQ(host.handed.size(), 1u);
    answerer->cancel();
    EXPECT_FALSE(answerer->running());
}

}  // namespace
}  // namespace tovrelin::cloud_sync
