#include "host_service/host_work.h"

#include <mutex>
#include <thread>

#include "base/main_loop.h"

namespace tovrelin::host_service {

struct HostWork::Shared {
    std::mutex mutex;
    MainLoop* loop;  // none once the owner has gone
};

HostWork::HostWork(MainLoop& loop) : shared_(std::make_shared<Shared>()) { shared_->loop = &loop; }

HostWork::~HostWork() {
    std::lock_guard lock(shared_->mutex);
    shared_->loop = nullptr;
}

void HostWork::run(const std::string& name, std::function<std::function<void()>()> job) {
    std::thread([shared = shared_, name, job = std::move(job)] {
        setCurrentThreadName(name);
        std::function<void()> then = job();
        {
            std::lock_guard lock(shared->mutex);
            if (shared->loop != nullptr && then) {
                shared->loop->post(std::move(then));
                return;
            }
        }
        then = nullptr;  // released here, off the lock
    }).detach();
}

}  // namespace tovrelin::host_service
