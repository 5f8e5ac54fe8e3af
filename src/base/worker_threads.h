#pragma once
// The one rule for threads: every thread of the product is the main loop's or a serial queue's
// (main_loop.h) or a job of a `WorkerThreads`, never a bare std::thread. That holds for a thread that
// spends its life in a blocking loop of its own (an X connection's events, a GLib main loop, a
// condition that wakes it): its owner wakes it at its end, and the owner's WorkerThreads joins it.
// So every thread is named, counted and joined by whoever started it. (`loop_check.h` checks who
// touches what.)
//
// Threads that belong to someone. A `WorkerThreads` starts each job on a thread of its own, named
// after the job, counts those still running, and ends them at its own end: a job that writes what
// the user asked for is left to finish (drain), any other is asked to stop through its stop token
// and whatever it tied to it (cancel). Then each is joined. The owner's end waits at most the limit
// it was made with; a job that outlasts it, or the thread the owner is ended from, is handed to the
// process's reaper, a thread that joins such threads off the owner's thread (and, at the latest,
// when the process exits). Nothing is left detached.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace tovrelin {

class WorkerThreads {
public:
    enum class AtEnd {
        drain,   // finishes its job: it writes what the user asked for
        cancel,  // is asked to stop, and ends when it sees so
    };

    // `waitLimit`: how long the owner's end waits for its jobs (nothing: as long as they take);
    // zero hands every job still running to the reaper at once, for owners whose thread must not
    // wait (the GUI thread, the main loop).
    explicit WorkerThreads(std::optional<std::chrono::milliseconds> waitLimit = std::nullopt);
    ~WorkerThreads();  // end()
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    // Runs `job` on a new thread named `name` (cut to 15 bytes; empty: std::invalid_argument). The token is stopped at
    // the owner's end for cancel jobs; a job must not throw. Jobs may start jobs while the owner ends (a started cancel
    // job sees its token stopped at once); after end() has returned, start throws std::logic_error. Throws
    // std::system_error when no thread can be started.
    void start(const std::string& name, std::function<void(std::stop_token)> job, AtEnd atEnd = AtEnd::cancel);

    // The jobs that have not finished yet.
    std::size_t running() const;
    // Is the calling thread one of this owner's jobs?
    bool isWorker() const;

    // Stops the cancel jobs, waits for the jobs within the limit and joins them; hands the rest to
    // the reaper. Once is enough; later calls do nothing.
    void end();

    // Threads the reaper holds and has not joined yet (for tests and diagnostics).
    static std::size_t handedOver();

    struct Shared;

private:
    std::optional<std::chrono::milliseconds> waitLimit_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace tovrelin
