/*
 * Checks the section's rows against literal texts in both languages, and its redraw callback
 * against a deliverer whose published values the tests set by hand. The fixture's deliverer is
 * built over a temporary folder, an in-memory database and a manual clock, and is not started, so
 * no delivery pass alters the values in between. The fixture's language field stands for the
 * user's choice and can change in the middle of a test.
 */
#include "task_delivery/mac_cloud_task_settings.h"

#include <gtest/gtest.h>

#include "base/testing/openssl_cli.h"
#include "platform/cloud/testing/fake_cloud_database.h"
#include "terminal/cloud_task_signing_key_storage.h"

namespace tovrelin::task_delivery {
namespace {

using language::AppLanguage;
using Section = MacCloudTaskSettingsSection;
using Style = Section::Style;

class MacCloudTaskSettingsTest : public ::testing::Test {
protected:
    MacCloudTaskSettingsTest() {
        MacCloudTaskEnvironment environment;
        environment.clock = &clock;
        environment.cloudEnabled = [] { return true; };
        // Captures the fixture, not a value, so a later assignment to the field is seen at the
        // next call.
        environment.language = [this] { return language; };
        environment.notificationRoot = (dir / "CloudTaskNotifications").string();
        environment.registryRoot = (dir / "Direct").string();
        environment.taskRoot = (dir / "TaskPush").string();
        environment.signingKeys = std::make_shared<terminal::InMemoryCloudTaskSigningKeys>();
        deliverer = std::make_unique<MacCloudTaskNotifications>(loop, database, environment);
    }

    // Members are destroyed in reverse order, so the folder, clock, database and loop must stay
    // above the deliverer that is built on them.
    tovrelin::testing::TempDir dir;
    ManualClock clock;
    cloud::FakeCloudDatabase database;
    MainLoop loop;
    AppLanguage language = AppLanguage::english;
    std::unique_ptr<MacCloudTaskNotifications> deliverer;
};

TEST_F(MacCloudTaskSettingsTest, RowsAndTextsInBothLanguages) {
    struct Case {
        AppLanguage language;
        Section expected;
    };
    const Case cases[] = {
        {AppLanguage::english,
         {"Task notifications",
          {{"Enable task notifications on your iPhone or iPad.", std::nullopt, Style::secondary},
           {"Registered Phones", "0", Style::standard},
           {"Receive alerts on devices using the same iCloud account. Task details are encrypted. Screen and "
            "terminal content are never uploaded.",
            std::nullopt, Style::calloutSecondary}}}},
        {AppLanguage::korean,
         {"작업 알림",
          {{"iPhone·iPad에서 작업 알림을 켜세요.", std::nullopt, Style::secondary},
           {"알림 등록 기기", "0", Style::standard},
           {"같은 iCloud 계정의 기기에서 받습니다. 작업 정보는 암호화되며 화면·터미널 내용은 올리지 않습니다.",
            std::nullopt, Style::calloutSecondary}}}},
    };
    for (const Case& test : cases) {
        language = test.language;
        // A new deliverer for each case, because the status text is stored in the language of the
        // moment it was set; a shared one would still show English in the Korean case.
        MacCloudTaskNotifications fresh(loop, database, [&] {
            MacCloudTaskEnvironment environment;
            environment.language = [&] { return test.language; };
            environment.signingKeys = std::make_shared<terminal::InMemoryCloudTaskSigningKeys>();
            return environment;
        }());
        MacCloudTaskSettings settings(fresh, [&] { return test.language; });
        EXPECT_EQ(settings.body(), test.expected) << test.language.rawValue();
    }
}

TEST_F(MacCloudTaskSettingsTest, FollowsTheDelivererAndTheLanguageOfEachDrawing) {
    MacCloudTaskSettings settings(*deliverer, [this] { return language; });
    int redraws = 0;
    Subscription redraw = settings.onChange([&] { ++redraws; });

    // The callback runs inside set(), so the counter is already 1 on the next line without running
    // the loop.
    deliverer->recipientCount.set(3);
    EXPECT_EQ(redraws, 1);
    EXPECT_EQ(settings.body().rows[1].value, "3");

    // The status keeps the language of the moment it was set; the rest follows the choice.
    language = AppLanguage::korean;
    // Changing the language calls no callback; only this new body() picks it up, while row 0 keeps
    // its English status.
    Section section = settings.body();
    EXPECT_EQ(section.header, "작업 알림");
    EXPECT_EQ(section.rows[0].text, "Enable task notifications on your iPhone or iPad.");
    EXPECT_EQ(section.rows[1].text, "알림 등록 기기");

    // The second redraw comes from the status, which shows that both values feed the same
    // callback.
    deliverer->status.set("changed");
    EXPECT_EQ(redraws, 2);
    redraw.cancel();
    // After the cancel a further count change must leave the counter at 2.
    deliverer->recipientCount.set(4);
    EXPECT_EQ(redraws, 2);
}

}  // namespace
}  // namespace tovrelin::task_delivery
