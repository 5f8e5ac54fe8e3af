// The cloud sign-in as the settings drive it, against the local CloudKit Web Services stand-in:
// the browser is a thread that follows the sign-in page's redirect to the loopback listener.

#include "app/cloud_account.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "platform/cloudkit/cloudkit_records.h"
#include "platform/cloudkit/cloudkit_sign_in.h"
#include "platform/cloudkit/testing/cloudkit_test_server.h"
#include "platform/http/http_client.h"

namespace tovrelin::app {
namespace {

using cloud::testing::CloudKitTestServer;

// A loopback port nothing listens on right now.
std::uint16_t freePort() {
    // The address is left with port 0, so bind lets the kernel pick an unused port and getsockname
    // reads back which one it chose. The socket is closed again so that the listener can bind that
    // port itself.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Joins a local CloudKit server, an in-memory token store and the account under test. Tests choose
// how the "browser" behaves through the callback they give to make(), then turn the loop with
// reaches() until the expected snapshot appears.
class CloudKitAccountTest : public ::testing::Test {
protected:
    CloudKitAccountTest() {
        auto configuration = server.configuration();
        configuration.signInPort = freePort();
        database = std::make_shared<cloud::CloudKitWebDatabase>(configuration, tokens);
    }
    ~CloudKitAccountTest() override {
        // The account goes first: its destructor waits for the worker, which is the thread that
        // assigns `browser`. After that the future can no longer change while it is waited for.
        account.reset();
        if (browser.valid()) browser.wait();
    }

    // A browser that signs in as `user` and is sent back to the listener.
    CloudKitAccount::OpenURL signingInAs(const std::string& user) {
        return [this, user](const std::string& url) {
            opened.push_back(url);
            const std::string back = "http://127.0.0.1:" + std::to_string(database->configuration().signInPort) +
                                     cloud::CloudKitSignInListener::kPath +
                                     "?ckWebAuthToken=" + cloud::cloudkit::percentEncode(server.issueToken(user));
            // The redirect runs on its own thread because this callback is called on the worker,
            // which must return from it before it can wait for the token.
            browser = std::async(std::launch::async, [back] {
                http::HttpRequest request;
                request.url = back;
                request.timeout = std::chrono::seconds(10);
                return http::CurlHttpClient().perform(request).status;
            });
        };
    }
    void make(CloudKitAccount::OpenURL openURL, std::chrono::milliseconds signInTime = std::chrono::minutes(5)) {
        // When a test calls this again, the new account is built before the old one is destroyed.
        account = std::make_unique<CloudKitAccount>(loop, database, std::move(openURL), signInTime);
    }
    bool reaches(CloudAccountSnapshot wanted) {
        // Compares the whole snapshot, so the failure flag has to match as well as the state.
        // Gives false if that takes more than 20 seconds.
        return loop.runUntil([&] { return account->snapshot() == wanted; }, std::chrono::seconds(20));
    }

    CloudKitTestServer server;
    std::shared_ptr<cloud::MemoryWebAuthTokenStore> tokens = std::make_shared<cloud::MemoryWebAuthTokenStore>();
    std::shared_ptr<cloud::CloudKitWebDatabase> database;
    // Declared before the account and therefore destroyed after it, since the account keeps a
    // reference to the loop.
    MainLoop loop;
    std::vector<std::string> opened;  // written on the worker, read once it is done
    std::future<long> browser;
    std::unique_ptr<CloudKitAccount> account;
};

TEST_F(CloudKitAccountTest, SignsInThroughTheBrowserWhileTheLoopRunsOn) {
    make(signingInAs("_user-a"));
    // The loop has not run yet, so no result of the first check can have been published.
    EXPECT_EQ(account->snapshot().state, CloudAccountState::checking);
    ASSERT_TRUE(reaches({CloudAccountState::signedOut, false}));
    int changes = 0;
    auto observed = account->observe([&] { ++changes; });

    account->signIn();
    EXPECT_EQ(account->snapshot().state, CloudAccountState::signingIn) << "the call only starts the sign-in";
    account->signIn();  // a second click while one runs starts nothing more
    bool loopTurned = false;
    loop.post([&] { loopTurned = true; });
    EXPECT_TRUE(loop.runUntil([&] { return loopTurned; }, std::chrono::seconds(5)));
    ASSERT_TRUE(reaches({CloudAccountState::signedIn, false}));
    // A single entry also proves that the second signIn() opened no page.
    EXPECT_EQ(opened, std::vector<std::string>{CloudKitTestServer::kSignInPage});
    // get() leaves the future invalid, which is why the fixture's destructor tests valid() before
    // waiting.
    EXPECT_EQ(browser.get(), 200);
    EXPECT_EQ(database->userRecordID(), "_user-a");
    // At least two changes: to signingIn and then to signedIn.
    EXPECT_GE(changes, 2);

    account->signOut();
    ASSERT_TRUE(reaches({CloudAccountState::signedOut, false}));
    EXPECT_FALSE(tokens->load());
}

// A stored sign-in is found at start; one the service stops taking shows as signed out.
TEST_F(CloudKitAccountTest, FollowsTheSignInTheDatabaseHolds) {
    // Stored before the account is made, so that its first check finds it.
    tokens->store(server.issueToken("_user-a"));
    make([](const std::string&) {});
    ASSERT_TRUE(reaches({CloudAccountState::signedIn, false}));
    server.expireTokens();
    // The account hears of the expired token only through the database, so a request has to run
    // into the refusal first.
    EXPECT_THROW(database->fetch("r"), cloud::CloudError);
    EXPECT_TRUE(reaches({CloudAccountState::signedOut, false}));
}

TEST_F(CloudKitAccountTest, ACancelledOrUnfinishedSignInLeavesItSignedOut) {
    // Atomic because the callback sets it on the worker while the test reads it on the loop's
    // thread.
    std::atomic<bool> shown = false;
    make([&](const std::string&) { shown = true; });
    ASSERT_TRUE(reaches({CloudAccountState::signedOut, false}));
    account->signIn();
    // Waits until the page has been asked for, so that the cancel meets a sign-in in progress.
    // That one would wait five minutes, so settling within 20 seconds shows the cancel ended it.
    ASSERT_TRUE(loop.runUntil([&] { return shown.load(); }, std::chrono::seconds(20)));
    account->cancelSignIn();
    EXPECT_TRUE(reaches({CloudAccountState::signedOut, false})) << "the user's cancel is no failure";

    make([](const std::string&) {}, std::chrono::milliseconds(100));
    ASSERT_TRUE(reaches({CloudAccountState::signedOut, false}));
    account->signIn();
    EXPECT_TRUE(reaches({CloudAccountState::signedOut, true})) << "no browser came back in time";
}

TEST_F(CloudKitAccountTest, ASignInThatCannotStartIsAFailure) {
    // Holds the sign-in port for the whole test, so the account's own listener cannot be made.
    cloud::CloudKitSignInListener taken(database->configuration().signInPort);
    make(signingInAs("_user-a"));
    ASSERT_TRUE(reaches({CloudAccountState::signedOut, false}));
    account->signIn();
    EXPECT_TRUE(reaches({CloudAccountState::signedOut, true}));
    EXPECT_TRUE(opened.empty()) << "no browser is opened for a sign-in that cannot finish";
}

}  // namespace
}  // namespace tovrelin::app
