/*
 * Translates between this system's records and the JSON of CloudKit Web Services in both
 * directions, and turns the service's error codes and HTTP statuses into CloudError. One constant
 * table of error codes and one of field types serve both directions. Values are nested in fields,
 * fields in records and records in entries. A value that cannot be sent throws invalidArguments
 * and a malformed answer internalError, but an entry keeps the fault of its record as that
 * record's result, so one bad record does not spoil the others.
 */
#include "platform/cloudkit/cloudkit_records.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <utility>

#include "base/base64.h"

namespace tovrelin::cloud::cloudkit {

namespace {

// The order of the rows matters where several share a code: errorCodeFor() searches by text, while
// serverErrorCodeFor() takes the first row with the code. So serverRecordChanged becomes CONFLICT
// rather than EXISTS, and unknownItem becomes NOT_FOUND rather than ZONE_NOT_FOUND.
struct ErrorRow {
    const char* serverErrorCode;
    CloudErrorCode code;
};

// The service's documented codes. EXISTS comes from a create over a stored record, which is the
// same refusal as a stale change tag for our callers.
constexpr ErrorRow kErrorRows[] = {
    {"ACCESS_DENIED", CloudErrorCode::permissionFailure},
    {"ATOMIC_ERROR", CloudErrorCode::batchRequestFailed},
    {"AUTHENTICATION_FAILED", CloudErrorCode::notAuthenticated},
    {"AUTHENTICATION_REQUIRED", CloudErrorCode::notAuthenticated},
    {"BAD_REQUEST", CloudErrorCode::invalidArguments},
    {"CONFLICT", CloudErrorCode::serverRecordChanged},
    {"EXISTS", CloudErrorCode::serverRecordChanged},
    {"INTERNAL_ERROR", CloudErrorCode::internalError},
    {"NOT_FOUND", CloudErrorCode::unknownItem},
    {"QUOTA_EXCEEDED", CloudErrorCode::quotaExceeded},
    {"THROTTLED", CloudErrorCode::requestRateLimited},
    {"TRY_AGAIN_LATER", CloudErrorCode::serviceUnavailable},
    {"VALIDATING_REFERENCE_ERROR", CloudErrorCode::invalidArguments},
    {"UNIQUE_FIELD_ERROR", CloudErrorCode::serverRejectedRequest},
    {"ZONE_NOT_FOUND", CloudErrorCode::unknownItem},
};

// Marked as not returning, which lets decodeScalar() and decodeValue() end on a call to it without
// a value to return.
[[noreturn]] void malformed(std::string_view what, std::string_view why) {
    throw CloudError(CloudErrorCode::internalError,
                     "malformed answer from the cloud service: " + std::string(what) + ": " + std::string(why));
}

// The kinds a field can hold singly or as items of a list. A list has no entry here, which is how
// lists within lists are kept out.
enum class Scalar { text, bytes, integer, real, date };

struct TypeName {
    Scalar scalar;
    const char* name;
    const char* listName;
};
// Needs a row for each Scalar: for a missing one typeOf() would fall back to the first row and
// label the value STRING.
constexpr TypeName kTypes[] = {
    {Scalar::text, "STRING", "STRING_LIST"},       {Scalar::bytes, "BYTES", "BYTES_LIST"},
    {Scalar::integer, "INT64", "INT64_LIST"},      {Scalar::real, "DOUBLE", "DOUBLE_LIST"},
    {Scalar::date, "TIMESTAMP", "TIMESTAMP_LIST"},
};

std::optional<Scalar> scalarOf(CloudValue::Kind kind) {
    switch (kind) {
        case CloudValue::Kind::text: return Scalar::text;
        case CloudValue::Kind::bytes: return Scalar::bytes;
        case CloudValue::Kind::integer: return Scalar::integer;
        case CloudValue::Kind::real: return Scalar::real;
        case CloudValue::Kind::date: return Scalar::date;
        case CloudValue::Kind::list: return std::nullopt;
    }
    return std::nullopt;
}

const TypeName& typeOf(Scalar scalar) {
    for (const auto& type : kTypes)
        if (type.scalar == scalar) return type;
    return kTypes[0];
}

Json encodeScalar(const CloudValue& value) {
    switch (value.kind()) {
        case CloudValue::Kind::text: return *value.asText();
        case CloudValue::Kind::bytes: return base64Encode(*value.asBytes());
        case CloudValue::Kind::integer: return *value.asInteger();
        case CloudValue::Kind::real: return *value.asReal();
        // The offset moves the date's zero point to 1970. A moment 1.2345678 seconds after 1970
        // goes out as 1235 and is read back as 1.235, so precision below a millisecond is lost.
        case CloudValue::Kind::date: {
            // The service keeps whole milliseconds since 1970.
            const double millis = std::round((*value.asDate() + kReferenceDateOffset) * 1000.0);
            // Tested before the cast, because converting a NaN or a double too large for the
            // integer type is undefined. The bound lies below 2^53 (about 9.007e15), where a
            // double still holds each whole number exactly, and decodeScalar() accepts the same
            // range.
            if (!std::isfinite(millis) || std::fabs(millis) > 9.0e15)
                throw CloudError(CloudErrorCode::invalidArguments, "a date field is out of range");
            return static_cast<std::int64_t>(millis);
        }
        case CloudValue::Kind::list: break;
    }
    throw CloudError(CloudErrorCode::invalidArguments, "a list field may not hold lists");
}

CloudValue decodeScalar(Scalar scalar, const Json& value, std::string_view what) {
    try {
        switch (scalar) {
            case Scalar::text: return CloudValue::text(jsonString(value, what));
            case Scalar::bytes: return CloudValue::bytes(jsonBase64(value, what));
            case Scalar::integer: return CloudValue::integer(jsonInteger(value, INT64_MIN, INT64_MAX, what));
            case Scalar::real: return CloudValue::real(jsonNumber(value, what));
            case Scalar::date:
                return CloudValue::date(
                    static_cast<double>(jsonInteger(value, -9'000'000'000'000'000, 9'000'000'000'000'000, what)) /
                        1000.0 -
                    kReferenceDateOffset);
        }
    } catch (const JsonError& error) {
        // Callers such as decodeRecordEntry() catch CloudError only, so a JsonError left as it is
        // would escape them and fail more than the one record.
        malformed(what, error.what());
    }
    malformed(what, "unknown type");
}

// Absent, null and non-text members are all malformed, but empty text passes; a caller that needs
// more must test for it, as decodeRecord() does.
std::string memberString(const Json& object, const char* key, std::string_view what) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) malformed(what, std::string("no text ") + key);
    return found->get<std::string>();
}

}  // namespace

