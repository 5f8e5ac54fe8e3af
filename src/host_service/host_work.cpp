#include "host_service/host_work.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/main_loop.h"

namespace tovrelin::host_service {

struct HostWork::Shared {
    std::mutex mutex;
    MainLoop* loop;  // none once the owner has gone

    // Handed the loop, or dropped here when the owner has gone.
    void deliver(std::function<void()> then) {
        {
            std::lock_guard lock(mutex);
            if (loop != nullptr && then) {
                loop->post(std::move(then));
                return;
            }
        }
        then = nullptr;  // released here, off the lock
    }

    std::mutex orderMutex;
    std::condition_variable orderedDone;
    std::deque<std::function<std::function<void()>()>> ordered;
    bool orderedRunning = false;
};

HostWork::HostWork(MainLoop& loop) : shared_(std::make_shared<Shared>()) { shared_->loop = &loop; }

HostWork::~HostWork() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->loop = nullptr;
    }
    // Files asked for are written before the owner goes; a disk that hangs longer is left to it.
    std::unique_lock lock(shared_->orderMutex);
    shared_->orderedDone.wait_for(lock, kOrderedDrainLimit, [&] { return !shared_->orderedRunning; });
}

std::function<void(std::function<void()>)> HostWork::toLoop() const {
    return [shared = shared_](std::function<void()> then) { shared->deliver(std::move(then)); };
}

void HostWork::run(const std::string& name, std::function<std::function<void()>()> job) {
    std::thread([shared = shared_, name, job = std::move(job)] {
        setCurrentThreadName(name);
        shared->deliver(job());
    }).detach();
}

void HostWork::runInOrder(const std::string& name, std::function<std::function<void()>()> job) {
    {
        std::lock_guard lock(shared_->orderMutex);
        shared_->ordered.push_back(std::move(job));
        if (shared_->orderedRunning) return;
        shared_->orderedRunning = true;
    }
    std::thread([shared = shared_, name] {
        setCurrentThreadName(name);
        for (;;) {
            std::function<std::function<void()>()> next;
            {
                std::lock_guard lock(shared->orderMutex);
                if (shared->ordered.empty()) {
                    shared->orderedRunning = false;
                    shared->orderedDone.notify_all();
                    return;
                }
                next = std::move(shared->ordered.front());
                shared->ordered.pop_front();
            }
            shared->deliver(next());
        }
    }).detach();
}

}  // namespace tovrelin::host_service
