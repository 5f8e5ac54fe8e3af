/*
 * Checks the translation table first and then L, which looks texts up in it. The table tests walk
 * translationRows() and compare it with the two maps made for lookup: translations(), keyed by the
 * Korean text, and reverseTranslations(), keyed by the English one. The lookup tests run L on
 * single cases, each with its own language and display name, and a final sweep runs it over the
 * whole table in both languages. The row counts and the list of shared English texts depend on
 * each other, so a change to the table may need both updated.
 */
#include "language/text_lookup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/app_info.h"
#include "language/translations.h"

namespace tovrelin::language {
namespace {

using ::testing::UnorderedElementsAreArray;

// Application info whose only value is the display name. It takes any Json, so a case can also
// supply a name that is not text.
AppInfo appNamed(Json displayName) { return AppInfo("", Json{{std::string(kDisplayNameKey), std::move(displayName)}}); }

// ---------------------------------------------------------------------------------------------
// The table itself

TEST(TranslationTableTest, HoldsEveryRowWithDistinctKoreanTexts) {
    EXPECT_EQ(translationRows().size(), 1175u);
    EXPECT_EQ(translations().size(), 1175u);  // a repeated Korean text would collapse two rows
    // Follows from the shared texts listed below: 12 English texts cover 26 rows, so 14 rows get
    // no entry of their own, and 1175 - 14 = 1161. A new row raises the two counts above by one,
    // but this count only if its English text is new.
    EXPECT_EQ(reverseTranslations().size(), 1161u);
}

// The English texts that several rows share, each with its rows in table order. Every other
// English text belongs to exactly one row.
const std::vector<std::pair<std::string, std::vector<std::string>>> kSharedEnglishTexts = {
    {"Fit", {"화면 맞춤", "화면에 맞춤"}},
    {"Scan Mac QR", {"Mac QR 스캔", "Mac 등록 QR 스캔"}},
    {"Ready", {"준비됨", "사용 가능"}},
    {"Display", {"표시", "화면 선택"}},
    {"Away from home", {"집 밖에서 연결", "집 밖", "집 밖에서"}},
    {"Download", {"받기", "다운로드"}},
    {"Upload", {"올리기", "업로드"}},
    {"Devices", {"기기", "기기 목록", "기기 등록"}},
    {"Remove", {"지우기", "제거"}},
    {"Set up your home connection", {"집 연결 준비하기", "집 연결을 준비해보세요"}},
    {"Remove Home", {"집 등록 삭제", "집 등록 지우기"}},
    {"Move Tovrelin.app to Applications, then open it again.",
     {"Tovrelin.app을 응용 프로그램 폴더로 옮긴 뒤 실행해주세요.",
      "Tovrelin.app을 응용 프로그램 폴더로 옮긴 후 다시 실행해주세요."}},
};

TEST(TranslationTableTest, OnlyTheKnownEnglishTextsAreShared) {
    std::map<std::string, std::vector<std::string>> rowsByEnglish;
    // Rows are appended as they are visited, so each list of Korean texts keeps the table order
    // that the expected list is written in.
    for (const TranslationRow& row : translationRows()) {
        rowsByEnglish[std::string(row.english)].emplace_back(row.korean);
    }
    std::vector<std::pair<std::string, std::vector<std::string>>> shared;
    for (auto& [english, koreans] : rowsByEnglish) {
        if (koreans.size() > 1) shared.emplace_back(english, koreans);
    }
    // The order of the English texts is ignored, since the map sorted them by text. The Korean
    // texts within one entry are compared in order, so swapping two rows that share an English
    // text fails here.
    EXPECT_THAT(shared, UnorderedElementsAreArray(kSharedEnglishTexts));
}

TEST(TranslationTableTest, ReverseLookupGivesTheRowOrTheFirstSharingRow) {
    std::map<std::string_view, std::string_view> firstKoreanOfEnglish;
    // emplace leaves an existing key alone, so the first row in table order stays. "Devices" keeps
    // "기기"; the later "기기 목록" and "기기 등록" change nothing.
    for (const TranslationRow& row : translationRows()) firstKoreanOfEnglish.emplace(row.english, row.korean);
    for (const auto& [english, koreans] : kSharedEnglishTexts) {
        EXPECT_EQ(reverseTranslations().at(english), koreans.front()) << english;
    }
    // The loop above checks the written list, this one the rule for the whole table: each English
    // text leads to its first row, and each Korean text to its own row.
    for (const TranslationRow& row : translationRows()) {
        ASSERT_TRUE(reverseTranslations().contains(row.english)) << row.english;
        EXPECT_EQ(reverseTranslations().at(row.english), firstKoreanOfEnglish.at(row.english)) << row.english;
        EXPECT_EQ(translations().at(row.korean), row.english) << row.korean;
    }
}

// Callers join rows with values and fill nothing themselves; whatever a Korean row carries for
// them must be in its English row too.
TEST(TranslationTableTest, EnglishRowsKeepPlaceholdersEdgeBlanksAndLineBreaks) {
    // Collects each "%@" and "%d" in order of appearance. "%d분 전" gives one entry, "%d"; a percent
    // sign followed by any other character is passed over.
    auto placeholders = [](std::string_view text) {
        std::vector<std::string_view> found;
        for (std::size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 1)) {
            // The size check comes first, so a percent sign at the very end of a text does not
            // read past it.
            if (at + 1 < text.size() && (text[at + 1] == '@' || text[at + 1] == 'd'))
                found.push_back(text.substr(at, 2));
        }
        return found;
    };
    auto lineBreaks = [](std::string_view text) { return std::count(text.begin(), text.end(), '\n'); };
    for (const TranslationRow& row : translationRows()) {
        SCOPED_TRACE(std::string(row.korean));
        // front() and back() below need a character to look at, so an empty text ends the test
        // here instead of only being recorded.
        ASSERT_FALSE(row.korean.empty());
        ASSERT_FALSE(row.english.empty());
        // Compares the sequences and not just the counts, so a translation that needs two
        // different placeholders the other way round would fail.
        EXPECT_EQ(placeholders(row.english), placeholders(row.korean));
        // Either both texts have a blank at this edge or neither has. How many blanks there are is
        // not compared.
        EXPECT_EQ(row.english.front() == ' ', row.korean.front() == ' ');
        EXPECT_EQ(row.english.back() == ' ', row.korean.back() == ' ');
        EXPECT_EQ(lineBreaks(row.english), lineBreaks(row.korean));
        // The earlier product name is never a row: lookups rewrite it to the current one first.
        EXPECT_EQ(row.korean.find(kEarlierProductName), std::string_view::npos);
        EXPECT_EQ(row.english.find(kEarlierProductName), std::string_view::npos);
    }
}

// Rows whose bytes are easy to lose on the way from the data file: blanks at the edges, line
// breaks, typographic apostrophes and arrows, placeholders, and rows written in English.
TEST(TranslationTableTest, DelicateRowsArriveByteForByte) {
    // Neighbouring literals join into one text with nothing between them, so a row wrapped over
    // two source lines has a line break only where \n is written. Rows written in English carry
    // the same text on both sides.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"iPhone·iPad 앱 ", "iPhone and iPad app "},
        {" 업데이트", " update"},
        {"업데이트: Tovrelin ", "Update to Tovrelin "},
        {"파일이 너무 큽니다. 최대 크기: ", "This file is too large. Maximum size: "},
        {"카메라를 사용할 수 없습니다.\n설정에서 카메라 권한을 허용하거나\n등록 파일을 가져와주세요.",
         "Camera unavailable.\nAllow camera access in Settings\nor import a pairing file."},
        {"개발용 · 최대 32대 · IPv4 인터넷\n집 공유기의 IP 예약 및 UDP 51820 설정이 필요합니다.",
         "Development build · Up to 32 devices · IPv4 internet\nReserve the home Mac’s router IP and forward UDP "
         "port 51820."},
        {"Mac과 Tovrelin를 켜고 메뉴 막대에서 ‘Mac 연결 허용’을 켜세요. Mac은 같은 공유기에 유선으로 연결해도 됩니다.",
         "Keep your Mac and Tovrelin running, then turn on Allow Mac Connections in the menu bar. Your Mac can also "
         "use Ethernet on the same router."},
        {"설정 → 알림 → Tovrelin에서 알림을 허용하세요.",
         "Allow notifications in Settings → Notifications → Tovrelin."},
        {"Tovrelin 메뉴바 → 집 인터넷 제공 → 서버 관리 권한 설정…",
         "Tovrelin menu bar → Share home internet → Set Up Server Access…"},
        {"iPhone의 Tovrelin에서 ‘집 등록’을 누르고 이 QR을 스캔하세요.",
         "In Tovrelin on your iPhone, choose “Scan Home QR Code” and scan this code."},
        {"이 기기에 %@ 계정의 터미널 접근도 허용합니다.", "Also allow this device to access the terminal as %@."},
        {"마지막 기기 응답 · %d분 전", "Device last responded %d minutes ago"},
        {"Mac", "Mac"},
        {"SSH key files could not be updated safely. Check ~/.ssh ownership and permissions.",
         "SSH key files could not be updated safely. Check ~/.ssh ownership and permissions."},
        {"Turn on Remote Login on this Mac before requesting automatic terminal setup.",
         "Turn on Remote Login on this Mac before requesting automatic terminal setup."},
    };
    for (const auto& [korean, english] : rows) {
        auto found = translations().find(korean);
        // Must be an ASSERT: the next line dereferences the iterator, which is not allowed at
        // end().
        ASSERT_NE(found, translations().end()) << korean;
        EXPECT_EQ(found->second, english);
    }
}

