// L runs for every visible text on every redraw. These measure lookups per second in both
// directions over the whole table, the cost of a miss and of the earlier-name rewrite, the bare
// table probe underneath, and reading the language setting that callers pass at every call.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/app_info.h"
#include "base/defaults.h"
#include "language/app_language.h"
#include "language/text_lookup.h"
#include "language/translations.h"

namespace {

using tovrelin::AppInfo;
using tovrelin::Json;
using namespace tovrelin::language;

AppInfo appNamed(const char* name) { return AppInfo("", Json{{std::string(kDisplayNameKey), name}}); }

std::vector<std::string_view> koreanTexts() {
    std::vector<std::string_view> texts;
    for (const TranslationRow& row : translationRows()) texts.push_back(row.korean);
    return texts;
}

std::vector<std::string_view> englishTexts() {
    std::vector<std::string_view> texts;
    for (const TranslationRow& row : translationRows()) texts.push_back(row.english);
    return texts;
}

void lookupAll(benchmark::State& state, const std::vector<std::string_view>& texts, AppLanguage language,
               const AppInfo& info) {
    (void)L("", language, info);  // the one-time table build stays out of the measurement
    std::size_t index = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(L(texts[index], language, info));
        if (++index == texts.size()) index = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_KoreanToEnglish(benchmark::State& state) {
    lookupAll(state, koreanTexts(), AppLanguage::english, appNamed("Tovrelin"));
}
BENCHMARK(BM_KoreanToEnglish);

void BM_EnglishToKorean(benchmark::State& state) {
    lookupAll(state, englishTexts(), AppLanguage::korean, appNamed("Tovrelin"));
}
BENCHMARK(BM_EnglishToKorean);

// Korean texts in Korean: a miss in the reverse table, the most common call of a Korean UI.
void BM_KoreanInKorean(benchmark::State& state) {
    lookupAll(state, koreanTexts(), AppLanguage::korean, appNamed("Tovrelin"));
}
BENCHMARK(BM_KoreanInKorean);

void BM_KoreanToEnglishEarlierName(benchmark::State& state) {
    lookupAll(state, koreanTexts(), AppLanguage::english, appNamed("Sarnowe"));
}
BENCHMARK(BM_KoreanToEnglishEarlierName);

// The probe alone: no result string is built, so no allocation at all.
void BM_TableProbe(benchmark::State& state) {
    const auto texts = koreanTexts();
    const TranslationTable& table = translations();
    std::size_t index = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.find(texts[index]));
        if (++index == texts.size()) index = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TableProbe);

// What callers pay for AppLanguage::current() style reads of the setting at every call.
void BM_SelectedLanguage(benchmark::State& state) {
    char pattern[] = "/tmp/tovrelin-language-bench-XXXXXX";
    const std::string directory = mkdtemp(pattern);
    {
        tovrelin::UserDefaults defaults(directory + "/defaults.json");
        defaults.set(AppLanguage::preferenceKey, "ko");
        for (auto _ : state) benchmark::DoNotOptimize(AppLanguage::selected(defaults));
        state.SetItemsProcessed(state.iterations());
    }
    std::filesystem::remove_all(directory);
}
BENCHMARK(BM_SelectedLanguage);

}  // namespace

BENCHMARK_MAIN();
