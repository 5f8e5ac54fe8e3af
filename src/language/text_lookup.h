#pragma once
// L: every visible text goes through here just before it is shown. The code writes its texts in
// Korean (a few, such as some error messages, in English); L gives the form for the UI language.
// It never formats: a text carrying a value is assembled by the caller around separately looked-up
// fixed pieces, so "%@" and "%d" come back untouched.

#include <string>
#include <string_view>

#include "language/app_language.h"

namespace tovrelin {
class AppInfo;
}

namespace tovrelin::language {

inline constexpr std::string_view kProductName = "Tovrelin";
// Builds still carrying the earlier product name as their display name show that name instead.
inline constexpr std::string_view kEarlierProductName = "Sarnowe";
inline constexpr std::string_view kDisplayNameKey = "CFBundleDisplayName";

// English: the English form of a Korean text. Korean: the Korean form of an English text. A text
// the table does not hold comes back exactly as passed. "Sarnowe" in the text is looked up as
// "Tovrelin"; when the display name is "Sarnowe", every "Tovrelin" of the result becomes "Sarnowe".
// Reads the display name of the running application (AppInfo::main()).
std::string L(std::string_view text, AppLanguage language);

// The same with the application information given, for tests and tools.
std::string L(std::string_view text, AppLanguage language, const AppInfo& info);

}  // namespace tovrelin::language
