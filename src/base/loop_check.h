#pragma once
// The thread checks, one switch for both: TOVRELIN_THREAD_CHECKS, on in the test and sanitizer
// builds and off when NDEBUG is defined (a release build), where they cost nothing.
// - "Main loop only", at the entry points of the services that live on the main loop: it fails only
//   when another thread is running the loop at that moment, a worker calling into a service while
//   the loop runs elsewhere. A test may call a service from its own thread between its runs of the
//   loop.
// - `OneThread`, for state that belongs to one thread that no loop names (a backend's queue, or the
//   main loop seen from a backend that holds no loop): the first thread that touches it becomes its
//   owner, and a touch from any other thread stops the process with what was touched.
// Either check stops the process, saying where: a broken thread contract is a fault to fix.

#include <atomic>
#include <thread>

#ifndef TOVRELIN_THREAD_CHECKS
#ifdef NDEBUG
#define TOVRELIN_THREAD_CHECKS 0
#else
#define TOVRELIN_THREAD_CHECKS 1
#endif
#endif

namespace asio {
class io_context;
}

namespace tovrelin {

class MainLoop;

// True when no other thread is running the loop right now: the caller runs it, or nobody does.
// A context that no MainLoop owns (a serial queue's, a bare one in a test) is known only while the
// caller runs it; otherwise it passes.
bool loopMayRunHere(MainLoop& loop);
bool loopMayRunHere(asio::io_context& context);

[[noreturn]] void loopCheckFailed(const char* file, int line, const char* function);
[[noreturn]] void oneThreadCheckFailed(const char* what);

class OneThread {
public:
    void check([[maybe_unused]] const char* what) {
#if TOVRELIN_THREAD_CHECKS
        std::thread::id owner;
        const auto self = std::this_thread::get_id();
        if (!owner_.compare_exchange_strong(owner, self) && owner != self) oneThreadCheckFailed(what);
#endif
    }

private:
#if TOVRELIN_THREAD_CHECKS
    std::atomic<std::thread::id> owner_{};
#endif
};

}  // namespace tovrelin

#if TOVRELIN_THREAD_CHECKS
#define TOVRELIN_ASSERT_ON_LOOP(loop)                        \
    (::tovrelin::loopMayRunHere(loop) ? static_cast<void>(0) \
                                      : ::tovrelin::loopCheckFailed(__FILE__, __LINE__, __func__))
#else
#define TOVRELIN_ASSERT_ON_LOOP(loop) static_cast<void>(0)
#endif
