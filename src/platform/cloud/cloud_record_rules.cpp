/*
 * Decides what a save does to a record without touching any storage: the caller passes in the
 * stored record and a new tag and gets back the record to store or an error. For a batch that must
 * stand or fall together, failWholeBatch then rewrites the results.
 */
#include "platform/cloud/cloud_record_rules.h"

#include "base/bytes.h"
#include "base/crypto.h"

namespace tovrelin::cloud::detail {

std::string newChangeTag() { return hexEncode(crypto::randomBytes(8)); }

// Entries that already hold an error keep it, so the cause stays visible. Only the results change
// here, not what was written.
void failWholeBatch(CloudModifyResult& result) {
    for (auto& entry : result.saved)
        if (std::holds_alternative<CloudRecord>(entry.second))
            entry.second = CloudError(CloudErrorCode::batchRequestFailed, "another record failed");
    for (auto& entry : result.deleted)
        if (std::holds_alternative<std::monostate>(entry.second))
            entry.second = CloudError(CloudErrorCode::batchRequestFailed, "another record failed");
}

CloudResult<CloudRecord> applySave(const CloudRecord& incoming, const CloudRecord* stored, CloudSavePolicy policy,
                                   std::string newTag) {
    if (incoming.recordName.empty() || incoming.recordType.empty())
        return CloudError(CloudErrorCode::invalidArguments, "a record needs a name and a type");
    // Tested before the policy, so even allKeys cannot change a stored record's type.
    if (stored && stored->recordType != incoming.recordType)
        return CloudError(CloudErrorCode::invalidArguments,
                          "record " + incoming.recordName + " is stored with another type");
    CloudRecord result = incoming;
    switch (policy) {
        case CloudSavePolicy::ifServerRecordUnchanged:
            if (stored ? incoming.changeTag != stored->changeTag : incoming.changeTag.has_value())
                return CloudError(CloudErrorCode::serverRecordChanged,
                                  "record " + incoming.recordName + " changed on the server");
            break;
        case CloudSavePolicy::changedKeys:
            if (stored) {
                // Stored {a:1, b:2} with incoming {b:3} gives {a:1, b:3}.
                result.fields = stored->fields;
                for (const auto& [key, value] : incoming.fields) result.fields.insert_or_assign(key, value);
            }
            break;
        case CloudSavePolicy::allKeys: break;
    }
    result.changeTag = std::move(newTag);
    return result;
}

}  // namespace tovrelin::cloud::detail
