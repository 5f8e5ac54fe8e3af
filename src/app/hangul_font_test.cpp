#include "app/hangul_font.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tovrelin::app {
namespace {

// Fonts of the packages the tests install (scripts/deps/test/app.txt), each asked alone: a Latin
// font is no font for Korean, a CJK one is.
TEST(HangulFontTest, OnlyAFontWithHangulCounts) {
    struct Case {
        const char* what;
        std::vector<std::string> files;
        const char* package;  // where the font comes from
        bool hangul;
    };
    const Case cases[] = {
        {"no font", {}, "", false},
        {"a Latin font", {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"}, "fonts-dejavu-core", false},
        {"a CJK font", {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"}, "fonts-noto-cjk", true},
        {"both",
         {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"},
         "fonts-dejavu-core, fonts-noto-cjk",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& file : c.files) ASSERT_TRUE(std::filesystem::exists(file)) << file << " (" << c.package << ")";
        EXPECT_EQ(hangulFontAmong(c.files), c.hangul);
    }
}

}  // namespace
}  // namespace tovrelin::app
