// The stored form of record fields, as another process may have left it in the shared file: any
// bytes either decode to fields or fail with DamagedFields, and decoded fields encode to a form
// that decodes to the same fields again.

#include <cstdint>
#include <cstdlib>

#include "platform/cloud/cloud_record_fields.h"

using namespace tovrelin;
using namespace tovrelin::cloud::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CloudFields fields;
    try {
        fields = decodeFields(ByteView(data, size));
    } catch (const DamagedFields&) {
        return 0;
    }
    // Compared as bytes: a NaN is never equal to itself as a value, but keeps its bit pattern.
    const Bytes once = encodeFields(fields);
    const Bytes twice = encodeFields(decodeFields(once));
    if (once != twice) std::abort();
    return 0;
}
