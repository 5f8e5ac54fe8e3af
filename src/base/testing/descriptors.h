#pragma once
// Runs this process out of file descriptors for a while: the soft RLIMIT_NOFILE comes down to the
// highest descriptor in use and every free number below it is taken, so the next socket(),
// accept() or open() fails with EMFILE. Everything is given back when the object goes. Make the
// sockets a test needs before, since nothing new can be opened meanwhile.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tovrelin::testing {

class DescriptorsExhausted {
public:
    DescriptorsExhausted() {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::runtime_error("getrlimit failed");
        int highest = -1;
        for (int fd = 0; fd < 65536 && fd < static_cast<int>(saved_.rlim_cur); ++fd) {
            if (::fcntl(fd, F_GETFD) != -1) highest = fd;
        }
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(highest + 1);
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit failed");
        // Fill the holes below the limit.
        for (int fd; (fd = ::dup(0)) >= 0;) fillers_.push_back(fd);
    }
    ~DescriptorsExhausted() {
        for (int fd : fillers_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

private:
    rlimit saved_{};
    std::vector<int> fillers_;
};

// CPU seconds this process has used so far, all threads together.
inline double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs `start` (which may open nothing) with the descriptors exhausted, then lets `period` pass
// and returns the CPU seconds the process used meanwhile: what a listener that spins would burn.
inline double cpuSecondsOutOfDescriptors(const std::function<void()>& start, std::chrono::milliseconds period) {
    DescriptorsExhausted exhausted;
    start();
    const double before = processCpuSeconds();
    std::this_thread::sleep_for(period);
    return processCpuSeconds() - before;
}

}  // namespace tovrelin::testing
