#pragma once
// For benchmarks whose ratio against a baseline moves with the machine's load: while a
// RealtimeWhile lives, the calling thread (and the threads it starts then, which inherit its
// policy) and a process of the benchmark's own, such as its X server, run at a low real-time
// priority where the process may (root, or CAP_SYS_NICE). The times then show the work rather
// than how long other programs kept it off a processor. Only for waits that block: a thread that
// polls must not hold a processor that the others may need.

#include <pthread.h>
#include <sched.h>
#include <sys/types.h>

namespace tovrelin::bench {

class RealtimeWhile {
public:
    explicit RealtimeWhile(pid_t process) : process_(process) {
        sched_param param{};
        param.sched_priority = 1;
        raised_ = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param) == 0;
        if (raised_ && ::sched_setscheduler(process_, SCHED_FIFO, &param) != 0) {
            lowerThread();
            raised_ = false;
        }
    }
    ~RealtimeWhile() {
        if (!raised_) return;
        lowerThread();
        sched_param param{};
        ::sched_setscheduler(process_, SCHED_OTHER, &param);
    }
    RealtimeWhile(const RealtimeWhile&) = delete;
    RealtimeWhile& operator=(const RealtimeWhile&) = delete;

    bool raised() const { return raised_; }

private:
    static void lowerThread() {
        sched_param param{};
        ::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &param);
    }

    pid_t process_;
    bool raised_ = false;
};

}  // namespace tovrelin::bench
