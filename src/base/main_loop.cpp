/*
 * Runs work on asio contexts: a main loop driven by the caller or by its own thread, a queue with
 * one thread of its own, and repeating or delayed timer calls on a given context. Each way of
 * running the main loop records the running thread in the context and clears it afterwards, and
 * isCurrent and the loop checks read that record. The queue and the timers keep their state in
 * shared objects that their thread or pending handlers also hold, so the state outlives the owner
 * when needed. Timer state is unsynchronised, so a timer must be cancelled or destroyed where its
 * context runs.
 */
#include "base/main_loop.h"

#include <pthread.h>

#include <asio.hpp>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <future>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/loop_check.h"
#include "base/thread_reaper.h"

namespace tovrelin {

void setCurrentThreadName(const std::string& name) {
    // Queue labels carry the reverse-domain prefix, which would fill most of the 15 bytes a name
    // can have: `top -H` shows what follows it.
    constexpr std::string_view kPrefix = "dev.tovrelin.";
    // The label "dev.tovrelin.storage" gives "storage". The cut to 15 below matters because Linux
    // rejects a longer name outright rather than shortening it.
    const std::string shown = name.rfind(kPrefix, 0) == 0 ? name.substr(kPrefix.size()) : name;
    pthread_setname_np(pthread_self(), shown.substr(0, 15).c_str());
}

// ---------------------------------------------------------------------------------------------
// MainLoop

namespace {

// Which thread runs a main loop's context right now, kept in the context itself, so that whoever
// holds only the context can ask.
struct LoopRunner : asio::execution_context::service {
    using key_type = LoopRunner;
    static inline asio::execution_context::id id;
    explicit LoopRunner(asio::execution_context& context) : asio::execution_context::service(context) {}
    void shutdown() override {}
    // The default id means that no thread is running the loop.
    std::atomic<std::thread::id> thread{};
};

}  // namespace

struct MainLoop::State {
    asio::io_context context{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread thread;
    // Refers into the service that the context owns, so context must stay declared before it.
    // Registering the service here is also what lets loopMayRunHere recognise a main loop.
    std::atomic<std::thread::id>& runner = asio::make_service<LoopRunner>(context).thread;
};

MainLoop::MainLoop() : state_(std::make_unique<State>()) {}

MainLoop::~MainLoop() { stop(); }

asio::io_context& MainLoop::context() { return state_->context; }

void MainLoop::post(std::function<void()> work) { asio::post(state_->context, std::move(work)); }

// False while nobody runs the loop, since no running thread has the default id.
bool MainLoop::isCurrent() const { return state_->runner.load() == std::this_thread::get_id(); }

void MainLoop::run() {
    // Without the guard, run() would return as soon as the loop had no work left; with it, the
    // loop idles until stop().
    state_->guard.emplace(state_->context.get_executor());
    state_->runner = std::this_thread::get_id();
    state_->context.run();
    state_->runner = std::thread::id();
}

void MainLoop::start(const std::string& threadName) {
    state_->guard.emplace(state_->context.get_executor());
    state_->thread = std::thread([this, threadName] {
        setCurrentThreadName(threadName);
        state_->runner = std::this_thread::get_id();
        state_->context.run();
        state_->runner = std::thread::id();
    });
}

// Handlers still queued are not run: the context stops after the one in progress.
void MainLoop::stop() {
    state_->guard.reset();
    state_->context.stop();
    // A thread cannot join itself, so a stop from inside a handler only asks the loop to end, and
    // the thread stays joinable for a later stop from another thread.
    if (state_->thread.joinable() && state_->thread.get_id() != std::this_thread::get_id()) {
        state_->thread.join();
    }
}

void MainLoop::runFor(std::chrono::milliseconds duration) {
    // A context that was stopped or ran out of work returns from every run call at once until it
    // is restarted.
    state_->context.restart();
    state_->runner = std::this_thread::get_id();
    state_->context.run_for(duration);
    state_->runner = std::thread::id();
}

// Runs handlers one at a time and tests done() after each. The result is that of the last test, so
// a condition that already holds gives true even with a zero limit.
bool MainLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    state_->context.restart();
    state_->runner = std::this_thread::get_id();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool finished = done();
    while (!finished && std::chrono::steady_clock::now() < deadline) {
        // run_one_until returns without running anything when the deadline passes first.
        state_->context.run_one_until(
            std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
        // Running out of work marks the context stopped, and later turns would then ignore newly
        // posted work.
        if (state_->context.stopped()) state_->context.restart();
        finished = done();
    }
    state_->runner = std::thread::id();
    return finished;
}

// Runs only what is ready now, without waiting, and returns how many handlers ran.
std::size_t MainLoop::poll() {
    state_->context.restart();
    state_->runner = std::this_thread::get_id();
    auto count = state_->context.poll();
    state_->runner = std::thread::id();
    return count;
}

bool loopMayRunHere(MainLoop& loop) { return loopMayRunHere(loop.context()); }

bool loopMayRunHere(asio::io_context& context) {
    if (context.get_executor().running_in_this_thread()) return true;
    // Asked before use_service, which would otherwise create the service in a context that no main
    // loop owns.
    if (!asio::has_service<LoopRunner>(context)) return true;
    const std::thread::id runner = asio::use_service<LoopRunner>(context).thread.load();
    return runner == std::thread::id() || runner == std::this_thread::get_id();
}

void loopCheckFailed(const char* file, int line, const char* function) {
    std::fprintf(stderr, "%s:%d: %s: called off the main loop while another thread runs it\n", file, line, function);
    std::fflush(stderr);
    std::abort();
}

void oneThreadCheckFailed(const char* what) {
    std::fprintf(stderr, "thread contract broken: %s touched from a second thread\n", what);
    std::fflush(stderr);
    std::abort();
}

// ---------------------------------------------------------------------------------------------
// SerialQueue

struct SerialQueue::State {
    asio::io_context context{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread thread;
    std::thread::id id;
    std::atomic<std::size_t> pending{0};
};

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), state_(std::make_shared<State>()), pending_(&state_->pending) {
    state_->guard.emplace(state_->context.get_executor());
    // The thread holds its own reference to the state, so the context survives when the queue is
    // destroyed from one of its own handlers.
    state_->thread = std::thread([state = state_, label = label_] {
        setCurrentThreadName(label);
        state->context.run();
    });
    // Set here rather than waited for from the thread (which can take milliseconds to be scheduled):
    // the thread reads it only in work posted after the constructor has returned.
    state_->id = state_->thread.get_id();
}

SerialQueue::~SerialQueue() {
    // Let queued work finish; anything still waiting on I/O is cancelled by the stop below.
    state_->guard.reset();
    // The stop is queued behind the work already posted, so that work runs first. The raw pointer
    // is enough because the running thread keeps the state alive.
    asio::post(state_->context, [state = state_.get()] { state->context.stop(); });
    if (state_->thread.joinable()) {
        if (isCurrent()) {
            // Reached when queued work destroys its own queue: joining here would be the thread
            // waiting for itself.
            detail::handToReaper(std::move(state_->thread));
        } else {
            state_->thread.join();
        }
    }
}

asio::io_context& SerialQueue::context() { return state_->context; }

bool SerialQueue::isCurrent() const { return state_->id == std::this_thread::get_id(); }

void SerialQueue::async(std::function<void()> work) {
    // Counted before posting, so the decrement in the handler can never come first and wrap the
    // count below zero.
    pending_->fetch_add(1, std::memory_order_release);
    asio::post(state_->context, [pending = pending_, work = std::move(work)] {
        // Taken off before the work runs, so the count covers work that has not started, not the
        // piece in progress.
        pending->fetch_sub(1, std::memory_order_relaxed);
        work();
    });
}

// Blocks until the queue has run the work, which lets the handler use these locals by reference.
// It must not be called on the queue's own thread, which would wait for work only it can run.
void SerialQueue::syncImpl(const std::function<void()>& work) {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::exception_ptr failure;
    pending_->fetch_add(1, std::memory_order_release);
    asio::post(state_->context, [&] {
        pending_->fetch_sub(1, std::memory_order_relaxed);
        try {
            work();
        } catch (...) {
            // Carried back and rethrown to the caller; left alone, it would escape run() and end
            // the process.
            failure = std::current_exception();
        }
        // Notifies with the lock held, so the caller cannot wake, return and destroy the condition
        // variable while notify_one is still using it.
        std::lock_guard lock(mutex);
        finished = true;
        done.notify_one();
    });
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return finished; });
    if (failure) std::rethrow_exception(failure);
}

