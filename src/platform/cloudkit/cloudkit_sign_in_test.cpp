#include "platform/cloudkit/cloudkit_sign_in.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/cloudkit/cloudkit_records.h"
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

TEST(CloudKitSignInListener, GivesUpAfterItsTime) {
    CloudKitSignInListener listener;
    EXPECT_EQ(listener.waitForToken(std::chrono::milliseconds(50)), std::nullopt);
}

}  // namespace
}  // namespace tovrelin::cloud
