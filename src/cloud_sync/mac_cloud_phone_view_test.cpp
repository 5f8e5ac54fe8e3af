// The loops over CloudKit Web Services as the phone sees them: the phone's side is written from
// the service's reference (records/lookup and records/modify without a zoneID, so in the default
// zone of the user's private database), past the client under test, against the local service.

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/testing/openssl_cli.h"
#include "cloud_sync/mac_cloud_endpoint_updates.h"
#include "cloud_sync/mac_cloud_punch_requests.h"
#include "cloud_sync/testing/mac_cloud_test_host.h"
#include "pairing/transport/pairing_ssh.h"
#include "platform/cloudkit/cloudkit_web_database.h"
#include "platform/cloudkit/testing/cloudkit_test_server.h"

namespace tovrelin::cloud_sync {
namespace {

using cloud::testing::CloudKitTestServer;

constexpr const char* kUser = "_phone-owner";

// Puts the client under test and the phone's raw calls on one local server, so what one side
// writes the other reads back without sharing any code for the lookup.
class MacCloudPhoneViewTest : public ::testing::Test {
protected:
    // Sets all three members, so resolved() has nothing to fill in and no test depends on the
    // application's bundle. The clock is a pointer into the fixture, so the loops built from this
    // must go before the fixture does.
    MacCloudEnvironment environment() {
        MacCloudEnvironment result;
        result.clock = &clock;
        result.cloudEnabled = [] { return true; };
        result.language = [] { return language::AppLanguage::english; };
        return result;
    }

    // records/lookup of one record as the phone asks for it; the record dictionary, or null.
    Json phoneLookup(const std::string& name) {
        // The names go into an array even for one record, and the answer is read at the same
        // index.
        const Json body{{"records", Json::array({Json{{"recordName", name}}})}};
        const auto [status, answer] = server.call(kUser, "POST", "private/records/lookup", &body);
        EXPECT_EQ(status, 200) << answer.dump();
        const Json& entry = answer.at("records").at(0);
        // A record that is not there is reported inside an answer of status 200, as an entry with
        // an error code. The status alone therefore cannot tell absence, and the entry is turned
        // into null for the tests.
        return entry.contains("serverErrorCode") ? Json() : entry;
    }

    // The "envelope" bytes of a record dictionary, checked to be typed as the phone reads them.
    static Json envelopeOf(const Json& record, const std::string& recipientID) {
        const Json& fields = record.at("fields");
        EXPECT_EQ(fields.at("recipientID"), (Json{{"type", "STRING"}, {"value", recipientID}}));
        EXPECT_EQ(fields.at("envelope").at("type"), "BYTES");
        // Bytes travel as base64 text in the JSON answer, so the value is decoded first and the
        // result parsed as JSON of its own.
        return parseJson(*base64Decode(fields.at("envelope").at("value").get<std::string>()));
    }

    // Runs one pass to its end. The member pointer lets the same helper drive publishIfNeeded and
    // poll; the call is posted because the loops' state belongs to the main loop, and a pass that
    // never calls its callback fails the assertion.
    template <class Loop>
    void pass(Loop& loop_, void (Loop::*run)(std::function<void()>)) {
        bool done = false;
        loop.post([&] { (loop_.*run)([&] { done = true; }); });
        ASSERT_TRUE(loop.runUntil([&] { return done; }));
    }

