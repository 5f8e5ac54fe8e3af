#pragma once
// Writing one Unicode scalar as UTF-8.

#include <string>

namespace tovrelin {

// Appends `scalar` (at most U+10FFFF; surrogates are the caller's to avoid) as UTF-8.
void appendUtf8(std::string& out, char32_t scalar);

}  // namespace tovrelin
