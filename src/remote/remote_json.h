#pragma once
// Small JSON helpers shared by the screen records, on top of base/json.h's strict readers.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/json.h"

namespace tovrelin::remote {

// An unsigned integer up to `max`: JSON integers, or numbers without a fraction; negative,
// fractional, non-finite and too large values are refused with JsonError.
std::uint64_t jsonUnsigned(const Json& value, std::uint64_t max, std::string_view what);

std::vector<Bytes> jsonBase64Array(const Json& value, std::string_view what);
Json base64ArrayJson(const std::vector<Bytes>& items);

// A finite double written as a JSON number; throws JsonError for NaN or infinity, so a record
// holding one cannot be encoded.
Json finiteNumberJson(double value, std::string_view what);

}  // namespace tovrelin::remote
