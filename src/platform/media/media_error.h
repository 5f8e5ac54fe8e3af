#pragma once
// The one error of the media layer. Callers above map it onto their own error enumerations.

#include <string>

#include "base/errors.h"

namespace tovrelin::media {

enum class MediaErrorCase {
    invalid,      // the input breaks what the codec or the call accepts
    unavailable,  // the library failed to do the work (allocation, codec set-up, encoding, decoding)
};

class MediaError : public CaseError<MediaErrorCase> {
public:
    using CaseError::CaseError;
};

[[noreturn]] inline void throwInvalid(const std::string& what) { throw MediaError(MediaErrorCase::invalid, what); }
[[noreturn]] inline void throwUnavailable(const std::string& what) {
    throw MediaError(MediaErrorCase::unavailable, what);
}

}  // namespace tovrelin::media
