/*
 * Runs the companion-app notice against a loopback HTTP server, so that settings, clock, request,
 * answer parsing and published values are exercised together. A test queues the server's answer,
 * makes the notice due by removing its check date or advancing the manual clock, then runs one
 * check and pumps the main loop until it reports back. The order matters: a request that finds no
 * queued answer gets none, and a check inside the six-hour spacing sends no request. Version
 * comparison and locale parsing are tested directly, without server or loop.
 */
#include "app/mobile_app_notice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/json.h"

namespace tovrelin::app {
namespace {

// An HTTP/1.1 server on 127.0.0.1 that answers each request with the next queued answer and keeps
// every request line it saw.
class LookupServer {
public:
    // The port stays zero in the bind, so the kernel picks a free one and getsockname() reads it
    // back for url(). Listening starts before the thread does, so a client that connects early
    // waits in the backlog instead of being refused.
    LookupServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 8), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started in the constructor body, when all members exist: serve() uses the mutex and both
        // queues, which are declared after thread_.
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown makes the blocked accept() fail, which is how serve() ends. Without it the join
    // would wait forever. The descriptor is closed only after the join, so the thread cannot call
    // accept() on a number that has been reused.
    ~LookupServer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/lookup?id=6740000001"; }

    // Queue the answer before the check that should receive it. The length is counted from the
    // body, and the close header matches serve(), which handles one request per connection.
    void answer(int status, const std::string& body) {
        std::lock_guard lock(mutex_);
        answers_.push_back("HTTP/1.1 " + std::to_string(status) +
                           " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body);
    }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // Handles one connection at a time. Reading stops at the blank line that ends the headers,
    // which is enough for a GET without a body.
    void serve() {
        for (;;) {
            const int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0) return;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t count = ::read(connection, buffer, sizeof buffer);
                if (count <= 0) break;
                request.append(buffer, std::size_t(count));
            }
            std::string reply;
            {
                std::lock_guard lock(mutex_);
                // Recorded before the reply goes out, so a client that has its answer can already
                // find its request in requests().
                requests_.push_back(request.substr(0, request.find("\r\n")));
                // With nothing queued the reply stays empty and the connection closes without a
                // response.
                if (!answers_.empty()) {
                    reply = answers_.front();
                    answers_.pop_front();
                }
            }
            std::size_t sent = 0;
            while (sent < reply.size()) {
                // A client may hang up in the middle of a reply, as it can with a body past its
                // size cap. MSG_NOSIGNAL turns that into a failed send that ends the loop, where
                // SIGPIPE would end the test process. A send may also take only part of the data,
                // hence the running offset.
                const ssize_t count = ::send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (count <= 0) break;
                sent += std::size_t(count);
            }
            ::close(connection);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    // Guards the two queues, which the test thread and the server thread share. It is mutable so
    // that the const requests() can lock it.
    mutable std::mutex mutex_;
    std::deque<std::string> answers_;
    std::vector<std::string> requests_;
};

// The real HTTP client, on the calling thread.
MobileAppNotice::Fetch blockingFetch() {
    // Calls `done` before it returns, with nothing if the client threw. The notice still posts the
    // answer to the loop, so nothing is applied until the loop runs.
    return [](const http::HttpRequest& request, std::function<void(std::optional<http::HttpResponse>)> done) {
        std::optional<http::HttpResponse> response;
        try {
            http::CurlHttpClient client;
            response = client.perform(request);
        } catch (const std::exception&) {
        }
        done(std::move(response));
    };
}

// Gives each test its own settings file, clock, loop and server. Notices keep references to the
// settings and the clock, so they must not outlive the fixture; the tests hold them as locals or
// temporaries.
class MobileAppNoticeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() writes the final name into this array, so it has to be writable and not a
        // string literal.
        char pattern[] = "/tmp/tovrelin-notice-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        defaults = std::make_unique<UserDefaults>(folder + "/defaults.json");
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // Each call builds a new notice over the same settings, which is how the tests stand in for a
    // restart.
    std::unique_ptr<MobileAppNotice> make(std::optional<std::string> region = std::nullopt) {
        return std::make_unique<MobileAppNotice>(*defaults, clock, blockingFetch(), server.url(), region);
    }
    // The 15 seconds leave room for the request's own 10-second time-out. `finished` is also
    // called when the check is not due, so a skipped check does not wait here.
    void check(MobileAppNotice& notice) {
        bool finished = false;
        notice.check(loop, [&] { finished = true; });
        ASSERT_TRUE(loop.runUntil([&] { return finished; }, std::chrono::seconds(15)));
    }

