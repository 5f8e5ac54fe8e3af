#pragma once
// The names of this process's threads as the kernel shows them (`top -H`, /proc/<pid>/task/*/comm),
// for tests that check that a thread of ours carries its name rather than the program's.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tovrelin::testing {

inline std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        // A thread that ended since the listing has no file left to read.
        if (std::getline(comm, name)) names.push_back(name);
    }
    return names;
}

}  // namespace tovrelin::testing
