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

namespace tovrelin {

namespace {

// Joins the threads handed to it, one after another, on a thread of its own. It is started with the
// first thread handed over; at the process's exit it joins whatever it still holds.
class Reaper {
public:
    static Reaper& shared() {
        // Never freed: an owner may hand a thread over from a static destructor that runs after the
        // closer below; such a thread is joined inline, or kept when it is the calling thread.
        static Reaper* reaper = new Reaper;
        static Closer closer{*reaper};
        return *reaper;
    }

    void take(std::thread thread) {
        std::unique_lock lock(mutex_);
        if (closed_) {
            lock.unlock();
            if (thread.get_id() != std::this_thread::get_id()) {
                thread.join();
            } else {
                std::lock_guard keep(mutex_);
                kept_.push_back(std::move(thread));  // the process is exiting from this very thread
            }
            return;
        }
        queue_.push_back(std::move(thread));
        ++held_;
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { run(); });
        }
        wake_.notify_one();
    }

    std::size_t held() {
        std::lock_guard lock(mutex_);
        return held_;
    }

private:
    struct Closer {
        Reaper& reaper;
        ~Closer() { reaper.close(); }
    };

    void run() {
        setCurrentThreadName("tovrelin-reaper");
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !queue_.empty() || closed_; });
            if (queue_.empty()) return;
            std::thread next = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            next.join();
            lock.lock();
            --held_;
        }
    }

    void close() {
        std::thread own;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            own = std::move(thread_);
        }
        wake_.notify_one();
        if (own.joinable()) own.join();  // after it has joined everything queued
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::thread> queue_;
    std::vector<std::thread> kept_;
    std::size_t held_ = 0;
    bool closed_ = false;
    std::thread thread_;
};

}  // namespace

namespace detail {
void handToReaper(std::thread thread) {
    if (thread.joinable()) Reaper::shared().take(std::move(thread));
}
}  // namespace detail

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
        std::lock_guard lock(shared_->mutex);
        if (shared_->ended) throw std::logic_error("worker threads started after their owner's end");
        done = shared_->takeFinished();
        Shared::Job& entry = shared_->jobs.emplace_back();
        entry.number = shared_->nextNumber++;
        entry.atEnd = atEnd;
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
    const auto othersFinished = [&] {
        return std::all_of(shared_->jobs.begin(), shared_->jobs.end(),
                           [&](const Shared::Job& job) { return job.finished || job.thread.get_id() == self; });
    };
    if (waitLimit_) {
        shared_->changed.wait_for(lock, *waitLimit_, othersFinished);
    } else {
        shared_->changed.wait(lock, othersFinished);
    }
    shared_->ended = true;
    std::vector<std::thread> done = shared_->takeFinished();
    std::vector<std::thread> rest;
    for (Shared::Job& job : shared_->jobs) rest.push_back(std::move(job.thread));
    shared_->jobs.clear();
    lock.unlock();
    for (std::thread& thread : done) thread.join();
    for (std::thread& thread : rest) detail::handToReaper(std::move(thread));
}

std::size_t WorkerThreads::handedOver() { return Reaper::shared().held(); }

}  // namespace tovrelin
