/*
 * Exercises the settings store against real files in throwaway folders, then the reading of
 * Info.json and the capture of log entries. The store tests open a second UserDefaults on the same
 * path to prove that values went through the disk and not just through memory.
 */
#include "base/defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/app_info.h"
#include "base/log.h"

namespace tovrelin {
namespace {

// Gives each test a folder of its own and deletes it with its contents at the end of the scope.
// Declare it before the objects that use the folder, so that it is destroyed after them.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/tovrelin-defaults-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST(UserDefaultsTest, AbsentIsNotFalseAndValuesSurviveReopening) {
    TempDir dir;
    // The sub folder does not exist yet, so the first set also has to create it.
    const auto file = dir.path() + "/sub/defaults.json";
    {
        UserDefaults defaults(file);
        EXPECT_FALSE(defaults.optionalBool("direct.sharingWanted").has_value());
        EXPECT_FALSE(defaults.boolean("direct.sharingWanted"));
        defaults.set("direct.sharingWanted", false);
        defaults.set("appLanguage", "ko");
        defaults.set("webPreviewPorts", Json::array({3000, 5173}));
        EXPECT_EQ(defaults.optionalBool("direct.sharingWanted"), false);
    }
    UserDefaults reopened(file);
    EXPECT_EQ(reopened.optionalBool("direct.sharingWanted"), false);
    EXPECT_EQ(reopened.string("appLanguage"), "ko");
    EXPECT_EQ(reopened.object("webPreviewPorts"), Json::array({3000, 5173}));
    // Wrong kinds read as absent rather than as a converted value.
    EXPECT_FALSE(reopened.optionalBool("appLanguage").has_value());
    EXPECT_FALSE(reopened.string("direct.sharingWanted").has_value());

    struct stat status {};
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    // The mask drops the file type bits and leaves the permissions, which must match the 0600 that
    // save asks for.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(UserDefaultsTest, ObserversHearChangesUntilCancelled) {
    TempDir dir;
    UserDefaults defaults(dir.path() + "/defaults.json");
    // Declared before the subscription because the callback holds a reference to it.
    std::vector<std::string> keys;
    auto subscription = defaults.observe([&](const std::string& key) { keys.push_back(key); });
    defaults.set("a", 1);
    defaults.remove("a");
    defaults.remove("a");  // nothing changed: no notice
    subscription.cancel();
    defaults.set("b", 2);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "a"}));
}

TEST(UserDefaultsTest, BrokenFileReadsAsEmpty) {
    TempDir dir;
    const auto file = dir.path() + "/defaults.json";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the store reads it.
    std::ofstream(file) << "{not json";
    chmod(file.c_str(), 0600);
    UserDefaults defaults(file);
    EXPECT_FALSE(defaults.contains("anything"));
    // A change after a failed parse must replace the broken text with valid JSON, which the
    // reopened store confirms.
    defaults.set("x", true);
    UserDefaults reopened(file);
    EXPECT_EQ(reopened.optionalBool("x"), true);
}

TEST(AppInfoTest, ReadsInfoJsonAndNamesTheBridgeTool) {
    TempDir dir;
    std::ofstream(dir.path() + "/Info.json")
        << R"({"CFBundleDisplayName":"Tovrelin","TovrelinCloudNotificationsEnabled":true,"N":3})";
    auto info = AppInfo::load(dir.path());
    EXPECT_EQ(info.string("CFBundleDisplayName"), "Tovrelin");
    EXPECT_TRUE(info.boolean("TovrelinCloudNotificationsEnabled"));
    // The number 3 is converted neither to true nor to the text "3".
    EXPECT_FALSE(info.boolean("N"));
    EXPECT_FALSE(info.string("N").has_value());
    EXPECT_EQ(info.bridgeToolPath(), dir.path() + "/Resources/Tools/TovrelinTaskBridge");
    // A missing folder gives an object without values instead of an exception.
    EXPECT_FALSE(AppInfo::load(dir.path() + "/missing").string("CFBundleDisplayName").has_value());
}

TEST(LogCaptureTest, CapturesSubsystemCategoryAndLevel) {
    LogCapture capture;
    Logger("dev.tovrelin.remote-desktop", "access").notice("screen access granted");
    Logger("dev.tovrelin.direct", "punch").debug("punch started");
    auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].subsystem, "dev.tovrelin.remote-desktop");
    EXPECT_EQ(entries[0].category, "access");
    // A notice is recorded at the level named Default.
    EXPECT_EQ(entries[0].level, LogLevel::Default);
    EXPECT_EQ(entries[1].level, LogLevel::Debug);
    EXPECT_TRUE(capture.contains("punch"));
}

}  // namespace
}  // namespace tovrelin