// ---------------------------------------------------------------------------------------------
// The lookup

struct LookupCase {
    const char* what;
    std::string text;
    AppLanguage language;
    Json displayName;  // null: no display name at all
    std::string expected;
};

// Failure messages show the label instead of the struct's raw bytes.
void PrintTo(const LookupCase& c, std::ostream* out) { *out << c.what; }

class TextLookupTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(TextLookupTest, GivesTheTextForTheLanguage) {
    const LookupCase& c = GetParam();
    // A null goes to the default AppInfo because appNamed would store it as a value under the key.
    // The key would then be present with a value that is not text, which is a different case from
    // having no name.
    const AppInfo info = c.displayName.is_null() ? AppInfo() : appNamed(c.displayName);
    EXPECT_EQ(L(c.text, c.language, info), c.expected);
}

// The two display names the cases choose between. With kCurrentName, L leaves the product name in
// its result as it is; with kEarlierName, it replaces it in the result.
const Json kCurrentName = "Tovrelin";
const Json kEarlierName = "Sarnowe";
constexpr auto kEnglish = AppLanguage::english;
constexpr auto kKorean = AppLanguage::korean;

// The product name cases cover two independent steps of L. Before the lookup, "Sarnowe 설정" becomes
// the key "Tovrelin 설정" and finds "Tovrelin Settings"; after it, the earlier display name turns
// that into "Sarnowe Settings". A miss skips only the first effect: "Sarnowe 아닌 문장" returns as
// passed, while "Tovrelin 아닌 문장" is still rewritten under the earlier display name. Both steps
// compare exact case, and a display name that is an array, even one holding "Sarnowe", counts as
// no match.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextLookupTest,
    ::testing::Values(
        LookupCase{"empty text, English", "", kEnglish, kCurrentName, ""},
        LookupCase{"empty text, Korean", "", kKorean, kCurrentName, ""},
        LookupCase{"Korean row in English", "연결 끊기", kEnglish, kCurrentName, "Disconnect"},
        LookupCase{"Korean row in Korean", "연결 끊기", kKorean, kCurrentName, "연결 끊기"},
        LookupCase{"English row in Korean", "Disconnect", kKorean, kCurrentName, "연결 끊기"},
        LookupCase{"English row in English", "Disconnect", kEnglish, kCurrentName, "Disconnect"},
        LookupCase{"shared English text gives its first row", "Devices", kKorean, kCurrentName, "기기"},
        LookupCase{"three-way shared English text", "Away from home", kKorean, kCurrentName, "집 밖에서 연결"},
        LookupCase{"Mac in English", "Mac", kEnglish, kCurrentName, "Mac"},
        LookupCase{"Mac in Korean", "Mac", kKorean, kCurrentName, "Mac"},
        LookupCase{"row written in English, Korean",
                   "Turn on Remote Login on this Mac before requesting automatic terminal setup.", kKorean,
                   kCurrentName, "Turn on Remote Login on this Mac before requesting automatic terminal setup."},
        LookupCase{"not a row, English", "아무 데도 없는 문장", kEnglish, kCurrentName, "아무 데도 없는 문장"},
        LookupCase{"not a row, Korean", "Nowhere in the table", kKorean, kCurrentName, "Nowhere in the table"},
        LookupCase{"edge blank is part of the row", "iPhone·iPad 앱 ", kEnglish, kCurrentName, "iPhone and iPad app "},
        // The same words without the blank are a row of their own, with an English text without one.
        LookupCase{"without its edge blank it is another row", "iPhone·iPad 앱", kEnglish, kCurrentName,
                   "iPhone and iPad App"},
        LookupCase{"trailing blank row", "경로를 복사했습니다: ", kEnglish, kCurrentName, "Path copied: "},
        LookupCase{"without its edge blank it is no row", "경로를 복사했습니다:", kEnglish, kCurrentName,
                   "경로를 복사했습니다:"},
        LookupCase{"blank added to a row makes no row", "연결 끊기 ", kEnglish, kCurrentName, "연결 끊기 "},
        LookupCase{"leading blank row", " 업데이트", kEnglish, kCurrentName, " update"},
        LookupCase{"leading blank row backwards", " update", kKorean, kCurrentName, " 업데이트"},
        LookupCase{"placeholders come back unfilled", "최근 기기 응답 · %d초 전", kEnglish, kCurrentName,
                   "Device responded %d seconds ago"},
        LookupCase{"placeholder row backwards", "Automatic terminal setup included · %@", kKorean, kCurrentName,
                   "터미널 자동 등록 포함 · %@"},
        LookupCase{"line-break row", "Camera unavailable.\nAllow camera access in Settings\nor import a pairing file.",
                   kKorean, kCurrentName,
                   "카메라를 사용할 수 없습니다.\n설정에서 카메라 권한을 허용하거나\n등록 파일을 가져와주세요."},
        LookupCase{"earlier name is looked up as the current one", "Sarnowe 설정", kEnglish, kCurrentName,
                   "Tovrelin Settings"},
        LookupCase{"earlier name backwards", "Sarnowe Settings", kKorean, kCurrentName, "Tovrelin 설정"},
        LookupCase{"earlier name in a non-row comes back as passed", "Sarnowe 아닌 문장", kEnglish, kCurrentName,
                   "Sarnowe 아닌 문장"},
        LookupCase{"earlier display name, English", "Tovrelin 설정", kEnglish, kEarlierName, "Sarnowe Settings"},
        LookupCase{"earlier display name, Korean", "Tovrelin Settings", kKorean, kEarlierName, "Sarnowe 설정"},
        LookupCase{"earlier display name, Korean row in Korean", "Tovrelin 설정", kKorean, kEarlierName,
                   "Sarnowe 설정"},
        LookupCase{"earlier display name rewrites non-rows too", "Tovrelin 아닌 문장", kEnglish, kEarlierName,
                   "Sarnowe 아닌 문장"},
        LookupCase{"earlier display name and earlier name in the text", "Sarnowe 설정", kEnglish, kEarlierName,
                   "Sarnowe Settings"},
        LookupCase{"every occurrence is rewritten",
                   "macOS 승인이 필요하면 ‘macOS 승인 화면 열기’에서 Sarnowe를 허용하세요. 공유기 관리자 계정도 "
                   "준비하세요. 비밀번호는 Sarnowe에 입력하지 않습니다.",
                   kEnglish, kEarlierName,
                   "If macOS approval is needed, click Open macOS Approval and allow Sarnowe. Have your router "
                   "administrator login ready. Do not enter that password in Sarnowe."},
        LookupCase{"lower-case name is not the earlier name", "sarnowe 설정", kEnglish, kCurrentName, "sarnowe 설정"},
        LookupCase{"lower-case name is not rewritten", "tovrelin 설정", kEnglish, kEarlierName, "tovrelin 설정"},
        LookupCase{"lower-case display name is another name", "Tovrelin 설정", kEnglish, Json("sarnowe"),
                   "Tovrelin Settings"},
        LookupCase{"display name that is not text", "Tovrelin 설정", kEnglish, Json::array({"Sarnowe"}),
                   "Tovrelin Settings"},
        LookupCase{"no display name", "Tovrelin 설정", kEnglish, Json(nullptr), "Tovrelin Settings"}),
    [](const ::testing::TestParamInfo<LookupCase>& info) {
        // gtest does not accept blanks or punctuation in a test name, so "Mac in English" becomes
        // "Mac_in_English". Labels have to stay distinct after this change: "a b" and "a-b" would
        // both become "a_b", and duplicate names are refused.
        std::string name;
        // isalnum is undefined for negative values other than EOF, which a plain char can hold,
        // hence the cast.
        for (char c : std::string(info.param.what)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

// Over the whole table: a row's own text in its own language is never turned into something else,
// which would happen if an English text of one row were the Korean text of another.
TEST(TextLookupSweepTest, EveryRowTranslatesAndStaysPutInItsOwnLanguage) {
    // With the current display name L does not rewrite its results, so they can be compared with
    // the rows directly.
    const AppInfo info = appNamed(kCurrentName);
    for (const TranslationRow& row : translationRows()) {
        SCOPED_TRACE(std::string(row.korean));
        EXPECT_EQ(L(row.korean, kEnglish, info), row.english);
        // A Korean text is normally no key of the reverse table, so L misses and returns it as
        // passed. A row written in English, such as "Mac", is found there and has to lead back to
        // itself.
        EXPECT_EQ(L(row.korean, kKorean, info), row.korean);
        EXPECT_EQ(L(row.english, kEnglish, info), row.english);
        // Going to English and back need not end at the same row: "기기 목록" gives "Devices", which
        // gives "기기". The expected text is therefore taken from the reverse table and not from
        // row.korean.
        EXPECT_EQ(L(row.english, kKorean, info), reverseTranslations().at(row.english));
    }
}

}  // namespace
}  // namespace tovrelin::language
