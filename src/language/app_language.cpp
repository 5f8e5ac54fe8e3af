/*
 * Turns the stored preference into the language to show. selected() reads the choice, and
 * current() replaces Korean with English while the process-wide flag says Korean cannot be drawn,
 * without touching the stored value. The JSON form uses the same raw values but throws on text
 * that selected() would read as English.
 */
#include "language/app_language.h"

#include <atomic>
#include <string>

#include "base/defaults.h"

namespace tovrelin::language {

AppLanguage AppLanguage::selected(const UserDefaults& defaults) {
    const std::optional<std::string> stored = defaults.string(preferenceKey);
    return stored && *stored == "ko" ? korean : english;
}

namespace {
// Atomic, so one thread can set it while another is reading it.
std::atomic<bool> koreanShowable_{true};
}

AppLanguage AppLanguage::current() {
    const AppLanguage chosen = selected(UserDefaults::standard());
    return chosen == korean && !koreanShowable() ? AppLanguage(english) : chosen;
}

void AppLanguage::setKoreanShowable(bool showable) noexcept { koreanShowable_ = showable; }

bool AppLanguage::koreanShowable() noexcept { return koreanShowable_.load(); }

Json AppLanguage::toJson() const { return Json(std::string(rawValue())); }

AppLanguage AppLanguage::fromJson(const Json& value) {
    if (!value.is_string()) throw JsonError("AppLanguage: expected a string");
    const auto& text = value.get_ref<const std::string&>();
    if (auto language = fromRawValue(text)) return *language;
    throw JsonError("AppLanguage: data corrupted: no language has the raw value \"" + text + "\"");
}

}  // namespace tovrelin::language
