#pragma once
// Blocking work of the host (the punch identity, which may start openssl; each STUN exchange),
// run off the loop, each job on a thread of its own so a slow one holds up no other. A job's
// result goes back to the loop only while its owner lives, and a result nobody needs is dropped
// where it was made. The owner's end waits for none of those jobs (the reaper joins them off the
// loop); it does wait for the ordered ones (file writes), so that nothing asked to be written is lost
// on quit.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/worker_threads.h"

namespace tovrelin {
class MainLoop;
}

namespace tovrelin::host_service {

class HostWork {
public:
    // The loop must outlive this object (not the jobs).
    explicit HostWork(MainLoop& loop);
    // Waits for the ordered jobs still queued (at most kOrderedDrainLimit; what is left then is
    // finished and joined by the reaper).
    ~HostWork();
    static constexpr std::chrono::seconds kOrderedDrainLimit{10};
    HostWork(const HostWork&) = delete;
    HostWork& operator=(const HostWork&) = delete;

    // Runs `job` on a new thread named `name`; the function it returns, if any, runs on the loop.
    // A job must not throw.
    void run(const std::string& name, std::function<std::function<void()>()> job);
    // As run, but the jobs given here run one at a time in the order given (on one thread while
    // any are waiting), and their results reach the loop in that order: a later file write is never
    // overtaken by an earlier one.
    void runInOrder(const std::string& name, std::function<std::function<void()>()> job);

    // Hands functions to the loop from any thread while this object lives; later ones are dropped
    // where they were given.
    std::function<void(std::function<void()>)> toLoop() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    WorkerThreads jobs_{std::chrono::milliseconds(0)};
    WorkerThreads ordered_{kOrderedDrainLimit};
};

}  // namespace tovrelin::host_service
