// The CloudKit Web Services client against its local service: what the shared contract cannot
// show (the service's error codes, single-use tokens, signing in and out, answers that cannot be
// trusted).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <thread>

#include <atomic>

#include "base/json.h"
#include "platform/cloud/testing/cloud_database_testing.h"
#include "platform/cloudkit/cloudkit_records.h"
#include "platform/cloudkit/cloudkit_web_database.h"
#include "platform/cloudkit/testing/cloudkit_test_server.h"

namespace tovrelin::cloud {
namespace {

using testing::CloudKitTestServer;
using testing::expectCloudError;
using testing::LocalCloudKitDatabase;
using testing::makeRecord;

CloudError caught(const std::function<void()>& action) {
    try {
        action();
    } catch (const CloudError& error) {
        return error;
    }
    ADD_FAILURE() << "no cloud error thrown";
    return CloudError(CloudErrorCode::internalError, "none");
}

// Each code of the reference's error table, answered with the table's HTTP status.
TEST(CloudKitWebDatabase, EveryServiceErrorCodeBecomesOurs) {
    struct Case {
        const char* serverErrorCode;
        CloudErrorCode expected;
        std::optional<double> retryAfter;
    };
    const Case cases[] = {
        {"CONFLICT", CloudErrorCode::serverRecordChanged, {}},
        {"EXISTS", CloudErrorCode::serverRecordChanged, {}},
        {"NOT_FOUND", CloudErrorCode::unknownItem, {}},
        {"ZONE_NOT_FOUND", CloudErrorCode::unknownItem, {}},
        {"THROTTLED", CloudErrorCode::requestRateLimited, 30},
        {"TRY_AGAIN_LATER", CloudErrorCode::serviceUnavailable, 2.5},
        {"QUOTA_EXCEEDED", CloudErrorCode::quotaExceeded, {}},
        {"AUTHENTICATION_FAILED", CloudErrorCode::notAuthenticated, {}},
        {"AUTHENTICATION_REQUIRED", CloudErrorCode::notAuthenticated, {}},
        {"BAD_REQUEST", CloudErrorCode::invalidArguments, {}},
        {"VALIDATING_REFERENCE_ERROR", CloudErrorCode::invalidArguments, {}},
        {"ACCESS_DENIED", CloudErrorCode::permissionFailure, {}},
        {"ATOMIC_ERROR", CloudErrorCode::batchRequestFailed, {}},
        {"INTERNAL_ERROR", CloudErrorCode::internalError, {}},
        {"SOMETHING_NEW", CloudErrorCode::serverRejectedRequest, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serverErrorCode);
        LocalCloudKitDatabase database;
        database.server.failNext(c.serverErrorCode, c.retryAfter);
        const CloudError error = caught([&] { database.fetch("r"); });
        EXPECT_EQ(error.code(), c.expected) << error.what();
        EXPECT_EQ(error.retryAfterSeconds(), c.retryAfter);
    }
}

TEST(CloudKitWebDatabase, AnswersWithoutAServiceCodeGoByStatus) {
    struct Case {
        long status;
        const char* body;
        std::vector<std::pair<std::string, std::string>> headers;
        CloudErrorCode expected;
        std::optional<double> retryAfter;
    };
    const Case cases[] = {
        {502, "<html>bad gateway</html>", {}, CloudErrorCode::serviceUnavailable, {}},
        {503, "", {{"Retry-After", "7"}}, CloudErrorCode::serviceUnavailable, 7},
        {429, "{}", {{"Retry-After", "12"}}, CloudErrorCode::requestRateLimited, 12},
        {418, "[]", {}, CloudErrorCode::serverRejectedRequest, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        LocalCloudKitDatabase database;
        database.server.answerNext({.status = c.status, .body = c.body, .headers = c.headers});
        const CloudError error = caught([&] { database.fetch("r"); });
        EXPECT_EQ(error.code(), c.expected) << error.what();
        EXPECT_EQ(error.retryAfterSeconds(), c.retryAfter);
    }
}

TEST(CloudKitWebDatabase, NoServiceListeningIsNetworkUnavailable) {
    std::optional<CloudKitWebConfiguration> configuration;
    {
        CloudKitTestServer server;
        configuration = server.configuration();
    }  // the port is closed now
    auto tokens = std::make_shared<MemoryWebAuthTokenStore>();
    tokens->store("token");
    CloudKitWebDatabase client(*configuration, tokens);
    expectCloudError([&] { client.fetch("r"); }, CloudErrorCode::networkUnavailable);
    EXPECT_EQ(tokens->load(), "token") << "a request that never arrived does not sign out";
}

// Quitting while a request waits for a service that does not answer: the call ends with the
// cancellation once its grace is over instead of at the request's time limit, every later call at
// once, and the user's token is kept.
TEST(CloudKitWebDatabase, CancelledCallsEndWithoutWaitingForTheService) {
    // A service that takes the connection and the request and never answers.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    CloudKitWebConfiguration configuration;
    configuration.serviceURL = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    configuration.containerID = "iCloud.dev.tovrelin.tests";
    configuration.apiToken = "token";
    configuration.timeout = std::chrono::minutes(10);
    configuration.cancelGrace = std::chrono::milliseconds(0);
    auto tokens = std::make_shared<MemoryWebAuthTokenStore>();
    tokens->store("web-token");
    CloudKitWebDatabase client(configuration, tokens);

    std::promise<std::optional<CloudErrorCode>> ended;
    std::thread waiting([&] {
        try {
            client.fetch("r");
            ended.set_value(std::nullopt);
        } catch (const CloudError& error) {
            ended.set_value(error.code());
        }
    });
    // The request has gone out once the service's side has a connection to take.
    pollfd incoming{silent, POLLIN, 0};
    ASSERT_EQ(::poll(&incoming, 1, 60000), 1);
    client.cancelCalls();
    const auto code = ended.get_future().get();
    waiting.join();
    EXPECT_EQ(code, std::optional<CloudErrorCode>(CloudErrorCode::operationCancelled));
    expectCloudError([&] { client.save(makeRecord("r", "x")); }, CloudErrorCode::operationCancelled);
    EXPECT_EQ(tokens->load(), "web-token");
    ::close(silent);
}

// Each token is good for one request; the answer's token is the next one, and tokens hold
// characters that must be escaped in a query.
TEST(CloudKitWebDatabase, FollowsTheSingleUseTokenAndEscapesIt) {
    LocalCloudKitDatabase database;
    const auto first = database.tokens->load();
    ASSERT_TRUE(first);
    database.save(makeRecord("r", "x"));
    const std::string query = database.server.lastQuery();
    EXPECT_EQ(query.find('+'), std::string::npos) << query;
    EXPECT_NE(query.find("%2B"), std::string::npos) << query;
    EXPECT_NE(query.find("%2F"), std::string::npos) << query;

    const auto second = database.tokens->load();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first) << "the newest token is kept";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(*database.fetch("r").text("recipientID"), "x");

    // Another client still holding a spent token is signed out, not let in.
    auto stale = std::make_shared<MemoryWebAuthTokenStore>();
    stale->store(*first);
    CloudKitWebDatabase other(database.server.configuration(), stale);
    EXPECT_EQ(other.accountStatus(), CloudAccountStatus::noAccount);
    EXPECT_FALSE(stale->load());
}

TEST(CloudKitWebDatabase, AnExpiredTokenSignsOutAndSigningInAgainComesBack) {
    LocalCloudKitDatabase database;
    std::atomic<int> changes = 0;
    auto subscription = database.onAccountChanged([&] { ++changes; });
    database.save(makeRecord("r", "x"));

    database.server.expireTokens();
    expectCloudError([&] { database.fetch("r"); }, CloudErrorCode::notAuthenticated);
    EXPECT_EQ(database.client.signInURL(), CloudKitTestServer::kSignInPage);
    EXPECT_FALSE(database.tokens->load()) << "a dead token is forgotten";
    EXPECT_EQ(changes, 1);
    const auto before = database.server.requestCount();
    EXPECT_EQ(database.accountStatus(), CloudAccountStatus::noAccount);
    expectCloudError([&] { database.userRecordID(); }, CloudErrorCode::notAuthenticated);
    EXPECT_EQ(database.server.requestCount(), before) << "nothing is asked without a token";

    database.client.signIn(database.server.issueToken("_user-a"));
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(database.accountStatus(), CloudAccountStatus::available);
    EXPECT_EQ(*database.fetch("r").text("recipientID"), "x");

    database.client.signOut();
    EXPECT_EQ(changes, 3);
    EXPECT_FALSE(database.tokens->load());
    EXPECT_EQ(database.accountStatus(), CloudAccountStatus::noAccount);
}

TEST(CloudKitWebDatabase, AnotherUserIsAnAccountChangeWithItsOwnRecords) {
    LocalCloudKitDatabase database;
    database.save(makeRecord("r", "x"));
    const std::string first = database.userRecordID();
    std::atomic<int> changes = 0;
    auto subscription = database.onAccountChanged([&] { ++changes; });

    // The service answers for someone else (the token now belongs to another account).
    database.server.answerNext(
        {.body = writeJson(Json{{"users", Json::array({Json{{"userRecordName", "_user-b"}}})}})});
    EXPECT_EQ(database.userRecordID(), "_user-b");
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(database.userRecordID(), first);
    EXPECT_EQ(changes, 2);

    database.client.signIn(database.server.issueToken("_user-c"));
    EXPECT_EQ(database.userRecordID(), "_user-c");
    expectCloudError([&] { database.fetch("r"); }, CloudErrorCode::unknownItem);
    database.save(makeRecord("r", "c's"));
    EXPECT_EQ(*database.server.stored("_user-a", "r")->text("recipientID"), "x");
}

// Answers that cannot be trusted fail clearly and never report a write that was not confirmed.
TEST(CloudKitWebDatabase, UntrustworthyAnswersAreClearErrors) {
    const std::string record = writeJson(cloudkit::encodeRecord([] {
        auto r = makeRecord("r", "x");
        r.changeTag = "t1";
        return r;
    }()));
    struct Case {
        const char* name;
        std::string body;
        bool save;  // the answer is to a save (of a record carrying tag t1)
    };
    const Case cases[] = {
        {"not JSON", "{\"records\": [", false},
        {"not an object", "[]", false},
        {"no record list", "{}", false},
        {"a field of the wrong type",
         R"({"records":[{"recordName":"r","recordType":"T","recordChangeTag":"a","fields":{"n":{"type":"INT64","value":"7"}}}]})",
         false},
        {"bytes that are not Base64",
         R"({"records":[{"recordName":"r","recordType":"T","recordChangeTag":"a","fields":{"n":{"type":"BYTES","value":"%%"}}}]})",
         false},
        {"no change tag", R"({"records":[{"recordName":"r","recordType":"T","fields":{}}]})", false},
        {"a save answered with the old tag", "{\"records\":[" + record + "]}", true},
        {"a save answered for another record",
         R"({"records":[{"recordName":"q","recordType":"TovrelinCloudTask","recordChangeTag":"t2","fields":{}}]})",
         true},
        {"a save answered with nothing", R"({"records":[]})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalCloudKitDatabase database;
        database.save(makeRecord("warm", "x"));
        database.server.answerNext({.body = c.body});
        if (c.save) {
            auto r = makeRecord("r", "x");
            r.changeTag = "t1";
            expectCloudError([&] { database.save(r); }, CloudErrorCode::internalError);
        } else {
            expectCloudError([&] { database.fetch("r"); }, CloudErrorCode::internalError);
        }
        EXPECT_EQ(database.accountStatus(), CloudAccountStatus::available) << "the next token was still followed";
    }
}

// The client asks for HTTP/2, as users' requests go to the real service; an HTTP/1.1 service
// still works. The cut answer is where the two differ most: the next token comes in its own
// header frame, or ahead of the body in one stream.
class CloudKitWebDatabaseOverEachProtocol : public ::testing::TestWithParam<CloudKitTestServer::Protocols> {};

INSTANTIATE_TEST_SUITE_P(, CloudKitWebDatabaseOverEachProtocol,
                         ::testing::Values(CloudKitTestServer::Protocols::http2AndHttp1,
                                           CloudKitTestServer::Protocols::http1Only),
                         [](const auto& info) {
                             return info.param == CloudKitTestServer::Protocols::http1Only ? "http1" : "http2";
                         });

TEST_P(CloudKitWebDatabaseOverEachProtocol, AnAnswerOverTheCapIsRefused) {
    CloudKitTestServer server(GetParam());
    auto configuration = server.configuration();
    configuration.maxAnswerBytes = 4096;
    auto tokens = std::make_shared<MemoryWebAuthTokenStore>();
    CloudKitWebDatabase client(configuration, tokens);
    client.signIn(server.issueToken("_user-a"));
    client.save(makeRecord("small", "x"));
    client.save(makeRecord("big", "x", Bytes(8000, 1)));  // its answer carries no fields back
    EXPECT_NO_THROW(client.fetch("small"));
    const CloudError error = caught([&] { client.fetch("big"); });
    EXPECT_EQ(error.code(), CloudErrorCode::internalError);
    EXPECT_NE(std::string(error.what()).find("4096"), std::string::npos) << error.what();
    // The cut answer's headers still brought the next token: the user stays signed in.
    EXPECT_EQ(client.accountStatus(), CloudAccountStatus::available);
    EXPECT_NO_THROW(client.fetch("small"));
    EXPECT_EQ(server.lastHttpVersion(), GetParam() == CloudKitTestServer::Protocols::http1Only ? 1 : 2);
}

// A refused API token is the container's fault, not the user's: the user's token is kept and
// the error says which token to fix.
TEST(CloudKitWebDatabase, ARefusedAPITokenKeepsTheUsersToken) {
    CloudKitTestServer server;
    auto tokens = std::make_shared<MemoryWebAuthTokenStore>();
    tokens->store(server.issueToken("_user-a"));
    auto configuration = server.configuration();
    configuration.apiToken = "not-the-api-token";
    CloudKitWebDatabase client(configuration, tokens);
    std::atomic<int> changes = 0;
    auto subscription = client.onAccountChanged([&] { ++changes; });
    for (const auto& action :
         std::vector<std::function<void()>>{[&] { client.fetch("r"); }, [&] { client.userRecordID(); }}) {
        const CloudError error = caught(action);
        EXPECT_EQ(error.code(), CloudErrorCode::notAuthenticated);
        EXPECT_NE(std::string(error.what()).find("API token"), std::string::npos) << error.what();
    }
    EXPECT_TRUE(tokens->load()) << "the user's sign-in is kept";
    EXPECT_EQ(changes, 0);

    CloudKitWebDatabase fixed(server.configuration(), tokens);
    EXPECT_EQ(fixed.accountStatus(), CloudAccountStatus::available);
}

// A modify whose answer is lost after it took effect is not sent again under the caller: the
// token it carried is spent and the write may have happened, so the caller hears of a network
// failure and its own retry decides.
TEST_P(CloudKitWebDatabaseOverEachProtocol, ALostAnswerIsANetworkFailureNotASecondRequest) {
    CloudKitTestServer server(GetParam());
    CloudKitWebDatabase client(server.configuration(), std::make_shared<MemoryWebAuthTokenStore>());
    client.signIn(server.issueToken("_user-a"));
    client.save(makeRecord("warm", "x"));  // the connection is kept for the next request
    const auto before = server.requestCount();
    server.answerNext({.loseAnswer = true});
    const CloudError error = caught([&] { client.save(makeRecord("r", "x")); });
    EXPECT_EQ(error.code(), CloudErrorCode::networkFailure) << error.what();
    EXPECT_EQ(server.requestCount(), before + 1) << "sent once";
    EXPECT_TRUE(server.stored("_user-a", "r")) << "the lost answer's write stands";
}

// More requests than the HTTP/2 library's reset guard allows in a burst (libcurl resets every
// finished stream): one connection carries them all, as a benchmark or a busy peer needs.
TEST_P(CloudKitWebDatabaseOverEachProtocol, AThousandRequestsInARow) {
    CloudKitTestServer server(GetParam());
    CloudKitWebDatabase client(server.configuration(), std::make_shared<MemoryWebAuthTokenStore>());
    client.signIn(server.issueToken("_user-a"));
    client.save(makeRecord("r", "x"));
    for (int i = 0; i < 1100; ++i) ASSERT_NO_THROW(client.fetch("r")) << "request " << i;
}

// Where the phone looks: the default zone of the signed-in user's private database, with the
// fields typed as the phone reads them. No zone is made; "atomic" has no effect there, so each
// record of a batch has its own result.
TEST(CloudKitWebDatabase, RecordsLiveInTheDefaultZoneOfTheUsersPrivateDatabase) {
    LocalCloudKitDatabase database("_user-a");
    database.save(makeRecord("conflict", "stored"));
    auto result = database.modify({makeRecord("fresh", "x", Bytes{0, 0xff}), makeRecord("conflict", "y")}, {},
                                  CloudSavePolicy::ifServerRecordUnchanged, true);
    ASSERT_EQ(result.saved.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<CloudRecord>(result.saved[0].second));
    EXPECT_EQ(std::get<CloudError>(result.saved[1].second).code(), CloudErrorCode::serverRecordChanged);

    using Place = CloudKitTestServer::Place;
    const std::vector<Place> expected{Place{"private", "_user-a", "_defaultZone"}};
    EXPECT_EQ(database.server.placesWithRecords(), expected);
    EXPECT_TRUE(database.server.customZones("_user-a").empty()) << "no zone is made";
    const auto fresh = database.server.storedRecord(CloudKitTestServer::privateDefaultZone("_user-a"), "fresh");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->at("recordType"), "TovrelinCloudTask");
    EXPECT_EQ(fresh->at("fields"), (Json{{"recipientID", {{"type", "STRING"}, {"value", "x"}}},
                                         {"envelope", {{"type", "BYTES"}, {"value", "AP8="}}}}));
    EXPECT_EQ(fresh->at("created").at("userRecordName"), "_user-a");
}

// A record a device wrote the documented way (no zoneID: the default zone) is the one the client
// reads, and the client's record is the one the device reads.
TEST(CloudKitWebDatabase, ReadsAndWritesWhatADeviceWritesAndReads) {
    LocalCloudKitDatabase database("_user-a");
    const Json modify = parseJson(R"({"operations": [{"operationType": "create", "record": {
        "recordName": "from-device", "recordType": "TovrelinCloudTask",
        "fields": {"recipientID": {"value": "device"}, "envelope": {"value": "e30=", "type": "BYTES"}}}}]})");
    const auto [status, answer] = database.server.call("_user-a", "POST", "private/records/modify", &modify);
    ASSERT_EQ(status, 200) << answer.dump();
    const CloudRecord read = database.fetch("from-device");
    EXPECT_EQ(*read.text("recipientID"), "device");
    EXPECT_EQ(*read.bytes("envelope"), (Bytes{'{', '}'}));

    database.save(makeRecord("from-mac", "mac"));
    const Json lookup{{"records", Json::array({Json{{"recordName", "from-mac"}}})}};
    const auto [lookupStatus, found] = database.server.call("_user-a", "POST", "private/records/lookup", &lookup);
    ASSERT_EQ(lookupStatus, 200);
    EXPECT_EQ(found.at("records").at(0).at("fields").at("recipientID").at("value"), "mac") << found.dump();
}

