/*
 * Runs each job on a std::thread of its own and keeps a list entry for it until that thread is
 * joined or handed to the reaper. The list, its mutex and the two end flags sit in a block held
 * jointly by the owner and the threads. start() appends an entry; the new thread runs the job,
 * then marks the entry finished, which wakes end(). end() asks the cancel jobs to stop, waits, and
 * empties the list.
 */
#include "base/worker_threads.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/main_loop.h"
#include "base/thread_reaper.h"

namespace tovrelin {

// Each job's thread holds a shared_ptr to this: a job may own the last reference to its
// WorkerThreads and destroy it when released, and finish() still runs after that.
struct WorkerThreads::Shared {
    struct Job {
        std::uint64_t number;
        std::thread thread;
        std::stop_source stop;
        AtEnd atEnd;
        bool finished = false;
    };

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::list<Job> jobs;
    std::uint64_t nextNumber = 0;
    bool ending = false;
    bool ended = false;

    // Looks the job up by number because its entry may be gone: once end() has cleared the list
    // nothing matches, and just the notify remains.
    void finish(std::uint64_t number) {
        std::lock_guard lock(mutex);
        for (Job& job : jobs) {
            if (job.number == number) job.finished = true;
        }
        changed.notify_all();
    }

    // Takes the finished jobs out of the list, to be joined off the lock (a finished job's thread
    // has only its return left).
    std::vector<std::thread> takeFinished() {
        std::vector<std::thread> done;
        for (auto it = jobs.begin(); it != jobs.end();) {
            if (it->finished) {
                done.push_back(std::move(it->thread));
                it = jobs.erase(it);
            } else {
                ++it;
            }
        }
        return done;
    }
};

WorkerThreads::WorkerThreads(std::optional<std::chrono::milliseconds> waitLimit)
    : waitLimit_(waitLimit), shared_(std::make_shared<Shared>()) {}

WorkerThreads::~WorkerThreads() { end(); }

void WorkerThreads::start(const std::string& name, std::function<void(std::stop_token)> job, AtEnd atEnd) {
    if (name.empty()) throw std::invalid_argument("a worker thread needs a name");
    std::vector<std::thread> done;
    {
        // Held until entry.thread is assigned, so a very short job blocks in finish() until its
        // entry is complete.
        std::lock_guard lock(shared_->mutex);
        if (shared_->ended) throw std::logic_error("worker threads started after their owner's end");
        done = shared_->takeFinished();
        Shared::Job& entry = shared_->jobs.emplace_back();
        entry.number = shared_->nextNumber++;
        entry.atEnd = atEnd;
        // end() has already collected the jobs to stop by now, so a late cancel job has to be
        // stopped here.
        if (shared_->ending && atEnd == AtEnd::cancel) entry.stop.request_stop();
        try {
            // The job and what it holds are released before it counts as finished, so nothing of it
            // outlives the owner's wait.
            entry.thread = std::thread([shared = shared_, number = entry.number, name, token = entry.stop.get_token(),
                                        job = std::move(job)]() mutable {
                setCurrentThreadName(name);
                job(token);
                job = nullptr;
                shared->finish(number);
            });
        } catch (...) {
            // Left in the list, the entry would never count as finished, and an end() without a
            // limit would wait forever.
            shared_->jobs.pop_back();
            throw;
        }
    }
    for (std::thread& thread : done) thread.join();
}

std::size_t WorkerThreads::running() const {
    std::lock_guard lock(shared_->mutex);
    return static_cast<std::size_t>(std::count_if(shared_->jobs.begin(), shared_->jobs.end(),
                                                  [](const Shared::Job& job) { return !job.finished; }));
}

bool WorkerThreads::isWorker() const {
    std::lock_guard lock(shared_->mutex);
    const auto self = std::this_thread::get_id();
    return std::any_of(shared_->jobs.begin(), shared_->jobs.end(),
                       [&](const Shared::Job& job) { return job.thread.get_id() == self; });
}

void WorkerThreads::end() {
    // Copies share their stop state with the entry's source, so they still reach the job if
    // start() erases the entry meanwhile.
    std::vector<std::stop_source> stops;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->ending) return;
        shared_->ending = true;
        for (Shared::Job& job : shared_->jobs) {
            if (job.atEnd == AtEnd::cancel && !job.finished) stops.push_back(job.stop);
        }
    }
    // Off the lock: a job's stop callbacks run here and may ask the owner about itself.
    for (std::stop_source& stop : stops) stop.request_stop();

    const auto self = std::this_thread::get_id();
    std::unique_lock lock(shared_->mutex);
    // A job that calls end() must not wait for itself. The list is read afresh at each wake, so
    // jobs started meanwhile are waited for too.
    const auto othersFinished = [&] {
        return std::all_of(shared_->jobs.begin(), shared_->jobs.end(),
                           [&](const Shared::Job& job) { return job.finished || job.thread.get_id() == self; });
    };
    if (waitLimit_) {
        shared_->changed.wait_for(lock, *waitLimit_, othersFinished);
    } else {
        shared_->changed.wait(lock, othersFinished);
    }
    // Set under the same lock that saw the wait end, so no job can slip in before the list is
    // cleared.
    shared_->ended = true;
    std::vector<std::thread> done = shared_->takeFinished();
    std::vector<std::thread> rest;
    for (Shared::Job& job : shared_->jobs) rest.push_back(std::move(job.thread));
    shared_->jobs.clear();
    // The unfinished threads still need the mutex for their finish().
    lock.unlock();
    for (std::thread& thread : done) thread.join();
    for (std::thread& thread : rest) detail::handToReaper(std::move(thread));
}

std::size_t WorkerThreads::handedOver() { return detail::threadsWithReaper(); }

}  // namespace tovrelin
