#pragma once
// The JSON forms CloudKit Web Services speaks: records with typed field values, per-record
// results, error answers, and the table from the service's error codes to ours. Shared by the
// client and by the local service the tests run against, so both read and write the same bytes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/cloud/cloud_database.h"

namespace tovrelin::cloud::cloudkit {

// Seconds between 1970-01-01 (the service's timestamps) and 2001-01-01 (ours).
inline constexpr double kReferenceDateOffset = 978'307'200.0;

// The service's error code for a failure, and ours for the service's. An unknown code is
// serverRejectedRequest.
CloudErrorCode errorCodeFor(std::string_view serverErrorCode);
const char* serverErrorCodeFor(CloudErrorCode code);

// {"value": ..., "type": ...}. Throws CloudError (invalidArguments) for a list that mixes kinds
// or holds lists, which the service cannot store.
Json encodeValue(const CloudValue& value);
// Throws CloudError (internalError) for an unknown type or a value not of its type.
CloudValue decodeValue(const Json& field, std::string_view what);
// Whether a field dictionary has a type this system reads (text, bytes, integers, doubles,
// timestamps and their lists).
bool isUsedType(const Json& field);

// {"recordName", "recordType", "recordChangeTag"?, "fields"}.
Json encodeRecord(const CloudRecord& record);
// A record as the service returns it. A field without a type or of a type not read is left out
// (its name added to `skipped`). Throws CloudError (internalError) when it is malformed.
CloudRecord decodeRecord(const Json& record, std::vector<std::string>* skipped = nullptr);

// One entry of a lookup or modify answer: the record, or the error the service gave for it.
// `recordName` is the name the entry speaks of (empty when even that is missing).
struct RecordEntry {
    std::string recordName;
    CloudResult<CloudRecord> result;
};
// A field left out (see decodeRecord) that is one of `desiredKeys` fails the entry: the caller
// asked for it.
RecordEntry decodeRecordEntry(const Json& entry, const std::vector<std::string>* desiredKeys = nullptr);

// The error a whole answer with this status and body stands for. `redirectURL` receives the
// sign-in address of an AUTHENTICATION_REQUIRED answer, `serverErrorCode` the service's own code
// (left empty when the answer has none).
CloudError decodeErrorAnswer(long status, std::string_view body, std::optional<double> retryAfterHeader,
                             std::string* redirectURL = nullptr, std::string* serverErrorCode = nullptr);

// A successful answer's body: one JSON object. Throws CloudError (internalError) otherwise.
Json parseAnswer(std::string_view body);

// Percent-encoding of a query value: everything but the unreserved characters.
std::string percentEncode(std::string_view text);
// The reverse: "%XX" escapes only, a raw "+" stays itself. nullopt for a malformed escape.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace tovrelin::cloud::cloudkit
