#pragma once
// Deadlines on an injected clock's continuous time, run on one io_context. A real timer wakes the
// loop when a deadline should be due; the clock decides whether it is. With a manual clock the
// owner calls runDue() after moving it.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "base/clock.h"

namespace asio {
class io_context;
}

namespace tovrelin::remote_host {

class ClockTimers {
public:
    ClockTimers(asio::io_context& context, const Clock& clock);
    ~ClockTimers();
    ClockTimers(const ClockTimers&) = delete;
    ClockTimers& operator=(const ClockTimers&) = delete;

    // Cancels its deadline when destroyed or reset.
    class Handle {
    public:
        Handle() = default;
        Handle(Handle&& other) noexcept : owner_(std::move(other.owner_)), id_(std::exchange(other.id_, 0)) {}
        Handle& operator=(Handle&& other) noexcept {
            if (this != &other) {
                cancel();
                owner_ = std::move(other.owner_);
                id_ = std::exchange(other.id_, 0);
            }
            return *this;
        }
        ~Handle() { cancel(); }
        void cancel();
        bool active() const;

    private:
        friend class ClockTimers;
        struct State;
        Handle(std::weak_ptr<State> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
        std::weak_ptr<State> owner_;
        std::uint64_t id_ = 0;
    };

    // Calls `work` once `seconds` of continuous time have passed.
    [[nodiscard]] Handle after(double seconds, std::function<void()> work);
    void runDue();
    const Clock& clock() const;

private:
    std::shared_ptr<Handle::State> state_;
};

}  // namespace tovrelin::remote_host