// ---------------------------------------------------------------------------------------------
// PeriodicTask

struct PeriodicTask::State {
    State(asio::io_context& context, std::chrono::milliseconds interval, std::function<void()> pass)
        : timer(context), interval(interval), pass(std::move(pass)) {}
    asio::steady_timer timer;
    std::chrono::milliseconds interval;
    std::function<void()> pass;
    // Needed beside timer.cancel(), which cannot recall a handler already queued as expired.
    bool cancelled = false;
};

namespace {

// Each pass re-arms the timer; the handler holds the state, so a pass may cancel or destroy its
// own task safely. A plain handler chain (rather than a coroutine) keeps this buildable by every
// compiler the fuzz build uses.
void schedulePass(const std::shared_ptr<PeriodicTask::State>& state, bool atOnce) {
    auto run = [state](const std::error_code& error) {
        if (error || state->cancelled) return;
        state->pass();
        if (!state->cancelled) schedulePass(state, false);
    };
    if (atOnce) {
        // Posted rather than called, so the first pass runs from the loop and not inside the
        // constructor.
        asio::post(state->timer.get_executor(), [run] { run(std::error_code()); });
    } else {
        // Counted from the end of a pass, so passes never overlap or pile up: with a 100 ms
        // interval and a 30 ms pass, starts are about 130 ms apart.
        state->timer.expires_after(state->interval);
        state->timer.async_wait(run);
    }
}

}  // namespace

