#include "app/hangul_font.h"

#include <fontconfig/fontconfig.h>

#include <memory>

namespace tovrelin::app {

namespace {

// A font that fontconfig counts as covering Korean (its "ko" orthography: the Hangul syllables
// and letters) in `config`, or in the current set-up when that is null.
bool koreanAmong(FcConfig* config) {
    std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> pattern(FcPatternCreate(), &FcPatternDestroy);
    std::unique_ptr<FcLangSet, decltype(&FcLangSetDestroy)> languages(FcLangSetCreate(), &FcLangSetDestroy);
    std::unique_ptr<FcObjectSet, decltype(&FcObjectSetDestroy)> wanted(FcObjectSetBuild(FC_FAMILY, nullptr),
                                                                       &FcObjectSetDestroy);
    if (!pattern || !languages || !wanted) return false;
    FcLangSetAdd(languages.get(), reinterpret_cast<const FcChar8*>("ko"));
    FcPatternAddLangSet(pattern.get(), FC_LANG, languages.get());
    std::unique_ptr<FcFontSet, decltype(&FcFontSetDestroy)> found(FcFontList(config, pattern.get(), wanted.get()),
                                                                  &FcFontSetDestroy);
    return found && found->nfont > 0;
}

}  // namespace

bool hangulFontInstalled() {
    // The set-up Qt's own fontconfig font database reads too.
    if (!FcInit()) return false;
    return koreanAmong(nullptr);
}

bool hangulFontAmong(const std::vector<std::string>& fontFiles) {
    std::unique_ptr<FcConfig, decltype(&FcConfigDestroy)> config(FcConfigCreate(), &FcConfigDestroy);
    if (!config) return false;
    for (const auto& file : fontFiles)
        FcConfigAppFontAddFile(config.get(), reinterpret_cast<const FcChar8*>(file.c_str()));
    return koreanAmong(config.get());
}

}  // namespace tovrelin::app
