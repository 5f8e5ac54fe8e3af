// Answers of the cloud service as they arrive: any bytes either decode to records and per-record
// errors or fail with CloudError, never anything else (an entry that is not even an object, or whose
// error code is not text, makes the whole answer malformed); a decoded record encodes to a form that
// decodes to the same record again.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/cloudkit/cloudkit_records.h"

using namespace tovrelin;
using namespace tovrelin::cloud;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string redirect;
    const CloudError error = cloudkit::decodeErrorAnswer(503, text, std::nullopt, &redirect);
    if (error.retryAfterSeconds() && !(*error.retryAfterSeconds() >= 0)) std::abort();
    Json answer;
    try {
        answer = cloudkit::parseAnswer(text);
    } catch (const CloudError&) {
        return 0;
    }
    auto records = answer.find("records");
    if (records == answer.end() || !records->is_array()) return 0;
    for (const auto& entry : *records) {
        std::optional<cloudkit::RecordEntry> read;
        try {
            read = cloudkit::decodeRecordEntry(entry);
        } catch (const CloudError&) {
            const bool wholeAnswerBroken =
                !entry.is_object() || (entry.contains("serverErrorCode") && !entry["serverErrorCode"].is_string());
            if (!wholeAnswerBroken) std::abort();  // any other fault of one entry is that entry's own error
            continue;
        }
        auto& decoded = *read;
        if (const auto* record = std::get_if<CloudRecord>(&decoded.result)) {
            Json again;
            try {
                again = cloudkit::encodeRecord(*record);
            } catch (const CloudError&) {
                std::abort();  // whatever was read can be written back
            }
            const auto twice = cloudkit::decodeRecordEntry(again);
            const auto* same = std::get_if<CloudRecord>(&twice.result);
            // Compared as encoded text: a NaN field is never equal to itself as a value.
            if (!same || writeJson(cloudkit::encodeRecord(*same)) != writeJson(again)) std::abort();
        }
    }
    return 0;
}
