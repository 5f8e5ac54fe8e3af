#pragma once
// The ThreadSanitizer settings the test run was given, for a program of ours that a test starts
// with an environment of its own (`env -i`, an exact list). They belong to the build under test,
// not to the machine: without its suppressions the program reports what the libraries built
// without the sanitizer do on their own threads, and ends with a failure. Empty in other builds.

#include <cstdlib>
#include <string>
#include <vector>

#include "base/process.h"

namespace tovrelin::testing {

inline Environment sanitizerEnvironment() {
    Environment settings;
    if (const char* options = std::getenv("TSAN_OPTIONS")) settings.emplace_back("TSAN_OPTIONS", options);
    return settings;
}

// The same as NAME=value entries, for an `env` command line.
inline std::vector<std::string> sanitizerEnvironmentEntries() {
    std::vector<std::string> entries;
    for (const auto& [name, value] : sanitizerEnvironment()) entries.push_back(name + "=" + value);
    return entries;
}

}  // namespace tovrelin::testing
