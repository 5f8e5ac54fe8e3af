#pragma once
// Captures what the process writes to standard error (descriptor 2) while alive, for tests that
// check a library's diagnostics went to our log instead.

#include <stdio.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace tovrelin::testing {

class StderrCapture {
public:
    StderrCapture() {
        file_ = ::tmpfile();
        if (file_ == nullptr) throw std::runtime_error("no temporary file for standard error");
        std::fflush(stderr);
        saved_ = ::dup(2);
        if (saved_ < 0 || ::dup2(::fileno(file_), 2) < 0) throw std::runtime_error("cannot redirect standard error");
    }
    ~StderrCapture() {
        restore();
        std::fclose(file_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written so far; standard error goes back to where it was.
    std::string text() {
        restore();
        std::string result;
        std::rewind(file_);
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) result.append(buffer, n);
        return result;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }

    FILE* file_ = nullptr;
    int saved_ = -1;
};

}  // namespace tovrelin::testing