PeriodicTask::PeriodicTask(asio::io_context& context, std::chrono::milliseconds interval, std::function<void()> pass,
                           bool runFirstPassAtOnce)
    : state_(std::make_shared<State>(context, interval, std::move(pass))) {
    schedulePass(state_, runFirstPassAtOnce);
}

PeriodicTask::PeriodicTask(PeriodicTask&&) noexcept = default;

PeriodicTask& PeriodicTask::operator=(PeriodicTask&& other) noexcept {
    if (this != &other) {
        // Just dropping the old state would not end its task, as the pending handler holds a
        // reference and would keep re-arming.
        cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

PeriodicTask::~PeriodicTask() { cancel(); }

void PeriodicTask::cancel() {
    // Null after a move or an earlier cancel, which makes repeated calls harmless.
    if (!state_) return;
    state_->cancelled = true;
    state_->timer.cancel();
    state_.reset();
}

bool PeriodicTask::active() const { return state_ && !state_->cancelled; }

// ---------------------------------------------------------------------------------------------
// DelayedCall

struct DelayedCall::State {
    explicit State(asio::io_context& context) : timer(context) {}
    asio::steady_timer timer;
    bool cancelled = false;
};

DelayedCall::DelayedCall(asio::io_context& context, std::chrono::milliseconds delay, std::function<void()> call)
    : state_(std::make_shared<State>(context)) {
    state_->timer.expires_after(delay);
    // The callable lives in the handler and the handler holds the state, so the call may destroy
    // its own DelayedCall.
    state_->timer.async_wait([state = state_, call = std::move(call)](const std::error_code& error) {
        if (error || state->cancelled) return;
        // Marks the call as spent before making it, so the state already reads as finished while
        // the callable runs.
        state->cancelled = true;
        call();
    });
}

DelayedCall::DelayedCall(DelayedCall&&) noexcept = default;

DelayedCall& DelayedCall::operator=(DelayedCall&& other) noexcept {
    if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

DelayedCall::~DelayedCall() { cancel(); }

void DelayedCall::cancel() {
    if (!state_) return;
    // Stops a call whose timer has expired but whose handler has not yet run.
    state_->cancelled = true;
    state_->timer.cancel();
    state_.reset();
}

}  // namespace tovrelin
