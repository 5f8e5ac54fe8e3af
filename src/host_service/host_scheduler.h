#pragma once
// Delayed calls on the host's loop, measured on the continuous clock. The application uses timers
// of the main loop; tests use the manual scheduler, which runs what is due when its clock is
// advanced, so the watchdog and the rejoin back-off are tested without sleeping.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "base/clock.h"

namespace tovrelin {
class MainLoop;
}

namespace tovrelin::host_service {

// Cancelling (or destroying) the handle before the call is due drops the call.
class ScheduledCall {
public:
    ScheduledCall() = default;
    explicit ScheduledCall(std::shared_ptr<bool> cancelled) : cancelled_(std::move(cancelled)) {}
    ScheduledCall(ScheduledCall&&) noexcept = default;
    ScheduledCall& operator=(ScheduledCall&& other) noexcept {
        if (this != &other) {
            cancel();
            cancelled_ = std::move(other.cancelled_);
        }
        return *this;
    }
    ~ScheduledCall() { cancel(); }
    void cancel() {
        if (cancelled_) *cancelled_ = true;
        cancelled_.reset();
    }
    bool active() const { return cancelled_ && !*cancelled_; }

private:
    std::shared_ptr<bool> cancelled_;
};

class HostScheduler {
public:
    virtual ~HostScheduler() = default;
    // Calls `call` on the host's loop after `seconds`.
    [[nodiscard]] virtual ScheduledCall after(double seconds, std::function<void()> call) = 0;
};

// Timers of the main loop, due on the clock's continuous time. The loop's timers count only while
// the machine is awake, so each wait lasts at most `longestWait` and the clock is asked again: a call
// that fell due during a suspend runs at most that long after the machine wakes.
class LoopHostScheduler final : public HostScheduler {
public:
    explicit LoopHostScheduler(MainLoop& loop, const Clock& clock = Clock::system(),
                               std::chrono::milliseconds longestWait = std::chrono::seconds(1))
        : loop_(loop), clock_(clock), longestWait_(longestWait) {}
    ScheduledCall after(double seconds, std::function<void()> call) override;

private:
    MainLoop& loop_;
    const Clock& clock_;
    std::chrono::milliseconds longestWait_;
};

// Runs due calls from advance(), on the thread that calls it (the host's loop).
class ManualHostScheduler final : public HostScheduler {
public:
    explicit ManualHostScheduler(ManualClock& clock) : clock_(clock) {}
    ScheduledCall after(double seconds, std::function<void()> call) override;
    // Moves the clock forward by `seconds`, stopping at each due call to run it.
    void advance(double seconds);
    std::size_t pending() const;

private:
    struct Entry {
        std::shared_ptr<bool> cancelled;
        std::function<void()> call;
    };
    ManualClock& clock_;
    std::multimap<double, Entry> entries_;
};

}  // namespace tovrelin::host_service
