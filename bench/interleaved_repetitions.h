#pragma once
// For benchmarks whose ratio against a baseline moves with the machine's load more than with the
// code: unless the caller asks otherwise, each benchmark runs three times, the repetitions of all
// of them in a random order, so that a busy moment falls on ours and the baseline alike; the
// summary (scripts/bench-ratios) then compares their means.

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tovrelin::bench {

// argv with the repetition flags added when it has none of its own; the strings are static
// (one process calls this once).
inline std::vector<char*> withInterleavedRepetitions(int argc, char** argv, int repetitions = 3) {
    std::vector<char*> arguments(argv, argv + argc);
    bool chosen = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        chosen = chosen || argument.starts_with("--benchmark_repetitions") ||
                 argument.starts_with("--benchmark_enable_random_interleaving");
    }
    if (!chosen) {
        static std::string count;
        count = "--benchmark_repetitions=" + std::to_string(repetitions);
        static char interleaving[] = "--benchmark_enable_random_interleaving=true";
        arguments.push_back(count.data());
        arguments.push_back(interleaving);
    }
    arguments.push_back(nullptr);
    return arguments;
}

}  // namespace tovrelin::bench