    std::string folder;
    std::unique_ptr<UserDefaults> defaults;
    ManualClock clock;
    MainLoop loop;
    LookupServer server;
};

TEST_F(MobileAppNoticeTest, AStoreVersionDecidesTheBannerAndTheLinkForm) {
    struct Case {
        const char* body;
        std::optional<std::string> banner;
        bool linkQR;
    };
    // The banner names the newest note the store has reached, not the store's version, so 1.3 and
    // 2 both give 1.2. Missing parts count as zero, making 1.2.0 equal to 1.2, and "1.x" reads as
    // 1.0. In the last case only the first item decides, and 1.1 is too old.
    const Case cases[] = {
        {R"({"results":[{"version":"1.1"}]})", std::nullopt, false},
        {R"({"results":[{"version":"1.2"}]})", "1.2", true},
        {R"({"results":[{"version":"1.3"}]})", "1.2", true},
        {R"({"results":[{"version":"2"}]})", "1.2", true},
        {R"({"results":[{"version":"1.2.0"}]})", "1.2", true},
        {R"({"results":[{"version":"1.x"}]})", std::nullopt, false},
        {R"({"results":[{"version":"1.1","other":1},{"version":"1.2"}],"resultCount":2})", std::nullopt, false},
    };
    for (const auto& c : cases) {
        // The previous case stored a check date and the manual clock has not moved, so the elapsed
        // time would be 0 and no request would go out.
        defaults->remove(MobileAppNotice::checkedKey);
        server.answer(200, c.body);
        auto notice = make();
        check(*notice);
        EXPECT_EQ(notice->version.get(), c.banner) << c.body;
        EXPECT_EQ(notice->pairingLinkQR(), c.linkQR) << c.body;
    }
    // The setting forces the link form whatever the store says.
    defaults->set(MobileAppNotice::qrLinkKey, true);
    // The last case left 1.1 in the settings, which alone would give false, so the setting is what
    // decides here.
    EXPECT_TRUE(make()->pairingLinkQR());
}

// No lookup address (the installed default): nothing is asked, and an answer an earlier build
// stored neither shows a banner nor changes the QR's form.
TEST_F(MobileAppNoticeTest, WithoutALookupAddressNothingIsAskedAndNothingShows) {
    // With a lookup address, a stored 1.3 would show the 1.2 banner and turn on the link form.
    defaults->set(MobileAppNotice::latestKey, std::string("1.3"));
    int fetches = 0;
    MobileAppNotice notice(
        *defaults, clock,
        [&](const http::HttpRequest&, std::function<void(std::optional<http::HttpResponse>)> done) {
            ++fetches;
            done(std::nullopt);
        },
        "", std::nullopt);
    bool finished = false;
    notice.check(loop, [&] { finished = true; });
    ASSERT_TRUE(loop.runUntil([&] { return finished; }, std::chrono::seconds(5)));
    // start() creates no periodic task here; the short run gives a wrongly scheduled pass the
    // chance to show up in the count.
    notice.start(loop);
    loop.runFor(std::chrono::milliseconds(50));
    EXPECT_EQ(fetches, 0);
    EXPECT_EQ(notice.version.get(), std::nullopt);
    EXPECT_EQ(notice.storeVersion.get(), std::nullopt);
    EXPECT_FALSE(notice.pairingLinkQR());
    EXPECT_TRUE(server.requests().empty());
}

// The installed application information names no lookup address.
TEST(MobileAppNoticeInfoTest, TheInstalledInformationNamesNoLookupAddress) {
    std::ifstream in(TOVRELIN_BINARY_DIR "/Tovrelin.app/Contents/Info.json");
    ASSERT_TRUE(in.good());
    const Json info = parseJson(std::string((std::istreambuf_iterator<char>(in)), {}));
    ASSERT_TRUE(info.contains(MobileAppNotice::lookupKey));
    EXPECT_EQ(info[MobileAppNotice::lookupKey], "");
}

TEST_F(MobileAppNoticeTest, AnAnswerThatIsNotAVersionLeavesEverythingAsItWas) {
    server.answer(200, R"({"results":[{"version":"1.2"}]})");
    auto notice = make();
    check(*notice);
    ASSERT_EQ(notice->storeVersion.get(), std::optional<std::string>("1.2"));
    // The date of the one good answer. A refused answer must not renew it, or the next attempt
    // would wait another six hours.
    const auto checked = defaults->object(MobileAppNotice::checkedKey);

    struct Case {
        const char* what;
        int status;
        std::string body;
    };
    // Several bodies carry 9.9, so an answer wrongly accepted would show as a changed version. The
    // last is valid JSON of over 200 KB, refused only for passing the 64 KB cap.
    const Case cases[] = {
        {"server error", 500, R"({"results":[{"version":"9.9"}]})"},
        {"not found", 404, ""},
        {"garbage", 200, "<html>nope"},
        {"empty results", 200, R"({"results":[]})"},
        {"no results", 200, R"({"resultCount":0})"},
        {"item without version", 200, R"({"results":[{"name":"x"}]})"},
        {"version not text", 200, R"({"results":[{"version":1.3}]})"},
        {"a later item broken", 200, R"({"results":[{"version":"9.9"},{"v":1}]})"},
        {"body past the cap", 200, R"({"results":[{"version":"9.9"}],"pad":")" + std::string(200 * 1024, 'x') + "\"}"},
    };
    for (const auto& c : cases) {
        clock.advance(MobileAppNotice::kCheckSpacing);  // due again
        const auto before = server.requests().size();
        server.answer(c.status, c.body);
        check(*notice);
        // Shows that the values below held because the answer was refused, not because no request
        // was sent.
        EXPECT_EQ(server.requests().size(), before + 1) << c.what;
        EXPECT_EQ(notice->storeVersion.get(), std::optional<std::string>("1.2")) << c.what;
        EXPECT_EQ(defaults->string(MobileAppNotice::latestKey), std::optional<std::string>("1.2")) << c.what;
        EXPECT_EQ(defaults->object(MobileAppNotice::checkedKey), checked) << c.what;
    }
}

