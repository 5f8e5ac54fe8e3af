// The timer that ends an unheld compositor session: when it calls, on which thread, and that its
// owner's end neither waits for a deadline nor calls late.

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/compositor_desktop.h"

namespace tovrelin::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the timer's calls saw: when each came and the name of the thread it came on.
struct Calls {
    std::mutex mutex;
    std::vector<Clock::time_point> at;
    std::vector<std::string> threads;

    std::function<void()> due() {
        return [this] {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof(name));
            std::lock_guard lock(mutex);
            at.push_back(Clock::now());
            threads.emplace_back(name);
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return at.size();
    }
};

// The session's end comes once, at the latest time given (an earlier one does not bring it
// forward), on a thread named after its owner's job, as every thread of ours is.
TEST(SessionEndTimer, CallsOnceAtTheLatestTimeOnANamedThread) {
    Calls calls;
    SessionEndTimer timer("mutter-session", calls.due());
    const auto start = Clock::now();
    timer.at(start + 200ms);
    timer.at(start + 400ms);
    timer.at(start + 100ms);
    std::this_thread::sleep_for(800ms);
    std::lock_guard lock(calls.mutex);
    ASSERT_EQ(calls.at.size(), 1u);
    EXPECT_GE(calls.at[0] - start, 400ms);
    EXPECT_EQ(calls.threads[0], "mutter-session");
}

// The owner's end does not wait for a deadline far off, and the end it was waiting for never comes.
TEST(SessionEndTimer, ItsOwnersEndNeitherWaitsNorCalls) {
    Calls calls;
    const auto start = Clock::now();
    {
        SessionEndTimer timer("portal-session", calls.due());
        timer.at(start + 60s);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(calls.count(), 0u);
}

}  // namespace
}  // namespace tovrelin::desktop
