#include "host_service/host_work.h"

#include <deque>
#include <mutex>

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
    std::deque<std::function<std::function<void()>()>> ordered;
    bool orderedRunning = false;
};

HostWork::HostWork(MainLoop& loop) : shared_(std::make_shared<Shared>()) { shared_->loop = &loop; }

HostWork::~HostWork() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->loop = nullptr;
    }
    // Files asked for are written before the owner goes; a disk that hangs longer is left to the
    // reaper. The other jobs' results are not wanted any more: nobody waits for them.
    ordered_.end();
    jobs_.end();
}

std::function<void(std::function<void()>)> HostWork::toLoop() const {
    return [shared = shared_](std::function<void()> then) { shared->deliver(std::move(then)); };
}

void HostWork::run(const std::string& name, std::function<std::function<void()>()> job) {
    jobs_.start(name, [shared = shared_, job = std::move(job)](std::stop_token) { shared->deliver(job()); });
}

void HostWork::runInOrder(const std::string& name, std::function<std::function<void()>()> job) {
    {
        std::lock_guard lock(shared_->orderMutex);
        shared_->ordered.push_back(std::move(job));
        if (shared_->orderedRunning) return;
        shared_->orderedRunning = true;
    }
    auto drain = [shared = shared_](std::stop_token) {
        for (;;) {
            std::function<std::function<void()>()> next;
            {
                std::lock_guard lock(shared->orderMutex);
                if (shared->ordered.empty()) {
                    shared->orderedRunning = false;
                    return;
                }
                next = std::move(shared->ordered.front());
                shared->ordered.pop_front();
            }
            shared->deliver(next());
        }
    };
    ordered_.start(name, std::move(drain), WorkerThreads::AtEnd::drain);
}

}  // namespace tovrelin::host_service
