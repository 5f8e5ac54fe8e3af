/*
 * Tests the configuration check, the updater's start rules and the version text without any real
 * updater. FakeController stands in for one: it counts starts and checks, can be told to fail, and
 * echoes settings back through the observers it was given. The tests hand it to MacAppUpdater
 * through the factory, then compare the published properties with those counts.
 */
#include "updates/mac_app_updater.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/errors.h"

namespace tovrelin::updates {
namespace {

// Any 32 bytes will do, since fromInfo checks only the encoding and the length, not whether they
// form a usable key.
const std::string kKey = base64Encode(Bytes(32, 7));
const std::string kFeed = std::string("https://updates.tovrelin.dev/mac/") + kFeedFileName;

// Both parameters are Json rather than strings so that cases can pass 42 or true where text is
// expected.
Json info(Json feed, Json key) { return Json{{kFeedURLKey, std::move(feed)}, {kPublicKeyKey, std::move(key)}}; }

TEST(UpdateConfigurationTest, AcceptsOnlyAPlainHttpsFeedAndA32ByteKey) {
    struct Case {
        const char* what;
        Json info;
        bool accepted;
    };
    const std::string path = std::string("/mac/") + kFeedFileName;
    const Case cases[] = {
        {"well formed", info(kFeed, kKey), true},
        {"http", info("http://updates.tovrelin.dev" + path, kKey), false},
        {"port", info("https://updates.tovrelin.dev:8443" + path, kKey), false},
        {"query", info(kFeed + "?x=1", kKey), false},
        {"fragment", info(kFeed + "#top", kKey), false},
        {"user name", info("https://me@updates.tovrelin.dev" + path, kKey), false},
        {"other file", info("https://updates.tovrelin.dev/mac/feed.xml", kKey), false},
        {"no host", info("https:///mac/" + std::string(kFeedFileName), kKey), false},
        {"feed not text", info(42, kKey), false},
        {"31-byte key", info(kFeed, base64Encode(Bytes(31, 1))), false},
        {"33-byte key", info(kFeed, base64Encode(Bytes(33, 1))), false},
        {"key with a line break", info(kFeed, kKey.substr(0, 20) + "\n" + kKey.substr(20)), false},
        {"key not text", info(kFeed, true), false},
        {"keys missing", Json::object(), false},
    };
    for (const auto& c : cases) {
        // The label is printed on failure, which tells the table's rows apart.
        EXPECT_EQ(MacUpdateConfiguration::fromInfo(c.info).has_value(), c.accepted) << c.what;
    }
}

class FakeController : public UpdaterController {
public:
    // The counter belongs to the test because a controller that fails to start is destroyed inside
    // start(), and a count kept in it would be lost.
    explicit FakeController(int* starts, bool fails = false) : starts_(starts), fails_(fails) {}
    void startUpdater() override {
        // Counted before the throw, so failed attempts show up too.
        ++*starts_;
        if (fails_) throw Error("no updater");
    }
    void setAutomaticChecks(bool on) override {
        if (observers_.automaticChecks) observers_.automaticChecks(on);
    }
    void checkForUpdates() override { ++checks; }
    void observe(Observers observers) override {
        // Stored first, then each observer is called at once with a current value, as the
        // interface requires.
        observers_ = std::move(observers);
        observers_.canCheck(true);
        observers_.automaticChecks(false);
        observers_.lastCheck(std::nullopt);
    }
    int checks = 0;

private:
    int* starts_;
    bool fails_;
    Observers observers_;
};

TEST(UpdaterTest, StaysUnavailableWithoutAnUpdaterOutsideABundleOrWhenStartFails) {
    MacAppUpdater noUpdater;
    noUpdater.start(true, info(kFeed, kKey));
    EXPECT_TRUE(noUpdater.unavailable.get());

    int starts = 0;
    MacAppUpdater outside([&](const MacUpdateConfiguration&) { return std::make_unique<FakeController>(&starts); });
    outside.start(false, info(kFeed, kKey));
    EXPECT_TRUE(outside.unavailable.get());
    EXPECT_EQ(starts, 0);

    MacAppUpdater failing(
        [&](const MacUpdateConfiguration&) { return std::make_unique<FakeController>(&starts, true); });
    failing.start(true, info(kFeed, kKey));
    EXPECT_TRUE(failing.unavailable.get());
    failing.start(true, info(kFeed, kKey));  // a refused start may be tried again
    // Each attempt asks the factory for a new controller, and both add to the same counter.
    EXPECT_EQ(starts, 2);
}

TEST(UpdaterTest, StartsOnceMirrorsTheControllerAndChecksOnlyWhenItCan) {
    int starts = 0;
    FakeController* controller = nullptr;
    MacAppUpdater updater([&](const MacUpdateConfiguration&) {
        auto made = std::make_unique<FakeController>(&starts);
        // The updater owns the controller; this raw pointer stays valid because a successful start
        // keeps that object until the updater is destroyed.
        controller = made.get();
        return made;
    });
    updater.start(true, info(kFeed, kKey));
    // Returns at once because a controller is already held, so the count below stays at 1.
    updater.start(true, info(kFeed, kKey));
    EXPECT_EQ(starts, 1);
    EXPECT_FALSE(updater.unavailable.get());
    EXPECT_TRUE(updater.canCheckForUpdates.get());

    updater.setAutomaticChecks(true);
    // The value has gone from the updater to the fake, and back through the observer into the
    // property.
    EXPECT_TRUE(updater.automaticChecks.get());

    bool front = false;
    updater.checkForUpdates([&] { front = true; });
    EXPECT_TRUE(front);
    EXPECT_EQ(controller->checks, 1);

    // Set directly while the controller is still there, so the refusal below comes from this
    // property alone. Neither the bring-to-front callback nor the controller's check may run.
    updater.canCheckForUpdates = false;
    front = false;
    updater.checkForUpdates([&] { front = true; });
    EXPECT_FALSE(front);
    EXPECT_EQ(controller->checks, 1);
}

TEST(UpdaterTest, VersionTextShowsADashForWhatIsMissing) {
    EXPECT_EQ(versionText(Json{{"CFBundleShortVersionString", "1.4"}, {"CFBundleVersion", "57"}}), "1.4 (57)");
    EXPECT_EQ(versionText(Json{{"CFBundleShortVersionString", "1.4"}}), "1.4 (—)");
    // The number 1.4 is not converted to text; it counts as missing.
    EXPECT_EQ(versionText(Json{{"CFBundleShortVersionString", 1.4}, {"CFBundleVersion", "57"}}), "— (57)");
}

}  // namespace
}  // namespace tovrelin::updates