TEST_F(MobileAppNoticeTest, AsksAtMostEverySixHoursAndAFutureDateCountsAsNone) {
    const double now = clock.wallSinceReference();
    struct Case {
        const char* what;
        std::optional<double> checked;
        bool asks;
    };
    // The clock stands still, so the edges are exact: 21599 seconds is under the spacing and
    // skips, 21600 is not and asks. The future date gives -3600, which counts as no date.
    const Case cases[] = {
        {"never checked", std::nullopt, true},        {"an hour ago", now - 3600, false},
        {"just under six hours", now - 21599, false}, {"exactly six hours", now - 21600, true},
        {"an hour in the future", now + 3600, true},
    };
    auto notice = make();
    for (const auto& c : cases) {
        if (c.checked) {
            defaults->set(MobileAppNotice::checkedKey, *c.checked);
        } else {
            defaults->remove(MobileAppNotice::checkedKey);
        }
        // Queued even when no request is expected. The leftovers do no harm, since all the answers
        // in this test are the same.
        server.answer(200, R"({"results":[{"version":"1.1"}]})");
        const auto before = server.requests().size();
        check(*notice);
        EXPECT_EQ(server.requests().size() - before, c.asks ? 1u : 0u) << c.what;
    }
}

TEST_F(MobileAppNoticeTest, TheRequestCarriesTheRegionInLowerCaseOnlyWhenThereIsOne) {
    server.answer(200, R"({"results":[{"version":"1.1"}]})");
    check(*make("KR"));
    defaults->remove(MobileAppNotice::checkedKey);
    server.answer(200, R"({"results":[{"version":"1.1"}]})");
    check(*make(std::nullopt));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The address already has a query, so the region is joined with "&" and not "?".
    EXPECT_EQ(requests[0], "GET /lookup?id=6740000001&country=kr HTTP/1.1");
    EXPECT_EQ(requests[1], "GET /lookup?id=6740000001 HTTP/1.1");
}

