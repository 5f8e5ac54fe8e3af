// The rule of a compositor session's life (the lease both Wayland backends keep), against times
// given, and the timer that ends an unheld session: when it calls, on which thread, and that its
// owner's end neither waits for a deadline nor calls late.

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <optional>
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
    // Waited for as long as a busy machine may take, then a while for a second call that must not come.
    for (const auto until = Clock::now() + 10s; calls.count() == 0 && Clock::now() < until;) {
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(500ms);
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

// Each case is a run of the owner's calls at times (ms from the start) and the time the session
// ends at, as the earliest time endsAt() says so; the timer is asked for that time last, so the end
// is checked when it comes.
TEST(CompositorSessionLease, TheSessionEndsOnceNothingHoldsItAndItsLingerIsPast) {
    int s1 = 0, s2 = 0;  // two sessions, by address
    enum class Do { lease, use, captureStarts, captureEnds, press, release };
    struct Step {
        int at;
        Do what;
        const void* session;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::optional<int> endsAt;
    };
    const std::vector<Case> cases = {
        {"a new session, used once", {{0, Do::lease, &s1}}, 500},
        {"a later use (a still after a hello's wake)", {{0, Do::lease, &s1}, {300, Do::use, nullptr}}, 800},
        {"a capture that reads it for a while",
         {{0, Do::lease, &s1}, {0, Do::captureStarts, &s1}, {2000, Do::captureEnds, &s1}},
         2500},
        {"two captures, the second ends last",
         {{0, Do::lease, &s1},
          {0, Do::captureStarts, &s1},
          {100, Do::captureStarts, &s1},
          {1000, Do::captureEnds, &s1},
          {3000, Do::captureEnds, &s1}},
         3500},
        {"a press held until its release",
         {{0, Do::lease, &s1}, {100, Do::press, &s1}, {3000, Do::release, &s1}},
         3500},
        {"stills taken while a press is held",
         {{0, Do::lease, &s1},
          {0, Do::press, &s1},
          {100, Do::use, nullptr},
          {1600, Do::use, nullptr},
          {2000, Do::release, &s1}},
         2500},
        {"a press held through another session", {{0, Do::lease, &s1}, {100, Do::press, &s2}}, 500},
        {"a capture of the session before",
         {{0, Do::lease, &s1}, {0, Do::captureStarts, &s1}, {100, Do::lease, &s2}},
         600},
        {"a press held through the session before, then the new one",
         {{0, Do::lease, &s1},
          {0, Do::press, &s1},
          {200, Do::lease, &s2},
          {300, Do::press, &s2},
          {4000, Do::release, &s2}},
         4500},
        {"a press never let go", {{0, Do::lease, &s1}, {0, Do::press, &s1}}, std::nullopt},
        {"no session", {{0, Do::use, nullptr}}, std::nullopt},
    };
    const auto start = Clock::time_point{} + std::chrono::hours(1);
    const auto ms = [&](int at) { return start + std::chrono::milliseconds(at); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<Clock::time_point> asked;
        CompositorSessionLease lease([&](Clock::time_point when) {
            EXPECT_TRUE(!asked || when > *asked) << "a time asked for again, or an earlier one";
            asked = when;
        });
        for (const auto& step : c.steps) {
            switch (step.what) {
                case Do::lease: lease.lease(step.session, ms(step.at)); break;
                case Do::use: lease.used(ms(step.at)); break;
                case Do::captureStarts: lease.captureStarts(step.session); break;
                case Do::captureEnds: lease.captureEnds(step.session, ms(step.at)); break;
                case Do::press: lease.inputHolds(step.session, true, ms(step.at)); break;
                case Do::release: lease.inputHolds(step.session, false, ms(step.at)); break;
            }
        }
        const void* leased = lease.session();
        std::optional<int> ended;
        for (int at = c.steps.back().at; at <= 10000 && !ended; ++at) {
            if (lease.endsAt(ms(at))) ended = at;
        }
        EXPECT_EQ(ended, c.endsAt);
        if (ended) {
            EXPECT_EQ(asked, ms(*ended)) << "the timer was asked for the end's time";
            EXPECT_EQ(lease.session(), nullptr);
            EXPECT_NE(leased, nullptr);
        }
    }
}

}  // namespace
}  // namespace tovrelin::desktop
