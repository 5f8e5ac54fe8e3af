/*
 * Repeats a pass on the main loop: the constructor posts the first turn, and each pass's `done`
 * sets the delayed call that begins the next.
 */
#include "cloud_sync/mac_cloud_calls.h"

namespace tovrelin::cloud_sync {

struct MacCloudPassLoop::State {
    State(MainLoop& loop, std::chrono::milliseconds interval, Pass pass)
        : loop(loop), interval(interval), pass(std::move(pass)) {}
    MainLoop& loop;
    std::chrono::milliseconds interval;
    Pass pass;
    DelayedCall sleep;
    // Needed when a pass calls cancel() and then `done` before returning: the caller of turn()
    // still holds the state, so the weak pointer locks and this flag alone prevents another turn.
    bool cancelled = false;
};

namespace {

// Every handler holds the state weakly: a cancelled loop is gone, and the pass that ends after it
// schedules nothing.
void turn(const std::shared_ptr<MacCloudPassLoop::State>& state) {
    std::weak_ptr<MacCloudPassLoop::State> weak = state;
    state->pass([weak] {
        auto running = weak.lock();
        if (!running || running->cancelled) return;
        running->sleep = DelayedCall(running->loop.context(), running->interval, [weak] {
            if (auto again = weak.lock()) turn(again);
        });
    });
}

}  // namespace

MacCloudPassLoop::MacCloudPassLoop(MainLoop& loop, std::chrono::milliseconds interval, Pass pass)
    : state_(std::make_shared<State>(loop, interval, std::move(pass))) {
    std::weak_ptr<State> weak = state_;
    loop.post([weak] {
        if (auto running = weak.lock()) turn(running);
    });
}

void MacCloudPassLoop::cancel() {
    if (!state_) return;
    state_->cancelled = true;
    state_->sleep.cancel();
    state_.reset();
}

}  // namespace tovrelin::cloud_sync
