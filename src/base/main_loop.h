#pragma once
// The main loop: one asio::io_context run by one thread. All services, their state and their
// periodic work live on it. asio stays out of this header; modules doing I/O include asio.hpp
// themselves and use context().

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <optional>
#include <thread>
#include <type_traits>

namespace asio {
class io_context;
}

namespace tovrelin {

class MainLoop {
public:
    MainLoop();
    ~MainLoop();  // stops the loop and joins its thread if it has one
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    asio::io_context& context();

    void post(std::function<void()> work);  // from any thread
    bool isCurrent() const;                 // is the calling thread running this loop?

    // Runs on the calling thread until stop().
    void run();
    // Runs on a new thread of its own (named `threadName`) until stop().
    void start(const std::string& threadName = "tovrelin-main");
    void stop();  // from any thread; joins the loop's own thread when called from elsewhere

    // Test helpers: run handlers on the calling thread.
    void runFor(std::chrono::milliseconds duration);
    // Runs until `done()` is true (checked after every handler) or the limit passes; returns done().
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::size_t poll();  // ready handlers only

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A named serial queue: its own thread (named after the label, cut to 15 bytes) and io_context.
class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    // Finishes queued work, then joins; destroyed from its own queue, it leaves the join to the
    // reaper (see worker_threads.h) and the queued work still runs after it returns.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    asio::io_context& context();
    bool isCurrent() const;

    void async(std::function<void()> work);

    // Work posted through async() or sync() that has not begun to run. Exact for this queue's own
    // posts (nothing else should post to context()); lets a thread that drives the context itself
    // skip polling a queue with nothing to run. Inline: such a thread asks after every step.
    std::size_t pending() const { return pending_->load(std::memory_order_acquire); }

    // Runs `work` on the queue and waits for it; inline when already on the queue. Exceptions are
    // carried back to the caller.
    template <class F>
    auto sync(F&& work) -> decltype(work()) {
        using R = decltype(work());
        if (isCurrent()) return work();
        if constexpr (std::is_void_v<R>) {
            syncImpl([&] { work(); });
        } else {
            std::optional<R> result;
            syncImpl([&] { result.emplace(work()); });
            return std::move(*result);
        }
    }

private:
    void syncImpl(const std::function<void()>& work);
    std::string label_;
    struct State;
    // Shared with the queue's thread, which may outlive this object when it is destroyed from
    // its own queue: the work already queued still runs then, and needs the context and count.
    std::shared_ptr<State> state_;
    std::atomic<std::size_t>* pending_;  // in the state
};

// Repeated work on a loop: runs `pass`, sleeps `interval`, again, until cancelled or destroyed.
// Sleeps on a timer between passes, so cancel() takes effect at once.
class PeriodicTask {
public:
    PeriodicTask() = default;
    PeriodicTask(asio::io_context& context, std::chrono::milliseconds interval, std::function<void()> pass,
                 bool runFirstPassAtOnce = true);
    PeriodicTask(PeriodicTask&&) noexcept;
    PeriodicTask& operator=(PeriodicTask&&) noexcept;
    ~PeriodicTask();
    void cancel();  // must be called on the loop's thread (or after the loop stopped)
    bool active() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// One delayed call on a loop, cancellable (used for deadlines).
class DelayedCall {
public:
    DelayedCall() = default;
    DelayedCall(asio::io_context& context, std::chrono::milliseconds delay, std::function<void()> call);
    DelayedCall(DelayedCall&&) noexcept;
    DelayedCall& operator=(DelayedCall&&) noexcept;
    ~DelayedCall();
    void cancel();

private:
    struct State;
    std::shared_ptr<State> state_;
};

void setCurrentThreadName(const std::string& name);  // cut to 15 bytes

}  // namespace tovrelin