// A record read with a field left out and saved back keeps that field: the save replaces the
// record, and the caller never saw the field to drop it.
TEST(CloudKitWebDatabase, ASaveKeepsTheFieldsTheReadLeftOut) {
    LocalCloudKitDatabase database("_user-a");
    const Json where{{"type", "LOCATION"}, {"value", {{"latitude", 47.5}, {"longitude", 8.5}}}};
    const Json modify{
        {"operations", Json::array({Json{{"operationType", "create"},
                                         {"record",
                                          {{"recordName", "r"},
                                           {"recordType", "TovrelinCloudTask"},
                                           {"fields", {{"recipientID", {{"value", "old"}}}, {"where", where}}}}}}})}};
    ASSERT_EQ(database.server.call("_user-a", "POST", "private/records/modify", &modify).first, 200);

    CloudRecord read = database.fetch("r");
    EXPECT_EQ(read.field("where"), nullptr);
    read.set("recipientID", CloudValue::text("new"));
    database.save(read);
    const auto stored = database.server.storedRecord(CloudKitTestServer::privateDefaultZone("_user-a"), "r");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->at("fields").at("recipientID").at("value"), "new");
    EXPECT_EQ(stored->at("fields").at("where"), where);

    // A field the caller did drop is gone, as with any save of the whole record.
    read = database.fetch("r");
    read.fields.erase("recipientID");
    database.save(read);
    EXPECT_FALSE(database.server.storedRecord(CloudKitTestServer::privateDefaultZone("_user-a"), "r")
                     ->at("fields")
                     .contains("recipientID"));
}

