#pragma once
// The UI language. The choice lives in user defaults under "appLanguage" and is read afresh at
// every use, so a change in the settings window shows at the next redraw without a restart.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/json.h"

namespace tovrelin {
class UserDefaults;
}

namespace tovrelin::language {

class AppLanguage {
public:
    enum Case : std::uint8_t { english, korean };

    // Implicit both ways on purpose: `AppLanguage::korean` is a value, and a language can be
    // compared with a case or used in a switch.
    constexpr AppLanguage(Case value) noexcept : value_(value) {}
    constexpr operator Case() const noexcept { return value_; }

    // The user-defaults key under which the choice is stored as its raw value.
    static constexpr std::string_view preferenceKey = "appLanguage";

    // Exactly "en" or "ko" (case-sensitive); nothing for any other text.
    static constexpr std::optional<AppLanguage> fromRawValue(std::string_view rawValue) noexcept {
        if (rawValue == "en") return AppLanguage(english);
        if (rawValue == "ko") return AppLanguage(korean);
        return std::nullopt;
    }

    // Korean only when the stored text is exactly "ko"; a missing key, "en" or any other text
    // (another case, surrounding blanks, a non-text value) means English.
    static AppLanguage selected(const UserDefaults& defaults);
    // selected() on the application's standard user defaults, evaluated at every call; English
    // while Korean cannot be shown (below).
    static AppLanguage current();

    // Whether the Korean texts can be drawn: a font with Hangul is installed (the package only
    // recommends one). Without one, the texts stay English rather than show as missing-glyph
    // boxes, whatever is chosen; the choice itself is kept. Set by the GUI at start; true until then.
    static void setKoreanShowable(bool showable) noexcept;
    static bool koreanShowable() noexcept;

    constexpr std::string_view rawValue() const noexcept { return value_ == korean ? "ko" : "en"; }
    constexpr std::string_view name() const noexcept { return value_ == korean ? "한국어" : "English"; }
    // The identifier of the language's locale.
    constexpr std::string_view locale() const noexcept { return value_ == korean ? "ko" : "en"; }

    // Coded as its raw value, one JSON string. fromJson throws JsonError for anything else.
    Json toJson() const;
    static AppLanguage fromJson(const Json& value);

private:
    Case value_;
};

// Every case, in the order the language picker lists them.
inline constexpr std::array<AppLanguage, 2> allAppLanguages{AppLanguage::english, AppLanguage::korean};

}  // namespace tovrelin::language

template <>
struct std::hash<tovrelin::language::AppLanguage> {
    std::size_t operator()(tovrelin::language::AppLanguage language) const noexcept {
        return std::hash<std::string_view>{}(language.rawValue());
    }
};
