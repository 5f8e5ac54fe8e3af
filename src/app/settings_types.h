#pragma once
// Small value types the settings views and the panel share.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/published.h"
#include "base/uuid.h"
#include "pairing/device_access.h"

namespace tovrelin::app {

class DirectSettingsTab {
public:
    enum Value { general, devices, access };
    constexpr DirectSettingsTab(Value value) : value_(value) {}  // NOLINT: a case converts implicitly
    static constexpr std::array<Value, 3> allCases{general, devices, access};

    constexpr Value value() const { return value_; }
    std::string_view rawValue() const;
    // Exactly "general", "devices" or "access".
    static std::optional<DirectSettingsTab> fromRawValue(std::string_view text);
    // The Korean title, passed through L where it is shown.
    const char* title() const;
    constexpr bool operator==(const DirectSettingsTab&) const = default;

private:
    Value value_;
};

// The settings window's selected tab; the delegate sets it before showing the window.
struct DirectSettingsNavigation {
    Published<DirectSettingsTab> tab{DirectSettingsTab::general};
};

// One paired device as the views list it; rows are identified by `id` alone.
struct DirectDeviceSettingsItem {
    Uuid id;
    std::string name;
    std::string kind;
    pairing::DirectDeviceAccess access = pairing::DirectDeviceAccess::full;
    bool remoteShell = false;
    std::optional<double> lastExternalDate;
    std::optional<std::string> lastExternalAddress;
    bool sameRow(const DirectDeviceSettingsItem& other) const { return id == other.id; }
};

enum class DirectExternalPresentationState { off, preparing, ready, failed };

}  // namespace tovrelin::app
