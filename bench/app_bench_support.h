#pragma once
// What the tray application's benchmarks share: where the application is, its children read
// through a pipe, and what /proc says about a process.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/app_info.h"
#include "base/process.h"
#include "base/testing/desktop_session.h"

namespace tovrelin::bench {

namespace fsys = std::filesystem;

// The build folder of this benchmark program (<build>/bench/<program>).
inline fsys::path buildFolder() { return fsys::path(executablePath()).parent_path().parent_path(); }

inline std::string appPath() { return (buildFolder() / "Tovrelin.app" / "Contents" / "MacOS" / "Tovrelin").string(); }

// A device-side peer program of tools/.
inline std::string toolPath(const std::string& name) { return (buildFolder() / "tools" / "bin" / name).string(); }

inline std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

// A child whose merged output is scanned for one line. A child that runs for long must be drained
// now and then (drain), or it blocks once the pipe is full; only the latest output is kept.
struct Child {
    ChildProcess process;
    int read = -1;
    std::string buffer;

    Child(const std::vector<std::string>& argv, const Environment& environment) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        SpawnOptions options;
        options.executable = argv[0];
        options.arguments.assign(argv.begin() + 1, argv.end());
        options.environment = environment;
        options.descriptors = {{1, fds[1]}, {2, fds[1]}};
        process = ChildProcess::spawn(options);
        ::close(fds[1]);
        read = fds[0];
    }
    ~Child() {
        process.terminate();
        if (read >= 0) ::close(read);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Reads what has come within `wait`; false at the end of the output.
    bool readSome(int waitMs) {
        pollfd ready{read, POLLIN, 0};
        if (::poll(&ready, 1, waitMs) <= 0) return true;
        char chunk[4096];
        const ssize_t got = ::read(read, chunk, sizeof chunk);
        if (got <= 0) return false;
        buffer.append(chunk, std::size_t(got));
        return true;
    }
    bool until(const std::string& part, std::chrono::seconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (buffer.find(part) != std::string::npos) return true;
            if (!readSome(100)) return buffer.find(part) != std::string::npos;
        }
        return false;
    }
    // Reads everything waiting, keeping the last 64 KiB.
    void drain() {
        pollfd ready{read, POLLIN, 0};
        while (::poll(&ready, 1, 0) > 0 && readSome(0)) {
        }
        constexpr std::size_t keep = 64 * 1024;
        if (buffer.size() > 2 * keep) buffer.erase(0, buffer.size() - keep);
    }
    // The rest of the last complete line that starts with `prefix`.
    std::string lastLine(const std::string& prefix) const {
        const std::size_t end = buffer.rfind('\n');
        if (end == std::string::npos) return {};
        std::size_t at = buffer.rfind("\n" + prefix, end - 1);
        if (at == std::string::npos) {
            if (!buffer.starts_with(prefix)) return {};
            at = 0;
        } else {
            ++at;
        }
        const std::size_t lineEnd = buffer.find('\n', at);
        return buffer.substr(at + prefix.size(), lineEnd - at - prefix.size());
    }
};

// An X server with a tray host, as a desktop session has.
struct Desktop {
    tovrelin::testing::XvfbServer xserver{1280, 900};
    ChildProcess tray;
    std::string display = xserver.name();

    Desktop() {
        SpawnOptions t;
        t.executable = "/usr/bin/trayer";
        t.arguments = {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"};
        t.environment = {{"DISPLAY", display}};
        tray = ChildProcess::spawn(t);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the tray host owns its selection
    }
    ~Desktop() { tray.terminate(); }
};

inline std::string freshHome() {
    char pattern[] = "/tmp/tovrelin-bench-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    return pattern;
}

// One "Name: value" line of /proc/<pid>/status, in its unit (kB for the memory lines).
inline long statusField(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
    }
    return 0;
}

inline long residentKiB(pid_t pid) { return statusField(pid, "VmRSS"); }

}  // namespace tovrelin::bench
