#pragma once
// What a save does to a stored record, and an atomic batch that fails, shared by every
// implementation so that they agree.

#include <string>

#include "platform/cloud/cloud_database.h"

namespace tovrelin::cloud::detail {

std::string newChangeTag();

// The record as it will be stored (with `newTag`), or the error that refuses the save. `stored` is
// the record under that name now, or nullptr.
CloudResult<CloudRecord> applySave(const CloudRecord& incoming, const CloudRecord* stored, CloudSavePolicy policy,
                                   std::string newTag);

// An atomic request with a failed entry writes nothing: the entries that would have succeeded
// then say so with batchRequestFailed.
void failWholeBatch(CloudModifyResult& result);

}  // namespace tovrelin::cloud::detail
