#pragma once
// For fuzz targets that read their input as a series of events: bytes taken from the front, a
// zero byte and shorter runs once the input is used up, so that every input is a valid series.
// Header-only.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace tovrelin::testing {

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return offset_ >= size_; }
    std::uint8_t byte() { return empty() ? 0 : data_[offset_++]; }
    // Up to `count` bytes: what is left when that is less.
    ByteView bytes(std::size_t count) {
        count = std::min(count, size_ - offset_);
        ByteView out(data_ + offset_, count);
        offset_ += count;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

// A target's check that failed: said on stderr, and a crash for the fuzzer to keep the input of.
[[noreturn]] inline void invariantBroken(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// For a target's LLVMFuzzerInitialize, which libFuzzer calls before it reads its flags: a target
// that uses only the first `bytes` of an input asks for inputs no longer than that (unless the
// command line sets -max_len), since every mutation past the cut would run the same input again.
// Old corpora still load: longer files are cut on reading, as the target would cut them.
inline void limitInputLength(int* argc, char*** argv, std::size_t bytes) {
    for (int i = 1; i < *argc; ++i) {
        if (std::string_view((*argv)[i]).starts_with("-max_len=")) return;
    }
    static std::string flag;
    static std::vector<char*> arguments;
    flag = "-max_len=" + std::to_string(bytes);
    arguments.assign(*argv, *argv + *argc);
    arguments.push_back(flag.data());
    arguments.push_back(nullptr);
    *argc += 1;
    *argv = arguments.data();
}

}  // namespace tovrelin::testing
