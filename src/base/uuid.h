#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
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
    // The upper-case form in place, for writers that copy it on: no string to allocate.
    using Text = std::array<char, 36>;
    Text text() const;
    static std::string_view view(const Text& text) { return {text.data(), text.size()}; }

    // In the order of their bytes, as two integers: sets and maps of ids compare them often, and
    // a call to memcmp for each comparison cost more than the rest of a lookup.
    friend bool operator==(const Uuid& a, const Uuid& b) {
        const auto x = a.halves();
        const auto y = b.halves();
        return x[0] == y[0] && x[1] == y[1];
    }
    friend std::strong_ordering operator<=>(const Uuid& a, const Uuid& b) {
        const auto x = a.halves();
        const auto y = b.halves();
        return x[0] != y[0] ? x[0] <=> y[0] : x[1] <=> y[1];
    }

private:
    // The first and last eight bytes, each read as a big-endian number.
    std::array<std::uint64_t, 2> halves() const {
        std::array<std::uint64_t, 2> half;
        std::memcpy(half.data(), bytes.data(), sizeof half);
        if constexpr (std::endian::native == std::endian::little) {
            half[0] = __builtin_bswap64(half[0]);
            half[1] = __builtin_bswap64(half[1]);
        }
        return half;
    }
};

}  // namespace tovrelin
