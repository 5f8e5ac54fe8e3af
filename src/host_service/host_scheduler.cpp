#include "host_service/host_scheduler.h"

#include <asio.hpp>
#include <algorithm>
#include <chrono>

#include "base/main_loop.h"

namespace tovrelin::host_service {

namespace {

// Waits on `timer` until the continuous time `due`, a slice at a time.
void waitUntil(const std::shared_ptr<asio::steady_timer>& timer, const Clock& clock, double due,
               std::chrono::milliseconds longestWait, std::shared_ptr<bool> cancelled, std::function<void()> call) {
    const double remaining = std::max(0.0, due - clock.continuous());
    const auto wait = std::min<std::chrono::steady_clock::duration>(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(remaining)),
        longestWait);
    timer->expires_after(wait);
    timer->async_wait([timer, &clock, due, longestWait, cancelled = std::move(cancelled),
                       call = std::move(call)](const std::error_code& error) mutable {
        if (error || *cancelled) return;
        if (clock.continuous() < due) {
            waitUntil(timer, clock, due, longestWait, std::move(cancelled), std::move(call));
            return;
        }
        *cancelled = true;
        call();
    });
}

}  // namespace

ScheduledCall LoopHostScheduler::after(double seconds, std::function<void()> call) {
    auto cancelled = std::make_shared<bool>(false);
    auto timer = std::make_shared<asio::steady_timer>(loop_.context());
    waitUntil(timer, clock_, clock_.continuous() + (seconds < 0 ? 0 : seconds), longestWait_, cancelled,
              std::move(call));
    return ScheduledCall(cancelled);
}

ScheduledCall ManualHostScheduler::after(double seconds, std::function<void()> call) {
    auto cancelled = std::make_shared<bool>(false);
    entries_.emplace(clock_.continuous() + (seconds < 0 ? 0 : seconds), Entry{cancelled, std::move(call)});
    return ScheduledCall(cancelled);
}

void ManualHostScheduler::advance(double seconds) {
    const double target = clock_.continuous() + seconds;
    for (;;) {
        auto next = entries_.begin();
        while (next != entries_.end() && *next->second.cancelled) next = entries_.erase(next);
        if (next == entries_.end() || next->first > target) break;
        if (next->first > clock_.continuous()) clock_.advance(next->first - clock_.continuous());
        Entry entry = std::move(next->second);
        entries_.erase(next);
        *entry.cancelled = true;
        entry.call();
    }
    if (target > clock_.continuous()) clock_.advance(target - clock_.continuous());
}

std::size_t ManualHostScheduler::pending() const {
    std::size_t count = 0;
    for (const auto& [due, entry] : entries_) count += *entry.cancelled ? 0 : 1;
    return count;
}

}  // namespace tovrelin::host_service