CloudErrorCode errorCodeFor(std::string_view serverErrorCode) {
    for (const auto& row : kErrorRows)
        if (serverErrorCode == row.serverErrorCode) return row.code;
    // A code without a row, perhaps one the service adds later, still becomes an error rather than
    // being ignored.
    return CloudErrorCode::serverRejectedRequest;
}

// Not an exact inverse of errorCodeFor(): an unknown text becomes serverRejectedRequest, and that
// comes back as UNIQUE_FIELD_ERROR, the only row with this code.
const char* serverErrorCodeFor(CloudErrorCode code) {
    for (const auto& row : kErrorRows)
        if (row.code == code) return row.serverErrorCode;
    return "INTERNAL_ERROR";
}

// The integer 7 becomes {"type":"INT64","value":7}, and a list of 1 and 2 becomes
// {"type":"INT64_LIST","value":[1,2]}.
Json encodeValue(const CloudValue& value) {
    if (const auto* list = value.asList()) {
        std::optional<Scalar> scalar;
        Json values = Json::array();
        for (const auto& item : *list) {
            const auto itemScalar = scalarOf(item.kind());
            // The first item sets the kind for the whole list. The integer 1 followed by the real
            // 2.5 is refused, although both would be JSON numbers, because the one type name has
            // to fit all items.
            if (!itemScalar || (scalar && *scalar != *itemScalar))
                throw CloudError(CloudErrorCode::invalidArguments,
                                 "a list field must hold values of one kind and no lists");
            scalar = itemScalar;
            values.push_back(encodeScalar(item));
        }
        // An empty list has no kind of its own; text is as good as any.
        return Json{{"type", typeOf(scalar.value_or(Scalar::text)).listName}, {"value", std::move(values)}};
    }
    // Lists have returned above, so scalarOf() has a value here and can be dereferenced.
    return Json{{"type", typeOf(*scalarOf(value.kind())).name}, {"value", encodeScalar(value)}};
}

