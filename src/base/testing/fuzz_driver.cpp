// Runs a libFuzzer entry point without libFuzzer: a bounded number of inputs made from a seeded
// generator (random bytes, and bytes spliced from earlier inputs), plus any files named on the
// command line (a folder stands for the files in it, such as a target's seed corpus, run first
// and added to the pool the mutations start from). Used by the test build so fuzz targets stay compiled and
// smoke-tested under the sanitizers with g++.
//
// With --reproduce, for a target that keeps state between inputs and notes what each did in the
// file $TOVRELIN_FUZZ_OUTCOMES (one line: the allocations it left unfreed, " | ", what it did):
// runs every named input twice in a process of its own and then all of them in one sequence, and
// fails when an input did differently in any of the three or its second run alone kept memory.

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

#include <sys/wait.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "fuzz smoke: cannot read %s\n", path.c_str());
        std::exit(1);
    }
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> readLines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// What an outcome line says the input did, and the allocations it kept.
std::string didOf(const std::string& line) {
    const auto bar = line.find(" | ");
    return bar == std::string::npos ? line : line.substr(bar + 3);
}
long keptOf(const std::string& line) { return std::strtol(line.c_str(), nullptr, 10); }

int reproduce(const std::vector<std::filesystem::path>& inputs) {
    char folderTemplate[] = "/tmp/fuzz-reproduce-XXXXXX";
    if (!::mkdtemp(folderTemplate)) return 1;
    const std::filesystem::path folder = folderTemplate;
    // Alone first: the children are forked before this process ran any input.
    for (std::size_t n = 0; n < inputs.size(); ++n) {
        const pid_t child = ::fork();
        if (child < 0) return 1;
        if (child == 0) {
            ::setenv("TOVRELIN_FUZZ_OUTCOMES", (folder / std::to_string(n)).c_str(), 1);
            auto bytes = readFile(inputs[n]);
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
            // Without the leak check at exit: a full scan per child made the run take minutes on a
            // busy machine, and the sequence below, run in this process, is checked at its exit.
            std::fflush(nullptr);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "fuzz reproduce: %s failed alone\n", inputs[n].c_str());
            return 1;
        }
    }
    ::setenv("TOVRELIN_FUZZ_OUTCOMES", (folder / "sequence").c_str(), 1);
    for (const auto& path : inputs) {
        auto bytes = readFile(path);
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    const auto sequence = readLines(folder / "sequence");
    int bad = 0;
    for (std::size_t n = 0; n < inputs.size(); ++n) {
        const auto alone = readLines(folder / std::to_string(n));
        if (alone.size() != 2 || sequence.size() != inputs.size()) {
            std::fprintf(stderr, "fuzz reproduce: %s noted no outcome\n", inputs[n].c_str());
            ++bad;
        } else if (didOf(alone[0]) != didOf(alone[1]) || didOf(alone[0]) != didOf(sequence[n])) {
            std::fprintf(stderr, "fuzz reproduce: %s did\n  alone:       %s\n  again:       %s\n  in sequence: %s\n",
                         inputs[n].c_str(), alone[0].c_str(), alone[1].c_str(), sequence[n].c_str());
            ++bad;
        } else if (keptOf(alone[1]) != 0) {
            std::fprintf(stderr, "fuzz reproduce: %s, run again alone, kept %ld allocations\n", inputs[n].c_str(),
                         keptOf(alone[1]));
            ++bad;
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    std::printf("fuzz reproduce: %zu of %zu inputs did the same alone, again and in sequence\n",
                inputs.size() - static_cast<std::size_t>(bad), inputs.size());
    return bad == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    long runs = 20000;
    bool reproducing = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--runs=", 7) == 0) {
            runs = std::strtol(argv[i] + 7, nullptr, 10);
        } else if (std::strcmp(argv[i], "--reproduce") == 0) {
            reproducing = true;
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
    if (reproducing) return reproduce(inputs);
    std::vector<std::vector<std::uint8_t>> pool;
    for (const auto& path : inputs) {
        auto bytes = readFile(path);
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