// users/caller answers {"users": [identity]}; the deprecated top-level form is still read.
TEST(CloudKitWebDatabase, ReadsTheCallerInEitherForm) {
    struct Case {
        const char* name;
        Json body;
        std::optional<std::string> user;  // none: a malformed answer
    };
    const Case cases[] = {
        {"users/caller",
         Json{{"users", Json::array({Json{{"userRecordName", "_b"}, {"nameComponents", Json::object()}}})}}, "_b"},
        {"top level", Json{{"userRecordName", "_c"}}, "_c"},
        {"no identity", Json{{"users", Json::array()}}, std::nullopt},
        {"an identity without a name", Json{{"users", Json::array({Json::object()})}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalCloudKitDatabase database;
        database.server.answerNext({.body = writeJson(c.body)});
        if (c.user) {
            EXPECT_EQ(database.userRecordID(), *c.user);
        } else {
            expectCloudError([&] { database.userRecordID(); }, CloudErrorCode::internalError);
        }
    }
}

// A field without a type or of a type this system does not use leaves the rest of the record
// readable; only a caller that asks for that field is refused.
TEST(CloudKitWebDatabase, FieldsOfOtherTypesFailOnlyTheCallerThatReadsThem) {
    const std::string record = R"({"records":[{"recordName":"r","recordType":"TovrelinCloudTask","recordChangeTag":"a",
        "fields":{"recipientID":{"type":"STRING","value":"x"},
                  "untyped":{"value":"y"},
                  "where":{"type":"LOCATION","value":{"latitude":1,"longitude":2}},
                  "link":{"type":"REFERENCE","value":{"recordName":"q","action":"NONE"}},
                  "file":{"type":"ASSETID","value":{"fileChecksum":"c","size":1}},
                  "links":{"type":"REFERENCE_LIST","value":[]}}}]})";
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> desiredKeys;
        bool readable;
    };
    const Case cases[] = {
        {"the whole record", std::nullopt, true},
        {"the fields used", std::vector<std::string>{"recipientID"}, true},
        {"a location", std::vector<std::string>{"recipientID", "where"}, false},
        {"a field without a type", std::vector<std::string>{"untyped"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalCloudKitDatabase database;
        database.server.answerNext({.body = record});
        auto results = database.fetchMany({"r"}, c.desiredKeys);
        ASSERT_EQ(results.size(), 1u);
        if (c.readable) {
            const auto& read = std::get<CloudRecord>(results[0].second);
            EXPECT_EQ(read.fields.size(), 1u);
            EXPECT_EQ(*read.text("recipientID"), "x");
        } else {
            EXPECT_EQ(std::get<CloudError>(results[0].second).code(), CloudErrorCode::internalError);
        }
    }
}

TEST(CloudKitWebDatabase, RefusesAnIncompleteConfiguration) {
    CloudKitTestServer server;
    for (auto erase : {&CloudKitWebConfiguration::containerID, &CloudKitWebConfiguration::environment,
                       &CloudKitWebConfiguration::apiToken}) {
        auto configuration = server.configuration();
        configuration.*erase = "";
        expectCloudError([&] { CloudKitWebDatabase(configuration, std::make_shared<MemoryWebAuthTokenStore>()); },
                         CloudErrorCode::invalidArguments);
    }
}

}  // namespace
}  // namespace tovrelin::cloud
