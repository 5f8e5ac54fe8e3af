#pragma once
// What both cloud loops take from their surroundings, so tests can give a clock, the bundle switch
// and the UI language of their own.

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "language/app_language.h"

namespace tovrelin::cloud_sync {

struct MacCloudEnvironment {
    const Clock* clock = &Clock::system();
    // The bundle key "TovrelinCloudNotificationsEnabled" as a Boolean true; read when a loop starts.
    std::function<bool()> cloudEnabled;
    // The UI language at the moment a text is set.
    std::function<language::AppLanguage()> language;

    // Fills what was left unset with the running application's values.
    MacCloudEnvironment resolved() const;
};

inline constexpr std::string_view kCloudSwitchKey = "TovrelinCloudNotificationsEnabled";

// The error's own type name without namespaces ("PairingError", "CloudError"), for log lines that
// name only the kind of failure.
std::string errorTypeName(const std::exception& error);

}  // namespace tovrelin::cloud_sync
