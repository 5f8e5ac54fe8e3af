#include "remote_host/clock_timers.h"

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <chrono>
#include <cmath>
#include <vector>

namespace tovrelin::remote_host {

struct ClockTimers::Handle::State : std::enable_shared_from_this<ClockTimers::Handle::State> {
    State(asio::io_context& context, const Clock& clock) : timer(context), clock(clock) {}

    struct Entry {
        std::uint64_t id;
        double due;
        std::function<void()> work;
    };

    asio::steady_timer timer;
    const Clock& clock;
    // In the order of their ids, which is the order they were made in: a flat list, since a
    // service has a handful of deadlines and makes and cancels them all the time.
    std::vector<Entry> entries;
    std::uint64_t nextId = 0;
    bool armed = false;
    double armedFor = 0;

    std::vector<Entry>::iterator find(std::uint64_t id) {
        auto found = std::lower_bound(entries.begin(), entries.end(), id,
                                      [](const Entry& entry, std::uint64_t wanted) { return entry.id < wanted; });
        return found != entries.end() && found->id == id ? found : entries.end();
    }
    // The work goes after the entry: what it owns may cancel other entries as it is destroyed,
    // which must find the list whole.
    void erase(std::uint64_t id) {
        auto found = find(id);
        if (found == entries.end()) return;
        auto work = std::move(found->work);
        entries.erase(found);
    }

    // soonest: the least real wait. A timer that fired with nothing due means the clock stands
    // (a manual clock) or lags the timer; looking again at once, for ever, would keep the loop busy.
    void arm(double soonest = 0) {
        if (entries.empty()) {
            if (armed) timer.cancel();
            armed = false;
            return;
        }
        double earliest = entries.front().due;
        for (auto& entry : entries) earliest = std::min(earliest, entry.due);
        if (armed && armedFor <= earliest) return;
        // A manual clock may never get there by itself; look again at least once a second.
        const double wait = std::clamp(earliest - clock.continuous(), soonest, 1.0);
        armed = true;
        armedFor = earliest;
        // Rounded up: a timer that fires before the deadline finds nothing due.
        timer.expires_after(std::chrono::microseconds(static_cast<std::int64_t>(std::ceil(wait * 1e6))));
        timer.async_wait([weak = weak_from_this()](const asio::error_code& error) {
            if (error == asio::error::operation_aborted) return;
            if (auto self = weak.lock()) {
                self->armed = false;
                self->runDue(/*fromTimer=*/true);
            }
        });
    }

    void runDue(bool fromTimer = false) {
        const double now = clock.continuous();
        // The due ones in the order of their ids, then by when they were due. Listed on the stack
        // for the handful of deadlines a service has, in a vector only beyond that.
        std::array<std::pair<std::uint64_t, double>, 16> few;
        std::vector<std::pair<std::uint64_t, double>> many;
        if (entries.size() > few.size()) many.resize(entries.size());
        auto* const due = many.empty() ? few.data() : many.data();
        std::size_t count = 0;
        for (auto& entry : entries) {
            if (entry.due <= now) due[count++] = {entry.id, entry.due};
        }
        std::sort(due, due + count, [](const auto& a, const auto& b) { return a.second < b.second; });
        auto keep = shared_from_this();  // work may drop the owner
        for (std::size_t next = 0; next < count; ++next) {
            const auto id = due[next].first;
            auto found = find(id);
            if (found == entries.end()) continue;  // cancelled by earlier work
            auto work = std::move(found->work);
            entries.erase(found);
            work();
        }
        arm(fromTimer && count == 0 ? 0.001 : 0);
    }
};

ClockTimers::ClockTimers(asio::io_context& context, const Clock& clock)
    : state_(std::make_shared<Handle::State>(context, clock)) {}

ClockTimers::~ClockTimers() {
    // Work may own handles of other entries; those cancel into the emptied list as they go.
    auto entries = std::move(state_->entries);
    state_->entries.clear();
    state_->timer.cancel();
}

ClockTimers::Handle ClockTimers::after(double seconds, std::function<void()> work) {
    const auto id = ++state_->nextId;
    state_->entries.push_back(Handle::State::Entry{id, state_->clock.continuous() + seconds, std::move(work)});
    state_->arm();
    return Handle(state_, id);
}

void ClockTimers::runDue() { state_->runDue(); }

const Clock& ClockTimers::clock() const { return state_->clock; }

void ClockTimers::Handle::cancel() {
    if (id_ == 0) return;
    if (auto state = owner_.lock()) state->erase(id_);
    id_ = 0;
}

bool ClockTimers::Handle::active() const {
    if (id_ == 0) return false;
    auto state = owner_.lock();
    return state && state->find(id_) != state->entries.end();
}

}  // namespace tovrelin::remote_host
