#pragma once
// Small pieces shared by the signed records of outside access and the host store's side files.
// Not an interface of its own: include it only from those .cpp files.

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"

namespace tovrelin::signed_records::record_json {

// A JSON integer from 0 to the largest unsigned 64-bit value (a number with a fraction, a negative
// number or one beyond the range is refused).
inline std::uint64_t unsigned64(const Json& value, std::string_view what) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const std::int64_t number = value.get<std::int64_t>();
        if (number >= 0) return std::uint64_t(number);
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // 2^64 is exactly representable; everything below it that is whole fits.
        if (std::isfinite(number) && number >= 0 && number < 18446744073709551616.0 && std::floor(number) == number) {
            return std::uint64_t(number);
        }
    }
    throw JsonError(std::string(what) + " is not an unsigned 64-bit integer");
}

// Seconds since 1970 of a date given in seconds since 2001.
inline double since1970(double date) { return date1970FromReference(date); }

// The whole second at or below `date`, measured in seconds since 1970, as a date since 2001.
inline double wholeSecondBelow(double date) { return referenceDateFrom1970(std::floor(since1970(date))); }

}  // namespace tovrelin::signed_records::record_json
