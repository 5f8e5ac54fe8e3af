#pragma once
// A child process whose output (standard output and error together) a test reads line by line,
// each wait bounded, with everything read kept in `transcript` for the failure message.
//
//   OutputLines peer(options);
//   ASSERT_EQ(peer.until("state "), "waiting") << peer.transcript;

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/process.h"

namespace tovrelin::testing {

class OutputLines {
public:
    OutputLines() = default;
    // Starts the child with its standard output and error on a pipe of ours.
    explicit OutputLines(SpawnOptions options) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        read_ = fds[0];
        options.descriptors = {{1, fds[1]}, {2, fds[1]}};
        try {
            child_ = ChildProcess::spawn(options);
        } catch (...) {
            ::close(fds[0]);
            ::close(fds[1]);
            throw;
        }
        ::close(fds[1]);
    }
    ~OutputLines() {
        if (read_ >= 0) ::close(read_);
    }
    OutputLines(const OutputLines&) = delete;
    OutputLines& operator=(const OutputLines&) = delete;

    ChildProcess& child() { return child_; }

    // Reads until a line starting with `prefix` and returns the rest of it; nothing once the child
    // has ended or `limit` has passed.
    std::optional<std::string> until(const std::string& prefix,
                                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto line = nextMatching([&](const std::string& text) { return text.starts_with(prefix); }, limit);
        if (line) line->erase(0, prefix.size());
        return line;
    }

    // Reads until a line containing `part` and returns the whole line; nothing once the child has
    // ended or `limit` has passed.
    std::optional<std::string> untilContaining(const std::string& part, std::chrono::milliseconds limit) {
        return nextMatching([&](const std::string& text) { return text.find(part) != std::string::npos; }, limit);
    }

    // Everything the process wrote, once it has ended (what a sanitizer said on the way out too).
    const std::string& wholeTranscript() {
        untilContaining("\n\n", std::chrono::seconds(5));  // no line holds a newline: reads to the end
        transcript += buffer_;
        buffer_.clear();
        return transcript;
    }

    // The exit status, or -1 when the child has not ended within `limit`.
    int exitStatus(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        if (!child_.wait(limit)) return -1;
        return child_.result()->status();
    }

    std::string transcript;

private:
    template <class Match>
    std::optional<std::string> nextMatching(const Match& match, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (std::size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                transcript += line + "\n";
                if (match(line)) return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd ready{read_, POLLIN, 0};
            if (::poll(&ready, 1, int(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t got = ::read(read_, chunk, sizeof chunk);
            if (got <= 0) return std::nullopt;
            buffer_.append(chunk, std::size_t(got));
        }
    }

    ChildProcess child_;
    int read_ = -1;
    std::string buffer_;
};

}  // namespace tovrelin::testing
