#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovrelin {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // Version 4 from the secure random source.
    static Uuid random();
    // 8-4-4-4-12 hexadecimal groups, either case; anything else is refused.
    static std::optional<Uuid> parse(std::string_view text);

    std::string string() const;       // upper case, the default text form
    std::string lowerString() const;  // for the few records that want lower case

    auto operator<=>(const Uuid&) const = default;
};

}  // namespace tovrelin
