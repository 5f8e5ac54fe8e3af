#include "base/main_loop.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <future>
#include <stdexcept>

#include "base/loop_check.h"
#include "base/published.h"
#include "base/worker_threads.h"

namespace tovrelin {
namespace {

TEST(SerialQueueTest, SyncRunsOnTheQueueAndInlineWhenAlreadyThere) {
    SerialQueue queue("dev.tovrelin.test-queue");
    EXPECT_FALSE(queue.isCurrent());
    auto outer = queue.sync([&] {
        EXPECT_TRUE(queue.isCurrent());
        // A nested sync on the same queue must not deadlock.
        return queue.sync([&] { return 41; }) + 1;
    });
    EXPECT_EQ(outer, 42);
}

// The shared reverse-domain prefix would fill most of the 15 bytes a thread name has.
TEST(SerialQueueTest, ThreadIsNamedAfterTheLabelWithoutTheCommonPrefixCutTo15Bytes) {
    const std::pair<const char*, const char*> cases[] = {
        {"dev.tovrelin.direct-ssh", "direct-ssh"},
        {"dev.tovrelin.remote-desktop-capture", "remote-desktop-"},
        {"test", "test"},
    };
    for (const auto& [label, expected] : cases) {
        SerialQueue queue(label);
        auto name = queue.sync([] {
            char buffer[32] = {};
            pthread_getname_np(pthread_self(), buffer, sizeof buffer);
            return std::string(buffer);
        });
        EXPECT_EQ(name, expected) << label;
    }
}

TEST(SerialQueueTest, ExceptionsReachTheCaller) {
    SerialQueue queue("test");
    EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
    // The queue still works afterwards.
    EXPECT_EQ(queue.sync([] { return 7; }), 7);
}

TEST(SerialQueueTest, AsyncWorkRunsInOrderAndFinishesBeforeDestruction) {
    std::vector<int> order;
    {
        SerialQueue queue("test");
        for (int i = 0; i < 100; ++i) queue.async([&order, i] { order.push_back(i); });
    }
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

// A thread that drives a queue's context itself trusts pending() to skip it: work counts from its
// post until it begins (a task that blocks the queue's thread no longer counts), and a poll that
// runs it brings the count back to zero.
TEST(SerialQueueTest, PendingCountsWorkPostedButNotBegun) {
    SerialQueue queue("test");
    std::promise<void> parked, gate;
    queue.async([&parked, opened = gate.get_future().share()] {
        parked.set_value();
        opened.wait();
    });
    parked.get_future().wait();
    EXPECT_EQ(queue.pending(), 0u);
    int ran = 0;
    queue.async([&] { ++ran; });
    queue.async([&] { queue.async([&] { ++ran; }); });
    EXPECT_EQ(queue.pending(), 2u);
    EXPECT_EQ(queue.context().poll_one(), 1u);
    EXPECT_EQ(queue.pending(), 1u);
    queue.context().poll();
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(queue.pending(), 0u);
    gate.set_value();
    queue.sync([] {});
    EXPECT_EQ(queue.pending(), 0u);
}

// A queue's owner may let it go from work running on it: the work queued behind still runs, on a
// context that is still there, and the thread is joined (by the reaper, as the queue cannot wait
// for itself).
TEST(SerialQueueTest, DestroyedFromItsOwnQueueFinishesQueuedWorkAndIsJoined) {
    auto* queue = new SerialQueue("test");
    std::promise<void> gate, ranAfter;
    queue->async([opened = gate.get_future().share()] { opened.wait(); });
    queue->async([queue] { delete queue; });
    queue->async([&] { ranAfter.set_value(); });
    gate.set_value();
    EXPECT_EQ(ranAfter.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (WorkerThreads::handedOver() != 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(WorkerThreads::handedOver(), 0u);
}

TEST(PeriodicTaskTest, RunsPassesUntilCancelled) {
    MainLoop loop;
    int passes = 0;
    PeriodicTask task(loop.context(), std::chrono::milliseconds(1), [&] { ++passes; });
    EXPECT_TRUE(loop.runUntil([&] { return passes >= 3; }));
    task.cancel();
    const int seen = passes;
    loop.runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(passes, seen);
    EXPECT_FALSE(task.active());
}

TEST(PeriodicTaskTest, DestroyingTheTaskStopsIt) {
    MainLoop loop;
    int passes = 0;
    {
        PeriodicTask task(
            loop.context(), std::chrono::milliseconds(1), [&] { ++passes; }, false);
    }
    loop.runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(passes, 0);
}

TEST(DelayedCallTest, FiresOnceUnlessCancelled) {
    MainLoop loop;
    int fired = 0;
    DelayedCall call(loop.context(), std::chrono::milliseconds(1), [&] { ++fired; });
    DelayedCall cancelled(loop.context(), std::chrono::milliseconds(1), [&] { fired += 100; });
    cancelled.cancel();
    EXPECT_TRUE(loop.runUntil([&] { return fired > 0; }));
    loop.runFor(std::chrono::milliseconds(10));
    EXPECT_EQ(fired, 1);
}

TEST(MainLoopTest, StartPostAndStopFromAnotherThread) {
    MainLoop loop;
    loop.start("tovrelin-test");
    std::promise<bool> onLoop;
    loop.post([&] { onLoop.set_value(loop.isCurrent()); });
    EXPECT_TRUE(onLoop.get_future().get());
    EXPECT_FALSE(loop.isCurrent());
    loop.stop();
}

#if TOVRELIN_THREAD_CHECKS
// A loop-only entry point may be called by the loop's own thread, or by anyone while nobody runs the
// loop (a test between its runs); a call while another thread runs it stops the test build.
TEST(LoopCheckDeathTest, FailsOnlyWhileAnotherThreadRunsTheLoop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    {
        MainLoop idle;
        TOVRELIN_ASSERT_ON_LOOP(idle);
        TOVRELIN_ASSERT_ON_LOOP(idle.context());
        bool checked = false;
        idle.post([&] {
            TOVRELIN_ASSERT_ON_LOOP(idle);
            TOVRELIN_ASSERT_ON_LOOP(idle.context());
            checked = true;
        });
        idle.runFor(std::chrono::milliseconds(10));
        EXPECT_TRUE(checked);
        asio::io_context bare;  // nobody's main loop: nothing to tell
        TOVRELIN_ASSERT_ON_LOOP(bare);
    }
    const auto runElsewhere = [](bool contextOnly) {
        MainLoop loop;
        loop.start("test-loop");
        std::promise<void> running;
        loop.post([&] { running.set_value(); });
        running.get_future().wait();
        if (contextOnly) {
            TOVRELIN_ASSERT_ON_LOOP(loop.context());
        } else {
            TOVRELIN_ASSERT_ON_LOOP(loop);
        }
    };
    for (const bool contextOnly : {false, true}) {
        EXPECT_DEATH(runElsewhere(contextOnly), "called off the main loop while another thread runs it") << contextOnly;
    }
}

// State of one thread: its first toucher owns it, and may touch it again; a second thread that
// touches it stops the process, saying what it touched.
TEST(LoopCheckDeathTest, ASecondThreadThatTouchesOneThreadsStateStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    OneThread owned;
    owned.check("the listeners");
    owned.check("the listeners");
    EXPECT_DEATH(std::thread([&] { owned.check("the listeners"); }).join(),
                 "thread contract broken: the listeners touched from a second thread");
}
#else
TEST(LoopCheckDeathTest, ChecksAreOffInThisBuild) {
    GTEST_SKIP() << "the thread checks are off where NDEBUG is defined";
}
#endif

TEST(PublishedTest, SubscribersHearEveryAssignmentUntilTheirTokenGoes) {
    Published<int> value(1);
    std::vector<int> heard;
    {
        auto subscription = value.subscribe([&](const int& v) { heard.push_back(v); });
        value = 2;
        value = 2;
        value = 3;
    }
    value = 4;
    EXPECT_EQ(heard, (std::vector<int>{2, 2, 3}));
    EXPECT_EQ(*value, 4);
}

TEST(PublishedTest, ObserverMayUnsubscribeAnotherDuringNotification) {
    Published<int> value;
    Subscription second;
    int secondCalls = 0;
    auto first = value.subscribe([&](const int&) { second.cancel(); });
    second = value.subscribe([&](const int&) { ++secondCalls; });
    value = 1;
    EXPECT_EQ(secondCalls, 0);
}

}  // namespace
}  // namespace tovrelin