TEST_F(MobileAppNoticeTest, ADismissedNoticeStaysHiddenAcrossRestarts) {
    server.answer(200, R"({"results":[{"version":"1.2"}]})");
    auto notice = make();
    check(*notice);
    ASSERT_EQ(notice->version.get(), std::optional<std::string>("1.2"));
    notice->dismiss();
    EXPECT_EQ(notice->version.get(), std::nullopt);
    EXPECT_EQ(defaults->string(MobileAppNotice::dismissedKey), std::optional<std::string>("1.2"));
    EXPECT_EQ(make()->version.get(), std::nullopt);  // a new start reads the same settings

    // Dismissing with no banner forgets what was dismissed.
    notice->dismiss();
    // The key is removed, not overwritten, and with it gone the 1.2 banner is published again.
    EXPECT_FALSE(defaults->contains(MobileAppNotice::dismissedKey));
}

TEST(VersionComparisonTest, ComparesNumberByNumber) {
    struct Case {
        const char* candidate;
        const char* other;
        bool newer;
    };
    // Parts compare as numbers, so 10 beats 9. Empty parts are dropped, which makes "1..2" equal
    // 1.2, while "x" and a number too big for 64 bits count as 0, so the long row of nines is not
    // newer than 1.
    const Case cases[] = {
        {"1.10", "1.9", true},  {"1.9", "1.10", false}, {"1.2", "1.2.0", false}, {"1.2.0", "1.2", false},
        {"1.2.1", "1.2", true}, {"1.x", "1.0", false},  {"1..2", "1.2", false},  {".1.2", "1.2", false},
        {"2", "1.99", true},    {"-1", "0", false},     {"+3", "2", true},       {"99999999999999999999", "1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MobileAppNotice::isNewer(c.candidate, c.other), c.newer) << c.candidate << " vs " << c.other;
    }
}

TEST(LocaleRegionTest, ReadsTheRegionOfTheLocale) {
    struct Case {
        const char* lang;
        std::optional<std::string> region;
    };
    // The text is cut at the first "." or "@" before the underscore is sought: "de_DE@euro"
    // becomes "de_DE" and gives DE, while "C.UTF-8" becomes "C" and has no region.
    const Case cases[] = {{"ko_KR.UTF-8", "KR"}, {"de_DE@euro", "DE"}, {"C.UTF-8", std::nullopt}, {"en", std::nullopt}};
    const char* saved = std::getenv("LANG");
    // Copied because the setenv() calls below may invalidate the pointer getenv() returned.
    const std::string savedText = saved ? saved : "";
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    for (const auto& c : cases) {
        ::setenv("LANG", c.lang, 1);
        EXPECT_EQ(MobileAppNotice::localeRegion(), c.region) << c.lang;
    }
    if (saved)
        ::setenv("LANG", savedText.c_str(), 1);
    else
        ::unsetenv("LANG");
}

}  // namespace
}  // namespace tovrelin::app
