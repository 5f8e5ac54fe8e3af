#pragma once
// A call handed to another thread through a queue whose lock ThreadSanitizer cannot see (Qt's
// event queue and the reference count of its queued calls are futexes and atomics inside Qt).
// Built without ThreadSanitizer it is the bare call.
//
// Under ThreadSanitizer the hand-over is told to it, so that it is not reported as a race and a
// real race around it still is. What the posting thread wrote before the call was queued (the
// call's captures, the state it reads) comes before the call runs: the queue moves the call into
// its own storage, the last move is the one it keeps, and each move marks the hand-over at the
// object's place once its members are written; running the call takes it over there first. The
// call's end is marked the same way, for Qt may destroy it afterwards on the posting thread.

#include <functional>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace tovrelin {

class HandedCall {
public:
    explicit HandedCall(std::function<void()> work) : work_(std::move(work)) { handOver(); }
    HandedCall(HandedCall&& other) noexcept : work_(std::move(other.work_)) { handOver(); }
    HandedCall(const HandedCall&) = delete;
    HandedCall& operator=(const HandedCall&) = delete;
    HandedCall& operator=(HandedCall&&) = delete;
    ~HandedCall() { takeOver(); }

    void operator()() {
        takeOver();
        if (work_) work_();
        handOver();
    }

private:
    void handOver() {
#if defined(__SANITIZE_THREAD__)
        __tsan_release(this);
#endif
    }
    void takeOver() {
#if defined(__SANITIZE_THREAD__)
        __tsan_acquire(this);
#endif
    }

    std::function<void()> work_;
};

}  // namespace tovrelin
