#include "language/text_lookup.h"

#include "base/app_info.h"
#include "language/translations.h"

namespace tovrelin::language {
namespace {

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Looked up at every call, without copying: this runs for every visible text on every redraw.
bool showsEarlierProductName(const AppInfo& info) {
    const Json& values = info.values();
    const auto found = values.find(kDisplayNameKey);
    return found != values.end() && found->is_string() && found->get_ref<const std::string&>() == kEarlierProductName;
}

}  // namespace

std::string L(std::string_view text, AppLanguage language) { return L(text, language, AppInfo::main()); }

std::string L(std::string_view text, AppLanguage language, const AppInfo& info) {
    // The table knows the product only by its current name.
    std::string rewrittenKey;
    std::string_view key = text;
    if (text.find(kEarlierProductName) != std::string_view::npos) {
        rewrittenKey.assign(text);
        replaceAll(rewrittenKey, kEarlierProductName, kProductName);
        key = rewrittenKey;
    }

    const TranslationTable& table = language == AppLanguage::english ? translations() : reverseTranslations();
    const auto found = table.find(key);
    // A miss gives back the text as passed, not the rewritten key.
    std::string result(found != table.end() ? found->second : text);

    if (showsEarlierProductName(info)) replaceAll(result, kProductName, kEarlierProductName);
    return result;
}

}  // namespace tovrelin::language
