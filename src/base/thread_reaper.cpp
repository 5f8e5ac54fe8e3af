#include "base/thread_reaper.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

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
        pthread_setname_np(pthread_self(), "tovrelin-reaper");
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

std::size_t threadsWithReaper() { return Reaper::shared().held(); }

}  // namespace detail

}  // namespace tovrelin
