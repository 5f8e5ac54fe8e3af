/*
 * Checks how a language is named, coded as JSON, stored and read back, and how the choice decides
 * the text that L returns. Tests of the stored value open a UserDefaults on a file in a temporary
 * directory, so they start with nothing chosen. The font test works instead on the standard
 * defaults and the process-wide showable flag, because current() takes no arguments and reads
 * exactly those two.
 */
#include "language/app_language.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/app_info.h"
#include "base/defaults.h"
#include "language/text_lookup.h"

namespace tovrelin::language {
namespace {

// Owns a new directory for one test's defaults file and deletes it, contents included, when it
// goes out of scope. Declare it before the UserDefaults that uses the file: locals are destroyed
// in reverse order, so the directory then outlives that object.
class TempDefaults {
public:
    TempDefaults() {
        // A writable array, not a pointer to a literal, because mkdtemp overwrites the X
        // characters with the name it picked.
        char pattern[] = "/tmp/tovrelin-language-XXXXXX";
        // mkdtemp returns a pointer into the local pattern, so the path is copied into the string
        // before that array goes away.
        directory_ = mkdtemp(pattern);
    }
    ~TempDefaults() { std::filesystem::remove_all(directory_); }
    std::string file() const { return directory_ + "/defaults.json"; }

private:
    std::string directory_;
};

TEST(AppLanguageTest, CasesInPickerOrderWithTheirNames) {
    ASSERT_EQ(allAppLanguages.size(), 2u);
    EXPECT_EQ(allAppLanguages[0], AppLanguage::english);
    EXPECT_EQ(allAppLanguages[1], AppLanguage::korean);
    // A bare AppLanguage::english is the enumerator and has no member functions, hence the
    // wrapping in AppLanguage here.
    EXPECT_EQ(AppLanguage(AppLanguage::english).rawValue(), "en");
    EXPECT_EQ(AppLanguage(AppLanguage::english).name(), "English");
    EXPECT_EQ(AppLanguage(AppLanguage::english).locale(), "en");
    EXPECT_EQ(AppLanguage(AppLanguage::korean).rawValue(), "ko");
    EXPECT_EQ(AppLanguage(AppLanguage::korean).name(), "한국어");
    EXPECT_EQ(AppLanguage(AppLanguage::korean).locale(), "ko");
    EXPECT_EQ(AppLanguage::preferenceKey, "appLanguage");
}

TEST(AppLanguageTest, RawValueMustMatchExactly) {
    EXPECT_EQ(AppLanguage::fromRawValue("en"), AppLanguage(AppLanguage::english));
    EXPECT_EQ(AppLanguage::fromRawValue("ko"), AppLanguage(AppLanguage::korean));
    // Near misses of the raw values. Folding case would let "KO" through, trimming blanks " ko",
    // and matching by prefix "kor" and "ko-KR".
    for (const char* text : {"", "EN", "Ko", "KO", " ko", "ko ", "kor", "ko-KR", "english", "korean"}) {
        EXPECT_FALSE(AppLanguage::fromRawValue(text).has_value()) << '"' << text << '"';
    }
}

TEST(AppLanguageTest, CodedAsItsRawValue) {
    EXPECT_EQ(writeJson(AppLanguage(AppLanguage::korean).toJson()), "\"ko\"");
    EXPECT_EQ(writeJson(AppLanguage(AppLanguage::english).toJson()), "\"en\"");
    EXPECT_EQ(AppLanguage::fromJson(Json("ko")), AppLanguage::korean);
    EXPECT_EQ(AppLanguage::fromJson(Json("en")), AppLanguage::english);
    // The three strings get past the type check and fail in fromRawValue; the number, the null and
    // the array fail the type check itself. An array holding "ko" is still not a string, so it is
    // rejected too.
    for (const Json& bad : {Json("KO"), Json("english"), Json(""), Json(1), Json(nullptr), Json::array({"ko"})}) {
        EXPECT_THROW(AppLanguage::fromJson(bad), JsonError) << bad.dump();
    }
}

TEST(AppLanguageTest, HashIsTheHashOfTheRawValue) {
    EXPECT_EQ(std::hash<AppLanguage>{}(AppLanguage::korean), std::hash<std::string_view>{}("ko"));
    EXPECT_EQ(std::hash<AppLanguage>{}(AppLanguage::english), std::hash<std::string_view>{}("en"));
}

struct StoredCase {
    const char* what;
    Json stored;  // null: the key is absent
    AppLanguage expected;
};

// gtest finds this overload by argument-dependent lookup and prints the label in place of the
// struct's raw bytes.
void PrintTo(const StoredCase& c, std::ostream* out) { *out << c.what; }

class AppLanguageSelectedTest : public ::testing::TestWithParam<StoredCase> {};

TEST_P(AppLanguageSelectedTest, OnlyExactlyKoSelectsKorean) {
    TempDefaults temp;
    UserDefaults defaults(temp.file());
    // For the null case nothing is written, so selected() meets an absent key and not a stored
    // null.
    if (!GetParam().stored.is_null()) defaults.set(AppLanguage::preferenceKey, GetParam().stored);
    EXPECT_EQ(AppLanguage::selected(defaults).rawValue(), GetParam().expected.rawValue());
}

// The label of each case becomes part of the test's name, so labels must be unique and hold no
// blanks or punctuation other than the underscore.
INSTANTIATE_TEST_SUITE_P(Stored, AppLanguageSelectedTest,
                         ::testing::Values(StoredCase{"absent", Json(nullptr), AppLanguage::english},
                                           StoredCase{"ko", Json("ko"), AppLanguage::korean},
                                           StoredCase{"en", Json("en"), AppLanguage::english},
                                           StoredCase{"upper_case", Json("KO"), AppLanguage::english},
                                           StoredCase{"mixed_case", Json("Ko"), AppLanguage::english},
                                           StoredCase{"leading_blank", Json(" ko"), AppLanguage::english},
                                           StoredCase{"trailing_blank", Json("ko "), AppLanguage::english},
                                           StoredCase{"trailing_newline", Json("ko\n"), AppLanguage::english},
                                           StoredCase{"region", Json("ko-KR"), AppLanguage::english},
                                           StoredCase{"other_code", Json("ja"), AppLanguage::english},
                                           StoredCase{"empty", Json(""), AppLanguage::english},
                                           StoredCase{"not_text", Json(true), AppLanguage::english},
                                           StoredCase{"array", Json::array({"ko"}), AppLanguage::english}),
                         [](const ::testing::TestParamInfo<StoredCase>& info) { return std::string(info.param.what); });

// Nothing is remembered between lookups: a change shows at the next call, as the settings window's
// picker relies on.
TEST(AppLanguageTest, ChoiceIsReadAfreshAtEveryUse) {
    TempDefaults temp;
    UserDefaults defaults(temp.file());
    const AppInfo info;
    // Calls selected() again at each use, so each expectation sees the latest write. The text is a
    // Korean one, so Korean returns it unchanged, while English, which an absent key also means,
    // returns "Disconnect".
    auto shown = [&] { return L("연결 끊기", AppLanguage::selected(defaults), info); };

    EXPECT_EQ(shown(), "Disconnect");
    defaults.set(AppLanguage::preferenceKey, "ko");
    EXPECT_EQ(shown(), "연결 끊기");
    defaults.set(AppLanguage::preferenceKey, "en");
    EXPECT_EQ(shown(), "Disconnect");
    defaults.set(AppLanguage::preferenceKey, "ko");
    EXPECT_EQ(shown(), "연결 끊기");
    defaults.remove(AppLanguage::preferenceKey);
    EXPECT_EQ(shown(), "Disconnect");

    // Written by another process (the file changes under us) and picked up once re-read.
    UserDefaults(temp.file()).set(AppLanguage::preferenceKey, "ko");
    defaults.reload();
    EXPECT_EQ(shown(), "연결 끊기");
}

// Without a font that has Hangul the texts stay English, whatever is chosen, and the choice is
// kept for when one is installed.
TEST(AppLanguageTest, KoreanFallsBackToEnglishWithoutAFontForIt) {
    struct Case {
        const char* stored;  // nullptr: nothing chosen
        bool showable;
        AppLanguage shown;
    };
    // Only in the second row do the choice and the shown language differ: selected() still gives
    // "ko" while current() gives English.
    const Case cases[] = {
        {"ko", true, AppLanguage::korean},
        {"ko", false, AppLanguage::english},
        {"en", false, AppLanguage::english},
        {nullptr, false, AppLanguage::english},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stored ? c.stored : "nothing") + (c.showable ? ", a font" : ", no font"));
        if (c.stored) {
            UserDefaults::standard().set(AppLanguage::preferenceKey, std::string(c.stored));
        } else {
            // The row before leaves "en" stored. Without the removal this row would pass on that
            // value and never try the absent key.
            UserDefaults::standard().remove(AppLanguage::preferenceKey);
        }
        AppLanguage::setKoreanShowable(c.showable);
        EXPECT_EQ(AppLanguage::current(), c.shown);
        EXPECT_EQ(AppLanguage::selected(UserDefaults::standard()).rawValue(), c.stored ? c.stored : "en")
            << "the choice itself is kept";
    }
    // Both settings outlive this test within the process, so the flag returns to its initial true
    // and the key is removed before other tests run.
    AppLanguage::setKoreanShowable(true);
    UserDefaults::standard().remove(AppLanguage::preferenceKey);
}

}  // namespace
}  // namespace tovrelin::language
