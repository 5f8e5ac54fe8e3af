#pragma once
// The rights the user grants a paired device. A paused device stays paired but may do nothing.

#include <array>
#include <compare>
#include <optional>
#include <string_view>

namespace tovrelin::pairing {

class DirectDeviceAccess {
public:
    enum Value { full, screenControl, screenView, paused };

    constexpr DirectDeviceAccess(Value value) : value_(value) {}  // NOLINT: a case converts implicitly

    static constexpr std::array<Value, 4> allCases{full, screenControl, screenView, paused};

    constexpr Value value() const { return value_; }
    // May view the Mac's screen.
    constexpr bool screen() const { return value_ != paused; }
    // May also control it.
    constexpr bool control() const { return value_ == full || value_ == screenControl; }
    // May use the terminal and file transfer.
    constexpr bool terminal() const { return value_ == full; }

    std::string_view text() const;
    // Exact text of a case; nothing for any other text (letter case counts).
    static std::optional<DirectDeviceAccess> fromText(std::string_view text);

    constexpr auto operator<=>(const DirectDeviceAccess&) const = default;
    constexpr bool operator==(const DirectDeviceAccess&) const = default;

private:
    Value value_;
};

}  // namespace tovrelin::pairing
