#include "base/worker_threads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

namespace tovrelin {
namespace {

using namespace std::chrono_literals;

// Waits (briefly) for a condition another thread makes true.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// What a job does while its owner ends.
enum class Busy {
    working,  // works on for a while without looking at its token
    waiting,  // waits for its token to be stopped
    reading,  // blocked reading a pipe, which a stop callback closes
    gated,    // blocked until the test opens a gate
};

struct Probe {
    std::atomic<bool> began{false};
    std::atomic<bool> completed{false};  // the job's last step
    std::atomic<bool> sawStop{false};
    std::atomic<bool> released{false};  // what the job held was freed
};

struct Holding {
    std::shared_ptr<Probe> probe;
    ~Holding() { probe->released = true; }
};

std::function<void(std::stop_token)> jobFor(Busy busy, std::shared_ptr<Probe> probe, std::shared_future<void> gate) {
    auto held = std::shared_ptr<Holding>(new Holding{probe});
    return [busy, probe, held, gate](std::stop_token token) {
        probe->began = true;
        switch (busy) {
            case Busy::working: std::this_thread::sleep_for(150ms); break;
            case Busy::waiting:
                while (!token.stop_requested()) std::this_thread::sleep_for(1ms);
                break;
            case Busy::reading: {
                int ends[2];
                ASSERT_EQ(::pipe(ends), 0);
                std::stop_callback closeIt(token, [&] { ::close(ends[1]); });
                char byte;
                [[maybe_unused]] auto got = ::read(ends[0], &byte, 1);  // 0 once the writing end is closed
                ::close(ends[0]);
                break;
            }
            case Busy::gated: gate.wait(); break;
        }
        probe->sawStop = token.stop_requested();
        probe->completed = true;
    };
}

// The owner's end either lets a job finish or stops it, and waits for it: once end() returns the job
// has run its last step and released what it held. Only an owner that may not wait (limit zero) gives a
// job still running to the reaper, which joins it once it ends.
TEST(WorkerThreadsTest, TheOwnersEndDrainsOrCancelsAndJoinsEveryJob) {
    struct Case {
        const char* what;
        Busy busy;
        WorkerThreads::AtEnd atEnd;
        std::optional<std::chrono::milliseconds> limit;
        bool doneAtEnd;  // finished (and released) when end() returns
        bool stopped;    // its token was stopped
    };
    const Case cases[] = {
        {"drained write", Busy::working, WorkerThreads::AtEnd::drain, std::nullopt, true, false},
        {"drained within a limit", Busy::working, WorkerThreads::AtEnd::drain, 10s, true, false},
        {"cancelled by its token", Busy::waiting, WorkerThreads::AtEnd::cancel, std::nullopt, true, true},
        {"cancelled by closing its I/O", Busy::reading, WorkerThreads::AtEnd::cancel, std::nullopt, true, true},
        {"cancelled, owner may not wait", Busy::gated, WorkerThreads::AtEnd::cancel, 0ms, false, true},
        {"drain outlasting the limit", Busy::gated, WorkerThreads::AtEnd::drain, 20ms, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto probe = std::make_shared<Probe>();
        std::promise<void> gate;
        {
            WorkerThreads owner(c.limit);
            owner.start("test-job", jobFor(c.busy, probe, gate.get_future().share()), c.atEnd);
            ASSERT_TRUE(eventually([&] { return probe->began.load(); }));
            EXPECT_EQ(owner.running(), 1u);
        }
        EXPECT_EQ(probe->completed.load(), c.doneAtEnd);
        EXPECT_EQ(probe->released.load(), c.doneAtEnd);
        if (!c.doneAtEnd) {
            EXPECT_GE(WorkerThreads::handedOver(), 1u);
            gate.set_value();
            EXPECT_TRUE(eventually([&] { return probe->released.load() && WorkerThreads::handedOver() == 0; }));
        }
        EXPECT_EQ(probe->sawStop.load(), c.stopped);
    }
}

TEST(WorkerThreadsTest, JobsAreNamedAndCountedUntilTheyFinish) {
    WorkerThreads owner;
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    std::promise<std::string> named;
    owner.start("dev.tovrelin.a-rather-long-job-name", [&, opened](std::stop_token) {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        named.set_value(buffer);
        opened.wait();
    });
    owner.start("short", [](std::stop_token) {});
    // A thread without a name would show as the process in `top -H` and a debugger.
    bool ran = false;
    EXPECT_THROW(owner.start("", [&](std::stop_token) { ran = true; }), std::invalid_argument);
    EXPECT_EQ(named.get_future().get(), "a-rather-long-j");
    EXPECT_TRUE(eventually([&] { return owner.running() == 1; }));
    gate.set_value();
    EXPECT_TRUE(eventually([&] { return owner.running() == 0; }));
    EXPECT_FALSE(ran);
}

// An owner ended from one of its own jobs cannot wait for that job: the reaper joins it instead, and
// the other jobs are ended as usual.
TEST(WorkerThreadsTest, AnOwnerEndedFromItsOwnJobHandsThatThreadToTheReaper) {
    auto owner = std::make_shared<WorkerThreads>();
    auto other = std::make_shared<Probe>();
    owner->start("other", jobFor(Busy::waiting, other, {}));
    std::promise<bool> ended;
    owner->start("ender", [&ended, owner](std::stop_token) mutable {
        const bool mine = owner->isWorker();
        owner->end();
        ended.set_value(mine);
    });
    owner.reset();
    EXPECT_TRUE(ended.get_future().get());
    EXPECT_TRUE(other->completed);
    EXPECT_TRUE(other->sawStop);
    EXPECT_TRUE(eventually([] { return WorkerThreads::handedOver() == 0; }));
}

TEST(WorkerThreadsTest, NoJobStartsAfterTheOwnersEnd) {
    WorkerThreads owner;
    owner.end();
    bool ran = false;
    EXPECT_THROW(owner.start("late", [&](std::stop_token) { ran = true; }), std::logic_error);
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tovrelin
