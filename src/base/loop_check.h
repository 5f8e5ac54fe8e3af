#pragma once
// "Main loop only", checked at the entry points of the services that live on the main loop, in the
// test and sanitizer builds (compiled out when NDEBUG is defined). The check fails only when another
// thread is running the loop at that moment: a worker calling into a service while the loop runs
// elsewhere. A test may call a service from its own thread between its runs of the loop.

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

}  // namespace tovrelin

#ifdef NDEBUG
#define TOVRELIN_ASSERT_ON_LOOP(loop) static_cast<void>(0)
#else
#define TOVRELIN_ASSERT_ON_LOOP(loop)                        \
    (::tovrelin::loopMayRunHere(loop) ? static_cast<void>(0) \
                                      : ::tovrelin::loopCheckFailed(__FILE__, __LINE__, __func__))
#endif