// Judges the type name alone: a field of type INT64 with an unusable value passes here and fails
// later in decodeValue().
bool isUsedType(const Json& field) {
    auto type = field.is_object() ? field.find("type") : field.end();
    if (type == field.end() || !type->is_string()) return false;
    for (const auto& candidate : kTypes)
        if (*type == candidate.name || *type == candidate.listName) return true;
    return false;
}

CloudValue decodeValue(const Json& field, std::string_view what) {
    if (!field.is_object()) malformed(what, "not an object");
    const std::string type = memberString(field, "type", what);
    auto value = field.find("value");
    if (value == field.end()) malformed(what, "no value");
    for (const auto& candidate : kTypes) {
        if (type == candidate.name) return decodeScalar(candidate.scalar, *value, what);
        if (type == candidate.listName) {
            if (!value->is_array()) malformed(what, "a list that is not an array");
            std::vector<CloudValue> items;
            items.reserve(value->size());
            // One bad item fails the whole list. An empty array loses its item type: an empty
            // INT64_LIST read here is encoded again as STRING_LIST.
            for (const auto& item : *value) items.push_back(decodeScalar(candidate.scalar, item, what));
            return CloudValue::list(std::move(items));
        }
    }
    // decodeRecord() skips such fields before it gets here, so this answers callers that decode a
    // single value directly.
    malformed(what, "a field of type " + type + ", which this system does not use");
}

Json encodeRecord(const CloudRecord& record) {
    Json fields = Json::object();
    for (const auto& [key, value] : record.fields) fields[key] = encodeValue(value);
    Json json{{"recordName", record.recordName}, {"recordType", record.recordType}, {"fields", std::move(fields)}};
    // A record without a change tag is sent without the member. decodeRecord() insists on a tag,
    // so that form cannot be read back as a record.
    if (record.changeTag) json["recordChangeTag"] = *record.changeTag;
    return json;
}

// Fields of types not used here are left out and their keys added to skipped, if given; any other
// fault throws and gives up the whole record.
CloudRecord decodeRecord(const Json& json, std::vector<std::string>* skipped) {
    if (!json.is_object()) malformed("record", "not an object");
    // Name and type are read first so that the errors after this can say which record they
    // concern.
    CloudRecord record(memberString(json, "recordType", "record"), memberString(json, "recordName", "record"));
    const std::string what = "record " + record.recordName;
    if (record.recordName.empty() || record.recordType.empty()) malformed(what, "no name or type");
    record.changeTag = memberString(json, "recordChangeTag", what);
    if (record.changeTag->empty()) malformed(what, "an empty change tag");
    // Absent or null fields make a record without fields, not an error.
    if (auto fields = json.find("fields"); fields != json.end() && !fields->is_null()) {
        if (!fields->is_object()) malformed(what, "fields that are not an object");
        for (const auto& [key, field] : fields->items()) {
            // A field without a type, or of a type this system never writes (a reference, a
            // location, an asset, their lists), is left out: only a caller that reads it fails.
            if (field.is_object() && !isUsedType(field)) {
                if (skipped) skipped->push_back(key);
                continue;
            }
            // A field that is not an object is not skipped above; it fails here, and the record
            // with it.
            record.set(key, decodeValue(field, what + " field " + key));
        }
    }
    return record;
}

// Throws only when the entry is not an object or its error code is not text. Other faults that
// decodeRecord() finds come back as the entry's result, next to whatever name could be read.
RecordEntry decodeRecordEntry(const Json& entry, const std::vector<std::string>* desiredKeys) {
    if (!entry.is_object()) malformed("record entry", "not an object");
    std::string name;
    if (auto found = entry.find("recordName"); found != entry.end() && found->is_string()) name = *found;
    // An error code decides the matter: an entry that has one is never decoded as a record, even
    // if it carries fields as well.
    if (auto code = entry.find("serverErrorCode"); code != entry.end()) {
        if (!code->is_string()) malformed("record entry", "an error code that is not text");
        std::string reason = "the cloud service refused record " + name;
        if (auto found = entry.find("reason"); found != entry.end() && found->is_string())
            reason += ": " + found->get<std::string>();
        std::optional<double> retryAfter;
        if (auto found = entry.find("retryAfter"); found != entry.end() && found->is_number())
            retryAfter = found->get<double>();
        return {std::move(name), CloudError(errorCodeFor(code->get<std::string>()), std::move(reason), retryAfter)};
    }
    try {
        std::vector<std::string> skipped;
        CloudRecord record = decodeRecord(entry, &skipped);
        name = record.recordName;
        // A skipped field counts only if the caller asked for it. With "a" desired and "b" skipped
        // the record is returned; with "b" desired the entry becomes an error. Without
        // desiredKeys, skipped fields go unreported.
        if (desiredKeys) {
            for (const auto& key : skipped) {
                if (std::find(desiredKeys->begin(), desiredKeys->end(), key) != desiredKeys->end())
                    malformed("record " + name + " field " + key, "a field of a type this system does not read");
            }
        }
        return {std::move(name), std::move(record)};
    } catch (const CloudError& error) {
        // The name was read before the record was decoded, so the caller can still match the error
        // to its record; it is empty if the entry had no text name.
        return {std::move(name), error};
    }
}

