#pragma once
// How the embedded store keeps a record's fields on disk: a compact binary form, read back with
// every length and count checked against the bytes there are.
//   version byte 1, u32 count, then per field: u32 key length, key, value
//   value: kind byte (0 text, 1 bytes, 2 integer, 3 real, 4 date, 5 list), then
//          text/bytes: u32 length and the bytes; integer/real/date: 8 bytes; list: u32 count, values
// Integers are little-endian; doubles go by their bit pattern; lists nest at most 16 deep.

#include <map>
#include <stdexcept>
#include <string>

#include "platform/cloud/cloud_database.h"

namespace tovrelin::cloud::detail {

class DamagedFields : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using CloudFields = std::map<std::string, CloudValue, std::less<>>;

// Throws CloudError (limitExceeded) for a value too large for the form.
Bytes encodeFields(const CloudFields& fields);
// Throws DamagedFields for anything but exactly one well-formed encoding.
CloudFields decodeFields(ByteView data);

}  // namespace tovrelin::cloud::detail
