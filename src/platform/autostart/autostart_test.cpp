#include "platform/autostart/autostart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"

namespace tovrelin::autostart {
namespace {

class AutostartTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tovrelin-autostart-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    void writeEntry(const std::string& text) {
        std::filesystem::create_directories(folder + "/autostart");
        std::ofstream(folder + "/autostart/" + XdgAutostart::kEntryName) << text;
    }

    std::string folder;
};

TEST_F(AutostartTest, RegisterWritesAStartableEntryAndUnregisterRemovesIt) {
    XdgAutostart item("/opt/My Apps/Tovrelin.app/Contents/MacOS/Tovrelin", folder);
    EXPECT_FALSE(item.enabled());
    item.registerItem();
    EXPECT_TRUE(item.enabled());
    std::ifstream in(item.entryPath());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("Exec=\"/opt/My Apps/Tovrelin.app/Contents/MacOS/Tovrelin\"\n"), std::string::npos) << text;
    item.unregisterItem();
    EXPECT_FALSE(item.enabled());
    item.unregisterItem();  // removing what is not there is no failure
}

TEST_F(AutostartTest, EntriesMadeElsewhereCountByTheirSwitches) {
    struct Case {
        const char* what;
        const char* entry;
        bool enabled;
    };
    const Case cases[] = {
        {"plain entry", "[Desktop Entry]\nType=Application\nExec=tovrelin\n", true},
        {"hidden", "[Desktop Entry]\nExec=tovrelin\nHidden=true\n", false},
        {"disabled for GNOME", "[Desktop Entry]\nExec=tovrelin\nX-GNOME-Autostart-enabled=false\n", false},
        {"hidden only in another group", "[Desktop Entry]\nExec=tovrelin\n[Desktop Action x]\nHidden=true\n", true},
        {"no entry group", "Exec=tovrelin\n", false},
    };
    XdgAutostart item("/usr/bin/tovrelin", folder);
    for (const auto& c : cases) {
        writeEntry(c.entry);
        EXPECT_EQ(item.enabled(), c.enabled) << c.what;
    }
}

TEST(AutostartExecTest, QuotesWhatTheEntryFormatReserves) {
    EXPECT_EQ(desktopExecQuoted("/a b/c"), "\"/a b/c\"");
    EXPECT_EQ(desktopExecQuoted("/a\"$`\\%/c"), "\"/a\\\"\\$\\`\\\\%%/c\"");
}

}  // namespace
}  // namespace tovrelin::autostart
