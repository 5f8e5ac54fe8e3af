// The CloudKit Web Services client against its local service: what the shared contract cannot
// show (the service's error codes, single-use tokens, signing in and out, answers that cannot be
// trusted).

#include <gtest/gtest.h>

#include <atomic>

#include "base/json.h"
#include "platform/cloud/cloud_database_testing.h"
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

TEST(CloudKitWebDatabase, EveryServiceErrorCodeBecomesOurs) {
    struct Case {
        long status;
        const char* serverErrorCode;
        CloudErrorCode expected;
        std::optional<double> retryAfter;
    };
    const Case cases[] = {
        {409, "CONFLICT", CloudErrorCode::serverRecordChanged, {}},
        {409, "EXISTS", CloudErrorCode::serverRecordChanged, {}},
        {404, "NOT_FOUND", CloudErrorCode::unknownItem, {}},
        {404, "ZONE_NOT_FOUND", CloudErrorCode::unknownItem, {}},
        {429, "THROTTLED", CloudErrorCode::requestRateLimited, 30},
        {503, "TRY_AGAIN_LATER", CloudErrorCode::requestRateLimited, 2.5},
        {413, "QUOTA_EXCEEDED", CloudErrorCode::quotaExceeded, {}},
        {401, "AUTHENTICATION_FAILED", CloudErrorCode::notAuthenticated, {}},
        {421, "AUTHENTICATION_REQUIRED", CloudErrorCode::notAuthenticated, {}},
        {400, "BAD_REQUEST", CloudErrorCode::invalidArguments, {}},
        {400, "VALIDATING_REFERENCE_ERROR", CloudErrorCode::invalidArguments, {}},
        {403, "ACCESS_DENIED", CloudErrorCode::permissionFailure, {}},
        {400, "ATOMIC_ERROR", CloudErrorCode::batchRequestFailed, {}},
        {500, "INTERNAL_ERROR", CloudErrorCode::internalError, {}},
        {412, "UNIQUE_FIELD_ERROR", CloudErrorCode::serverRejectedRequest, {}},
        {400, "SOMETHING_NEW", CloudErrorCode::serverRejectedRequest, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serverErrorCode);
        LocalCloudKitDatabase database;
        database.server.failNext(c.status, c.serverErrorCode, c.retryAfter);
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
    database.server.answerNext({.body = writeJson(Json{{"userRecordName", "_user-b"}})});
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
        {"a field of a type not used", R"({"records":[{"recordName":"r","recordType":"T","recordChangeTag":"a","fields":{"n":{"type":"LOCATION","value":{}}}}]})",
         false},
        {"bytes that are not Base64", R"({"records":[{"recordName":"r","recordType":"T","recordChangeTag":"a","fields":{"n":{"type":"BYTES","value":"%%"}}}]})",
         false},
        {"no change tag", R"({"records":[{"recordName":"r","recordType":"T","fields":{}}]})", false},
        {"a save answered with the old tag", "{\"records\":[" + record + "]}", true},
        {"a save answered for another record",
         R"({"records":[{"recordName":"q","recordType":"TovrelinCloudTask","recordChangeTag":"t2","fields":{}}]})", true},
        {"a save answered with nothing", R"({"records":[]})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalCloudKitDatabase database;
        database.userRecordID();  // makes the zone before the answer is injected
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
    for (const auto& action : std::vector<std::function<void()>>{[&] { client.fetch("r"); },
                                                                 [&] { client.userRecordID(); }}) {
        const CloudError error = caught(action);
        EXPECT_EQ(error.code(), CloudErrorCode::notAuthenticated);
        EXPECT_NE(std::string(error.what()).find("API token"), std::string::npos) << error.what();
    }
    EXPECT_TRUE(tokens->load()) << "the user's sign-in is kept";
    EXPECT_EQ(changes, 0);

    CloudKitWebDatabase fixed(server.configuration(), tokens);
    EXPECT_EQ(fixed.accountStatus(), CloudAccountStatus::available);
}

// More requests than the HTTP/2 library's reset guard allows in a burst (libcurl resets every
// finished stream): one connection carries them all, as a benchmark or a busy peer needs.
TEST_P(CloudKitWebDatabaseOverEachProtocol, AThousandRequestsInARow) {
    CloudKitTestServer server(GetParam());
    CloudKitWebDatabase client(server.configuration("_defaultZone"), std::make_shared<MemoryWebAuthTokenStore>());
    client.signIn(server.issueToken("_user-a"));
    client.save(makeRecord("r", "x"));
    for (int i = 0; i < 1100; ++i) ASSERT_NO_THROW(client.fetch("r")) << "request " << i;
}

// In the default zone the service ignores "atomic"; the records live in a zone of their own.
TEST(CloudKitWebDatabase, RecordsLiveInTheirOwnZoneWhereBatchesAreAtomic) {
    LocalCloudKitDatabase database;
    database.save(makeRecord("conflict", "stored"));
    auto result = database.modify({makeRecord("fresh", "x"), makeRecord("conflict", "y")}, {},
                                  CloudSavePolicy::ifServerRecordUnchanged, true);
    EXPECT_FALSE(result.allSucceeded());
    EXPECT_FALSE(database.server.stored("_user-a", "fresh"));
    EXPECT_TRUE(database.server.stored("_user-a", "conflict", "TovrelinRecords"));
    EXPECT_FALSE(database.server.stored("_user-a", "conflict", "_defaultZone"));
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
