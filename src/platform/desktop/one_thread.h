#pragma once
// A check of a thread contract, for state that belongs to one thread (most often the main loop's):
// the first thread that touches it becomes its owner, and a touch from any other thread stops the
// process with what was touched. Made only in the sanitizer build (the test build), where the
// tests run every path; elsewhere it costs nothing.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tovrelin::desktop {

class OneThread {
public:
    void check([[maybe_unused]] const char* what) {
#if defined(__SANITIZE_ADDRESS__)
        std::thread::id owner;
        const auto self = std::this_thread::get_id();
        if (!owner_.compare_exchange_strong(owner, self) && owner != self) {
            std::fprintf(stderr, "thread contract broken: %s touched from a second thread\n", what);
            std::abort();
        }
#endif
    }

private:
#if defined(__SANITIZE_ADDRESS__)
    std::atomic<std::thread::id> owner_{};
#endif
};

}  // namespace tovrelin::desktop
