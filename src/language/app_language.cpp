#include "language/app_language.h"

#include <string>

#include "base/defaults.h"

namespace tovrelin::language {

AppLanguage AppLanguage::selected(const UserDefaults& defaults) {
    const std::optional<std::string> stored = defaults.string(preferenceKey);
    return stored && *stored == "ko" ? korean : english;
}

AppLanguage AppLanguage::current() { return selected(UserDefaults::standard()); }

Json AppLanguage::toJson() const { return Json(std::string(rawValue())); }

AppLanguage AppLanguage::fromJson(const Json& value) {
    if (!value.is_string()) throw JsonError("AppLanguage: expected a string");
    const auto& text = value.get_ref<const std::string&>();
    if (auto language = fromRawValue(text)) return *language;
    throw JsonError("AppLanguage: data corrupted: no language has the raw value \"" + text + "\"");
}

}  // namespace tovrelin::language