    // The directory stands before the host that keeps its files there, and the server before the
    // database that talks to it, since members are destroyed in reverse order.
    tovrelin::testing::TempDir dir;
    ManualClock clock{Clock::system().wallSince1970()};
    MainLoop loop;
    testing::TestMacCloudHost host{(dir / "Direct").string()};
    CloudKitTestServer server;
    std::shared_ptr<cloud::MemoryWebAuthTokenStore> tokens = std::make_shared<cloud::MemoryWebAuthTokenStore>();
    cloud::CloudKitWebDatabase database{server.configuration(), tokens};
};

TEST_F(MacCloudPhoneViewTest, EndpointRecordsPublishedAfterSignInAreWhereThePhoneReadsThem) {
    host.mapping = {.mapped = true, .externalAddress = "81.2.69.161", .externalPort = 47000};
    host.lan = "192.168.1.20";
    MacCloudEndpointUpdates publisher(loop, host, database, environment());
    pass(publisher, &MacCloudEndpointUpdates::publishIfNeeded);
    EXPECT_FALSE(publisher.published()) << "nothing is published before the sign-in";

    database.signIn(server.issueToken(kUser));
    // An hour passes on the manual clock alone; nothing here waits in real time.
    clock.advance(3600);
    pass(publisher, &MacCloudEndpointUpdates::publishIfNeeded);
    // The status is dereferenced only if the assertion fails, as the message is not evaluated
    // otherwise.
    ASSERT_TRUE(publisher.published()) << *publisher.status;

    const Uuid macID = host.store.state().macID;
    const std::string hostKey = host.store.state().hostPublicKey;
    const Json v1 = phoneLookup(signed_records::DirectEndpointUpdate::recordName(macID));
    const Json v2 = phoneLookup(signed_records::DirectEndpointUpdate::lanRecordName(macID));
    ASSERT_FALSE(v1.is_null());
    ASSERT_FALSE(v2.is_null());
    EXPECT_EQ(v1.at("recordType"), "TovrelinCloudTask");
    const auto outside = signed_records::DirectEndpointUpdate::fromJson(envelopeOf(v1, "Tovrelin.Endpoint.v1"));
    const auto lan = signed_records::DirectEndpointUpdate::fromJson(envelopeOf(v2, "Tovrelin.Endpoint.v2"));
    EXPECT_NO_THROW(outside.validate(macID, hostKey, clock.wallSinceReference(), true));
    EXPECT_NO_THROW(lan.validate(macID, hostKey, clock.wallSinceReference(), true));
    // Searches the written JSON for the address, so the check needs no knowledge of the field that
    // holds it.
    EXPECT_NE(writeJson(lan.toJson()).find("192.168.1.20"), std::string::npos);
    // Compares the complete list of places: a record that landed in another zone or database as
    // well would make it longer and fail the test.
    const std::vector<CloudKitTestServer::Place> places{CloudKitTestServer::privateDefaultZone(kUser)};
    EXPECT_EQ(server.placesWithRecords(), places);
    EXPECT_TRUE(server.customZones(kUser).empty());
}

TEST_F(MacCloudPhoneViewTest, APunchRequestThePhoneWritesIsAnsweredWithAnOfferWhereThePhoneReadsIt) {
    database.signIn(server.issueToken(kUser));
    const auto key = crypto::Ed25519PrivateKey::generate();
    const Uuid deviceID = Uuid::random();
    // The host knows the public half of the key that signs the request below; without this entry
    // it would have no device to check the request against.
    host.devices.push_back({deviceID, pairing::transport::PairingSSH::publicKey(key.publicKey().raw())});
    const Uuid macID = host.store.state().macID;
    const Uuid requestID = Uuid::random();
    const auto request = signed_records::DirectPunchRequest::make(macID, deviceID, "81.2.69.170", 50123, key,
                                                                  clock.wallSinceReference(), requestID);

    // The phone's write: records/modify with no zoneID, the fields typed as the reference types them.
    const Json modify{
        {"operations",
         Json::array({Json{
             {"operationType", "forceReplace"},
             {"record",
              {{"recordName", signed_records::DirectPunchRequest::recordName(macID, deviceID)},
               {"recordType", "TovrelinCloudTask"},
               {"fields",
                {{"recipientID", {{"type", "STRING"}, {"value", "Tovrelin.PunchRequest.v1"}}},
                 {"envelope", {{"type", "BYTES"}, {"value", base64Encode(writeJsonBytes(request.toJson()))}}}}}}}}})}};
    const auto [status, written] = server.call(kUser, "POST", "private/records/modify", &modify);
    ASSERT_EQ(status, 200) << written.dump();
    // The status covers the request as a whole, while a refused record is reported in its own
    // entry, so both are checked before the answerer runs.
    ASSERT_FALSE(written.at("records").at(0).contains("serverErrorCode")) << written.dump();

    MacCloudPunchRequests answerer(loop, host, database, environment());
    // Calls poll directly and not start(), so exactly one pass runs and no interval is involved.
    pass(answerer, &MacCloudPunchRequests::poll);
    ASSERT_EQ(host.handed.size(), 1u);
    EXPECT_EQ(host.handed[0].requestID, requestID);

    const Json offerRecord = phoneLookup(signed_records::DirectPunchOffer::recordName(macID, deviceID));
    ASSERT_FALSE(offerRecord.is_null()) << "the offer is in the default zone";
    const auto offer = signed_records::DirectPunchOffer::fromJson(envelopeOf(offerRecord, "Tovrelin.PunchOffer.v1"));
    // Checking against the request's own id ties the offer to this request and not merely to this
    // device.
    EXPECT_NO_THROW(
        offer.validate(macID, deviceID, requestID, host.store.state().hostPublicKey, clock.wallSinceReference()));
    // Request and offer are both stored by now, so one place in the list means that they share the
    // default zone.
    const std::vector<CloudKitTestServer::Place> places{CloudKitTestServer::privateDefaultZone(kUser)};
    EXPECT_EQ(server.placesWithRecords(), places);
}

}  // namespace
}  // namespace tovrelin::cloud_sync
