#pragma once
// For fuzz targets whose records are signed or otherwise hard to reach from raw bytes: rewrites
// one leaf of a valid record with a value made from the input, so that short inputs reach the
// checks behind the decoder instead of stopping at a signature or an identifier.
//
// Input: [leaf index] [value kind] [value bytes...]. Fewer than 2 bytes leave the record as it is.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/json.h"

namespace tovrelin::testing {

inline Json spliceLeaf(const Json& record, const std::uint8_t* data, std::size_t size) {
    if (size < 2) return record;
    Json flat = record.flatten();
    std::vector<std::string> leaves;
    for (const auto& item : flat.items()) leaves.push_back(item.key());
    if (leaves.empty()) return record;
    const std::string& leaf = leaves[data[0] % leaves.size()];
    const std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
    std::uint64_t bits = 0;
    std::memcpy(&bits, rest.data(), std::min<std::size_t>(rest.size(), sizeof bits));
    switch (data[1] % 8) {
        case 0: flat[leaf] = rest; break;
        case 1: flat[leaf] = static_cast<std::int64_t>(bits); break;
        case 2: flat[leaf] = bits; break;
        case 3: {
            double number;
            std::memcpy(&number, &bits, sizeof number);
            if (std::isfinite(number)) flat[leaf] = number;
            break;
        }
        case 4: flat[leaf] = (bits & 1) != 0; break;
        case 5: flat[leaf] = nullptr; break;
        case 6:  // the same text with one byte changed, as a near miss of a valid value
            if (flat[leaf].is_string() && !flat[leaf].get_ref<const std::string&>().empty()) {
                std::string text = flat[leaf].get<std::string>();
                text[bits % text.size()] = static_cast<char>(bits >> 8);
                flat[leaf] = text;
            }
            break;
        default: flat.erase(leaf); break;
    }
    try {
        return flat.unflatten();
    } catch (const Json::exception&) {
        return record;
    }
}

}  // namespace tovrelin::testing
