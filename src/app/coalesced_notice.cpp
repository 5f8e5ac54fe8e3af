/*
 * Folds a burst of changes into one posted task, which raises a revision number that observers
 * subscribe to.
 */
#include "app/coalesced_notice.h"

namespace tovrelin::app {

CoalescedNotice::CoalescedNotice(MainLoop& loop, std::function<bool()> due) : loop_(loop), due_(std::move(due)) {}

void CoalescedNotice::changed() {
    if (queued_) return;
    queued_ = true;
    loop_.post([this, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.lock()) return;
        // Cleared before due_ and the observers run, so that a change they cause queues another
        // notice.
        queued_ = false;
        if (due_ && !due_()) return;
        revision_ = revision_.get() + 1;
    });
}

Subscription CoalescedNotice::observe(std::function<void()> notice) {
    return revision_.subscribe([notice = std::move(notice)](int) { notice(); });
}

}  // namespace tovrelin::app