// The service's own code goes before the HTTP status: a 503 whose body says THROTTLED gives
// requestRateLimited, while a 503 without a code gives serviceUnavailable. The two output strings
// are written only when the body supplies them and otherwise keep what the caller put there.
CloudError decodeErrorAnswer(long status, std::string_view body, std::optional<double> retryAfterHeader,
                             std::string* redirectURL, std::string* serverErrorCode) {
    std::optional<Json> json;
    try {
        // A body that is not JSON, such as an HTML page from a proxy, is no failure here; the
        // status alone then decides.
        json = parseJson(body);
    } catch (const JsonError&) {
    }
    if (json && json->is_object()) {
        auto code = json->find("serverErrorCode");
        if (code != json->end() && code->is_string()) {
            std::string reason = "the cloud service answered " + code->get<std::string>();
            if (auto found = json->find("reason"); found != json->end() && found->is_string())
                reason += ": " + found->get<std::string>();
            // The header's delay stands unless the body has a finite one of zero or more: with 30
            // in the header, a body with 5 gives 5 and a body with -1 gives 30.
            std::optional<double> retryAfter = retryAfterHeader;
            if (auto found = json->find("retryAfter"); found != json->end() && found->is_number() &&
                                                       std::isfinite(found->get<double>()) && found->get<double>() >= 0)
                retryAfter = found->get<double>();
            if (serverErrorCode) *serverErrorCode = code->get<std::string>();
            if (redirectURL) {
                if (auto found = json->find("redirectURL"); found != json->end() && found->is_string())
                    *redirectURL = *found;
            }
            return CloudError(errorCodeFor(code->get<std::string>()), std::move(reason), retryAfter);
        }
    }
    const std::string reason = "the cloud service answered with status " + std::to_string(status);
    // Of the answers judged by status, only server errors and 429 pass the header's delay on; the
    // others drop it.
    if (status >= 500) return CloudError(CloudErrorCode::serviceUnavailable, reason, retryAfterHeader);
    if (status == 429) return CloudError(CloudErrorCode::requestRateLimited, reason, retryAfterHeader);
    if (status == 401 || status == 421) return CloudError(CloudErrorCode::notAuthenticated, reason);
    if (status == 403) return CloudError(CloudErrorCode::permissionFailure, reason);
    if (status == 400) return CloudError(CloudErrorCode::invalidArguments, reason);
    return CloudError(CloudErrorCode::serverRejectedRequest, reason);
}

// Vouches only for the outermost object; callers still have to check each member they read.
Json parseAnswer(std::string_view body) {
    Json json;
    try {
        json = parseJson(body);
    } catch (const JsonError& error) {
        malformed("answer", error.what());
    }
    if (!json.is_object()) malformed("answer", "not an object");
    return json;
}

std::string percentEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Three times the length is the worst case, when each byte is escaped.
    out.reserve(text.size() * 3);
    // The bytes must be unsigned: a negative char is not allowed in isalnum(), and shifting it
    // would index outside kHex. A space becomes %20, and é in UTF-8 becomes %C3%A9.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// Gives nullopt for a broken escape such as "%4" or "%G1" instead of passing it through. Hex
// digits of either case are accepted, though percentEncode() writes capitals.
std::optional<std::string> percentDecode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            // A raw "+" stays a "+": the service sends tokens holding it unescaped.
            out.push_back(text[i]);
            continue;
        }
        // Both digits must be there: in "%41" the last index is 2 and the test passes, while "%4"
        // ends too early.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hex(text[i + 1]), low = hex(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        // Skips the two digits; the loop's own step then passes the last of the three characters.
        i += 2;
    }
    return out;
}

}  // namespace tovrelin::cloud::cloudkit
