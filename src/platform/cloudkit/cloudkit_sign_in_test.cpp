#include "platform/cloudkit/cloudkit_sign_in.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "platform/cloudkit/cloudkit_records.h"
#include "platform/cloudkit/testing/cloudkit_test_server.h"
#include "platform/http/http_client.h"

namespace tovrelin::cloud {
namespace {

http::HttpResponse get(const std::string& url) {
    http::CurlHttpClient client;
    http::HttpRequest request;
    request.url = url;
    request.timeout = std::chrono::milliseconds(10000);
    return client.perform(request);
}

TEST(CloudKitSignInListener, TakesOneTokenFromTheBrowserAndCloses) {
    CloudKitSignInListener listener;
    EXPECT_TRUE(listener.redirectURL().starts_with("http://127.0.0.1:"));
    const std::string token = "1+ab/cd==";
    auto waiting = std::async(std::launch::async, [&] { return listener.waitForToken(std::chrono::seconds(20)); });
    struct Case {
        const char* name;
        std::string url;
    };
    // What a browser may ask first, and requests that carry no usable token, are waited past.
    const Case ignored[] = {
        {"an icon", listener.redirectURL().substr(0, listener.redirectURL().rfind('/')) + "/favicon.ico"},
        {"no token", listener.redirectURL() + "?other=1"},
        {"an empty token", listener.redirectURL() + "?ckWebAuthToken="},
        {"a bad escape", listener.redirectURL() + "?ckWebAuthToken=%zz"},
    };
    for (const auto& c : ignored) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(get(c.url).status, 404);
    }
    const auto answer = get(listener.redirectURL() + "?a=b&ckWebAuthToken=" + cloudkit::percentEncode(token));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(waiting.get(), token);
    EXPECT_THROW(get(listener.redirectURL() + "?ckWebAuthToken=again"), http::HttpError) << "one use only";
}

TEST(CloudKitSignInListener, GivesUpAfterItsTimeOrWhenCancelled) {
    CloudKitSignInListener listener;
    EXPECT_EQ(listener.waitForToken(std::chrono::milliseconds(50)), std::nullopt);
    EXPECT_FALSE(listener.cancelled());

    auto waiting = std::async(std::launch::async, [&] { return listener.waitForToken(std::chrono::minutes(5)); });
    listener.cancel();
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a cancel ends the wait";
    EXPECT_EQ(waiting.get(), std::nullopt);
    EXPECT_TRUE(listener.cancelled());
    EXPECT_EQ(listener.waitForToken(std::chrono::minutes(5)), std::nullopt) << "and any wait after it";
}

TEST(CloudKitSignInListener, APortInUseIsAClearError) {
    CloudKitSignInListener first;
    try {
        CloudKitSignInListener taken(first.port());
        ADD_FAILURE() << "two listeners on one port";
    } catch (const CloudError& error) {
        EXPECT_NE(std::string(error.what()).find("cannot listen for the cloud sign-in"), std::string::npos);
    }
}

// The whole sign-in: the browser is shown the service's address, the sign-in page sends it back
// to the listener with a token, and the database is signed in; the subscribers hear of it. The
// token holds "+", "/" and "="; the page may send it escaped or as it is, and a raw "+" is part
// of the token, not a space.
TEST(CloudKitSignInListener, ABrowserSignInSignsTheDatabaseIn) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> form;
    };
    const Case cases[] = {
        {"escaped", [](const std::string& token) { return cloudkit::percentEncode(token); }},
        {"raw", [](const std::string& token) { return token; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::CloudKitTestServer server;
        auto tokens = std::make_shared<MemoryWebAuthTokenStore>();
        CloudKitWebDatabase database(server.configuration(), tokens);
        int changes = 0;
        auto subscription = database.onAccountChanged([&] { ++changes; });
        EXPECT_EQ(database.accountStatus(), CloudAccountStatus::noAccount);

        CloudKitSignInListener listener;
        std::future<http::HttpResponse> browser;
        const std::string token = server.issueToken("_user-a");
        ASSERT_NE(token.find('+'), std::string::npos);
        const bool signedIn = signInThroughBrowser(
            database, listener,
            [&](const std::string& url) {
                EXPECT_EQ(url, testing::CloudKitTestServer::kSignInPage);
                const std::string back = listener.redirectURL() + "?ckWebAuthToken=" + c.form(token);
                browser = std::async(std::launch::async, [back] { return get(back); });
            },
            std::chrono::seconds(20));
        ASSERT_TRUE(signedIn);
        EXPECT_EQ(browser.get().status, 200);
        EXPECT_EQ(tokens->load(), token) << "the token exactly as sent";
        EXPECT_EQ(changes, 1);
        EXPECT_EQ(database.accountStatus(), CloudAccountStatus::available);
        EXPECT_EQ(database.userRecordID(), "_user-a");
    }
}

TEST(CloudKitSignInListener, ASignInThatNeverComesBackLeavesTheDatabaseSignedOut) {
    testing::CloudKitTestServer server;
    auto tokens = std::make_shared<MemoryWebAuthTokenStore>();
    CloudKitWebDatabase database(server.configuration(), tokens);
    CloudKitSignInListener listener;
    EXPECT_FALSE(signInThroughBrowser(database, listener, [](const std::string&) {}, std::chrono::milliseconds(50)));
    EXPECT_EQ(database.accountStatus(), CloudAccountStatus::noAccount);
}

}  // namespace
}  // namespace tovrelin::cloud
