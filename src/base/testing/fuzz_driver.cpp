// Runs a libFuzzer entry point without libFuzzer: a bounded number of inputs made from a seeded
// generator (random bytes, and bytes spliced from earlier inputs), plus any files named on the
// command line (a folder stands for the files in it, such as a target's seed corpus, run first
// and added to the pool the mutations start from). Used by the test build so fuzz targets stay compiled and smoke-tested under the
// sanitizers with g++.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    long runs = 20000;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--runs=", 7) == 0) {
            runs = std::strtol(argv[i] + 7, nullptr, 10);
        } else {
            files.emplace_back(argv[i]);
        }
    }
    std::vector<std::filesystem::path> inputs;
    for (const auto& file : files) {
        if (std::filesystem::is_directory(file)) {
            std::vector<std::filesystem::path> folder;
            for (const auto& entry : std::filesystem::directory_iterator(file)) {
                if (entry.is_regular_file()) folder.push_back(entry.path());
            }
            std::sort(folder.begin(), folder.end());  // the same order, so the same run, every time
            inputs.insert(inputs.end(), folder.begin(), folder.end());
        } else {
            inputs.emplace_back(file);
        }
    }
    std::vector<std::vector<std::uint8_t>> pool;
    for (const auto& path : inputs) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "fuzz smoke: cannot read %s\n", path.c_str());
            return 1;
        }
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        if (pool.size() < 256) pool.push_back(std::move(bytes));
    }
    std::mt19937_64 random(0x70767265);
    for (long run = 0; run < runs; ++run) {
        std::vector<std::uint8_t> input;
        const auto mode = random() % 4;
        if (mode == 0 || pool.empty()) {
            input.resize(random() % 64);
        } else if (mode == 1) {
            input.resize(random() % 4096);
        } else {
            input = pool[random() % pool.size()];
        }
        if (mode < 2) {
            for (auto& byte : input) byte = static_cast<std::uint8_t>(random());
        } else if (!input.empty()) {
            // A few point mutations and sometimes a truncation.
            for (int flips = 1 + static_cast<int>(random() % 4); flips > 0; --flips) {
                input[random() % input.size()] = static_cast<std::uint8_t>(random());
            }
            if (mode == 3) input.resize(random() % (input.size() + 1));
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
        if (pool.size() < 256) {
            pool.push_back(std::move(input));
        } else {
            pool[random() % pool.size()] = std::move(input);
        }
    }
    std::printf("fuzz smoke: %zu seeds and %ld generated inputs ran\n", inputs.size(), runs);
    return 0;
}
