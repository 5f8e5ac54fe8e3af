/*
 * Ties each settings tab to a fixed text key and a Korean title; parsing runs through rawValue
 * itself, so both directions share one table.
 */
#include "app/settings_types.h"

namespace tovrelin::app {

std::string_view DirectSettingsTab::rawValue() const {
    switch (value_) {
        case general: return "general";
        case devices: return "devices";
        case access: return "access";
    }
    return "general";
}

std::optional<DirectSettingsTab> DirectSettingsTab::fromRawValue(std::string_view text) {
    // A new tab must also join allCases, or its key is never recognised.
    for (auto value : allCases) {
        if (DirectSettingsTab(value).rawValue() == text) return DirectSettingsTab(value);
    }
    return std::nullopt;
}

const char* DirectSettingsTab::title() const {
    switch (value_) {
        case general: return "일반";
        case devices: return "등록된 기기";
        case access: return "접근";
    }
    return "일반";
}

}  // namespace tovrelin::app
