#pragma once
// Holds the fake database's calls of one kind, as a slow network would: a call that arrives waits
// until the test releases it. The wait has a limit, so that a caller that (wrongly) waits for the
// call on the loop the test runs costs a few seconds and a failed expectation instead of a hang.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/main_loop.h"
#include "platform/cloud/testing/fake_cloud_database.h"

namespace tovrelin::cloud_sync::testing {

class HeldCloudCall {
public:
    static constexpr std::chrono::seconds kLimit{3};

    HeldCloudCall(cloud::FakeCloudDatabase& database, cloud::FakeCloudDatabase::Call call) : database_(database) {
        database_.beforeEachCall([this, call](cloud::FakeCloudDatabase::Call made) {
            if (made != call) return;
            std::unique_lock lock(mutex_);
            ++arrived_;
            holding_ = true;
            changed_.wait_for(lock, kLimit, [this] { return released_; });
            holding_ = false;
        });
    }
    ~HeldCloudCall() {
        release();
        database_.beforeEachCall(nullptr);
    }
    HeldCloudCall(const HeldCloudCall&) = delete;
    HeldCloudCall& operator=(const HeldCloudCall&) = delete;

    // How many calls of the kind have arrived, and whether one is waiting now.
    int arrived() const {
        std::lock_guard lock(mutex_);
        return arrived_;
    }
    bool holding() const {
        std::lock_guard lock(mutex_);
        return holding_;
    }
    // Runs `loop` until a call has arrived.
    bool awaitOn(MainLoop& loop) const {
        return loop.runUntil([this] { return arrived() > 0; });
    }
    // Whether a task posted to `loop` runs while the call is still held.
    bool loopServesMeanwhile(MainLoop& loop) const {
        bool ran = false;
        loop.post([&ran] { ran = true; });
        return loop.runUntil([&ran] { return ran; }) && holding();
    }
    // Lets the waiting call and every later one through.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    cloud::FakeCloudDatabase& database_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool holding_ = false;
    bool released_ = false;
};

}  // namespace tovrelin::cloud_sync::testing
