#pragma once
// Enumerations of the screen records travel as their case names. Each enumeration lists its names
// once, in declaration order, in a RawValues specialization.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tovrelin::remote {

template <class E>
struct RawValues;  // static constexpr std::array<std::string_view, N> names;

template <class E>
std::string_view rawValue(E value) {
    return RawValues<E>::names[static_cast<std::size_t>(value)];
}

template <class E>
std::optional<E> fromRawValue(std::string_view text) {
    const auto& names = RawValues<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == text) return static_cast<E>(i);
    }
    return std::nullopt;
}

// Reads an enumeration from its JSON text; an unknown text is a JsonError like any other bad value.
template <class E>
E jsonRawValue(const Json& value, std::string_view what) {
    std::string text = jsonString(value, what);
    auto result = fromRawValue<E>(text);
    if (!result) throw JsonError(std::string(what) + " names no known case: \"" + text + "\"");
    return *result;
}

}  // namespace tovrelin::remote
