/*
 * Converts between JSON values and the unsigned integers, byte arrays and doubles of the screen
 * records. The readers check the JSON type first and throw JsonError carrying the caller's `what`
 * label, so the message names the field. Nothing is kept between calls.
 */
#include "remote/remote_json.h"

#include <cmath>
#include <string>

#include "base/base64.h"

namespace tovrelin::remote {

std::uint64_t jsonUnsigned(const Json& value, std::uint64_t max, std::string_view what) {
    auto refuse = [&] { throw JsonError(std::string(what) + " must be an integer from 0 to " + std::to_string(max)); };
    std::uint64_t result = 0;
    switch (value.type()) {
        case Json::value_t::number_unsigned: result = value.get<std::uint64_t>(); break;
        case Json::value_t::number_integer: {
            auto signedValue = value.get<std::int64_t>();
            // Must come before the cast: -1 would wrap to 18446744073709551615 and pass when `max`
            // is that value.
            if (signedValue < 0) refuse();
            result = static_cast<std::uint64_t>(signedValue);
            break;
        }
        case Json::value_t::number_float: {
            double number = value.get<double>();
            // [0, 2^64) is exactly the set of integral doubles that fit in uint64.
            if (!std::isfinite(number) || std::trunc(number) != number || number < 0 || number >= 0x1p64) refuse();
            // Exact after the check above: 7.0 gives 7, 7.5 is refused by the std::trunc
            // comparison, and -0.0 gives 0.
            result = static_cast<std::uint64_t>(number);
            break;
        }
        default: throw JsonError(std::string(what) + " must be an integer, not " + value.type_name());
    }
    if (result > max) refuse();
    return result;
}

std::vector<Bytes> jsonBase64Array(const Json& value, std::string_view what) {
    if (!value.is_array()) throw JsonError(std::string(what) + " must be an array, not " + value.type_name());
    std::vector<Bytes> items;
    items.reserve(value.size());
    // Elements share the array's label, so an error cannot tell which index was bad.
    for (const Json& element : value) items.push_back(jsonBase64(element, what));
    return items;
}

Json base64ArrayJson(const std::vector<Bytes>& items) {
    Json array = Json::array();
    for (const Bytes& item : items) array.push_back(base64Encode(item));
    return array;
}

Json finiteNumberJson(double value, std::string_view what) {
    if (!std::isfinite(value)) throw JsonError(std::string(what) + " cannot be written: not a finite number");
    return Json(value);
}

}  // namespace tovrelin::remote
