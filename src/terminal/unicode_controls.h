#pragma once
// Text checks shared by the path and file-name rules of this module.

#include <string_view>

namespace tovrelin::terminal {

// True when the text is not well-formed UTF-8 or holds a scalar of general category Cc (control)
// or Cf (format, such as zero-width and bidirectional marks). Such texts never name a folder, a
// program or a stored file here: they can hide or rearrange what a person reads.
bool hasControlOrFormatScalar(std::string_view text);

}  // namespace tovrelin::terminal
