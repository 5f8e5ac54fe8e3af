#pragma once
// Whether a text holds characters that can hide or rearrange what a person reads. One table, without
// ICU, so that the bridge tool can use it and still start quickly; a test holds it to ICU.

#include <string_view>

namespace tovrelin {

// True when the text is not well-formed UTF-8 or holds a scalar of general category Cc (control)
// or Cf (format, such as zero-width and bidirectional marks). Such texts never name a folder, a
// program, a stored file, a device name, a login address or a password: they can hide or
// rearrange what a person reads.
bool hasControlOrFormatScalar(std::string_view text);

}  // namespace tovrelin
