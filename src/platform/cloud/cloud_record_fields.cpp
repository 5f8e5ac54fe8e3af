/*
 * Turns a record's fields into one block of bytes and back. Encoding appends to a single growing
 * buffer, and values recurse into themselves for lists. Decoding moves one FieldReader through the
 * data, and its offset is the only state the steps share, so reads must follow exactly the order
 * of the writes. Bad input ends in DamagedFields, an oversized value in CloudError.
 */
#include "platform/cloud/cloud_record_fields.h"

#include <cstring>

namespace tovrelin::cloud::detail {

namespace {

// decodeFields refuses any other first byte, so changing this number makes blocks already stored
// unreadable unless the old one is still accepted.
constexpr std::uint8_t kFieldsVersion = 1;
// A field's own value is at depth 0, so lists are accepted at depths 0 to 15 and a seventeenth
// level is refused. This bounds the recursion that stored bytes can cause.
constexpr int kMaximumListDepth = 16;

// Shifting instead of copying memory gives the same bytes on every host: 258 (0x102) becomes 02 01
// 00 00.
void putU32(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void putU64(Bytes& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void putLength(Bytes& out, std::size_t size) {
    // Checked while the size is still a size_t, since the cast below would silently cut a larger
    // one to its low 32 bits.
    if (size > 0x7fffffff) throw CloudError(CloudErrorCode::limitExceeded, "a field is too large");
    putU32(out, static_cast<std::uint32_t>(size));
}
void putDouble(Bytes& out, double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    putU64(out, bits);
}

void encodeValue(Bytes& out, const CloudValue& value) {
    // The stored number is the enumerator's position in Kind, and decodeValue matches it against
    // literal numbers, so reordering Kind would change the meaning of stored data.
    out.push_back(static_cast<std::uint8_t>(value.kind()));
    switch (value.kind()) {
        case CloudValue::Kind::text:
            putLength(out, value.asText()->size());
            append(out, *value.asText());
            return;
        case CloudValue::Kind::bytes:
            putLength(out, value.asBytes()->size());
            append(out, *value.asBytes());
            return;
        // The cast keeps the two's complement bits: -1 is written as eight 0xff bytes and cast
        // back on reading.
        case CloudValue::Kind::integer: putU64(out, static_cast<std::uint64_t>(*value.asInteger())); return;
        case CloudValue::Kind::real: putDouble(out, *value.asReal()); return;
        case CloudValue::Kind::date: putDouble(out, *value.asDate()); return;
        case CloudValue::Kind::list:
            putLength(out, value.asList()->size());
            for (const auto& item : *value.asList()) encodeValue(out, item);
            return;
    }
}

}  // namespace

Bytes encodeFields(const CloudFields& fields) {
    Bytes out{kFieldsVersion};
    putLength(out, fields.size());
    // The map iterates in key order, so the order in which fields were set does not affect the
    // bytes.
    for (const auto& [key, value] : fields) {
        putLength(out, key.size());
        append(out, key);
        encodeValue(out, value);
    }
    return out;
}

namespace {

class FieldReader {
public:
    explicit FieldReader(ByteView data) : data_(data) {}
    bool atEnd() const { return offset_ == data_.size(); }
    std::uint8_t byte() { return take(1)[0]; }
    std::uint32_t u32() {
        auto bytes = take(4);
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value |= std::uint32_t(bytes[i]) << (8 * i);
        return value;
    }
    std::uint64_t u64() {
        auto bytes = take(8);
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i) value |= std::uint64_t(bytes[i]) << (8 * i);
        return value;
    }
    double real() {
        const std::uint64_t bits = u64();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    ByteView take(std::size_t count) {
        // Every read passes through here. offset_ never exceeds the size, so the subtraction
        // cannot wrap, whereas offset_ + count might where size_t has 32 bits.
        if (count > data_.size() - offset_) throw DamagedFields("cut short");
        ByteView part = data_.subspan(offset_, count);
        offset_ += count;
        return part;
    }
    // A count of items that each take at least one byte cannot exceed what is left.
    std::uint32_t count() {
        const std::uint32_t value = u32();
        // With 5 bytes left, a count of 1,000,000 is refused here, before decodeValue reserves
        // memory for that many items.
        if (value > data_.size() - offset_) throw DamagedFields("count beyond the data");
        return value;
    }

private:
    ByteView data_;
    std::size_t offset_ = 0;
};

CloudValue decodeValue(FieldReader& reader, int depth) {
    switch (reader.byte()) {
        case 0: {
            auto bytes = reader.take(reader.u32());
            return CloudValue::text(std::string(bytes.begin(), bytes.end()));
        }
        case 1: {
            auto bytes = reader.take(reader.u32());
            return CloudValue::bytes(Bytes(bytes.begin(), bytes.end()));
        }
        case 2: return CloudValue::integer(static_cast<std::int64_t>(reader.u64()));
        case 3: return CloudValue::real(reader.real());
        case 4: return CloudValue::date(reader.real());
        case 5: {
            if (depth >= kMaximumListDepth) throw DamagedFields("lists nested too deep");
            const std::uint32_t count = reader.count();
            std::vector<CloudValue> items;
            items.reserve(count);
            for (std::uint32_t i = 0; i < count; ++i) items.push_back(decodeValue(reader, depth + 1));
            return CloudValue::list(std::move(items));
        }
        default: throw DamagedFields("unknown field kind");
    }
}

}  // namespace

CloudFields decodeFields(ByteView data) {
    FieldReader reader(data);
    if (reader.byte() != kFieldsVersion) throw DamagedFields("unknown format");
    const std::uint32_t count = reader.count();
    CloudFields fields;
    for (std::uint32_t i = 0; i < count; ++i) {
        auto keyBytes = reader.take(reader.u32());
        std::string key(keyBytes.begin(), keyBytes.end());
        CloudValue value = decodeValue(reader, 0);
        // emplace leaves an existing key alone and reports false, so a repeated key is refused
        // instead of one value quietly winning.
        if (!fields.emplace(std::move(key), std::move(value)).second) throw DamagedFields("a key given twice");
    }
    if (!reader.atEnd()) throw DamagedFields("trailing bytes");
    return fields;
}

}  // namespace tovrelin::cloud::detail
