#include "language/translations.h"

namespace tovrelin::language {

const TranslationTable& translations() {
    static const TranslationTable table = [] {
        const auto rows = translationRows();
        TranslationTable built;
        built.reserve(rows.size());  // room for every row up front: no rehash while filling
        for (const TranslationRow& row : rows) built.emplace(row.korean, row.english);
        return built;
    }();
    return table;
}

const TranslationTable& reverseTranslations() {
    static const TranslationTable table = [] {
        const auto rows = translationRows();
        TranslationTable built;
        built.reserve(rows.size());
        // emplace keeps the entry already present, so the first row in table order wins.
        for (const TranslationRow& row : rows) built.emplace(row.english, row.korean);
        return built;
    }();
    return table;
}

}  // namespace tovrelin::language
