#include "remote_host/clock_timers.h"

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <vector>

namespace tovrelin::remote_host {

struct ClockTimers::Handle::State : std::enable_shared_from_this<ClockTimers::Handle::State> {
    State(asio::io_context& context, const Clock& clock) : timer(context), clock(clock) {}

    struct Entry {
        double due;
        std::function<void()> work;
    };

    asio::steady_timer timer;
    const Clock& clock;
    std::map<std::uint64_t, Entry> entries;
    std::uint64_t nextId = 0;
    bool armed = false;
    double armedFor = 0;

    void arm() {
        if (entries.empty()) {
            if (armed) timer.cancel();
            armed = false;
            return;
        }
        double earliest = entries.begin()->second.due;
        for (auto& [id, entry] : entries) earliest = std::min(earliest, entry.due);
        if (armed && armedFor <= earliest) return;
        // A manual clock may never get there by itself; look again at least once a second.
        const double wait = std::clamp(earliest - clock.continuous(), 0.0, 1.0);
        armed = true;
        armedFor = earliest;
        timer.expires_after(std::chrono::microseconds(static_cast<std::int64_t>(wait * 1e6)));
        timer.async_wait([weak = weak_from_this()](const asio::error_code& error) {
            if (error == asio::error::operation_aborted) return;
            if (auto self = weak.lock()) {
                self->armed = false;
                self->runDue();
            }
        });
    }

    void runDue() {
        const double now = clock.continuous();
        std::vector<std::uint64_t> due;
        for (auto& [id, entry] : entries) {
            if (entry.due <= now) due.push_back(id);
        }
        std::sort(due.begin(), due.end(), [&](auto a, auto b) { return entries[a].due < entries[b].due; });
        auto keep = shared_from_this();  // work may drop the owner
        for (auto id : due) {
            auto found = entries.find(id);
            if (found == entries.end()) continue;  // cancelled by earlier work
            auto work = std::move(found->second.work);
            entries.erase(found);
            work();
        }
        arm();
    }
};

ClockTimers::ClockTimers(asio::io_context& context, const Clock& clock)
    : state_(std::make_shared<Handle::State>(context, clock)) {}

ClockTimers::~ClockTimers() {
    state_->entries.clear();
    state_->timer.cancel();
}

ClockTimers::Handle ClockTimers::after(double seconds, std::function<void()> work) {
    const auto id = ++state_->nextId;
    state_->entries.emplace(id, Handle::State::Entry{state_->clock.continuous() + seconds, std::move(work)});
    state_->arm();
    return Handle(state_, id);
}

void ClockTimers::runDue() { state_->runDue(); }

const Clock& ClockTimers::clock() const { return state_->clock; }

void ClockTimers::Handle::cancel() {
    if (id_ == 0) return;
    if (auto state = owner_.lock()) state->entries.erase(id_);
    id_ = 0;
}

bool ClockTimers::Handle::active() const {
    if (id_ == 0) return false;
    auto state = owner_.lock();
    return state && state->entries.count(id_) > 0;
}

}  // namespace tovrelin::remote_host
