#pragma once
// The fixed table of UI texts: every Korean text the application shows and its English form.
// The rows come from text_table.tsv, turned into C++ by the build.

#include <span>
#include <string_view>
#include <unordered_map>

namespace tovrelin::language {

struct TranslationRow {
    std::string_view korean;
    std::string_view english;
};

// Every row, in table order. The texts are static: views into them stay valid forever.
std::span<const TranslationRow> translationRows();

using TranslationTable = std::unordered_map<std::string_view, std::string_view>;

// Korean text -> English text. Built once, on first use, and read-only afterwards (safe to read
// from any thread).
const TranslationTable& translations();

// English text -> Korean text, one entry per distinct English text. Where several rows share an
// English text, the first of them in table order is the answer: any of them fits every caller, and
// a fixed choice keeps the result the same from run to run.
const TranslationTable& reverseTranslations();

}  // namespace tovrelin::language
