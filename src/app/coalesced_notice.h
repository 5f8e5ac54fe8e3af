#pragma once
// The views' notice that a service changed. One operation changes several fields; the views hear
// about it once, after it is done: the first change posts the notice to the loop and the ones
// before it runs join it.

#include <functional>
#include <memory>

#include "base/main_loop.h"
#include "base/published.h"

namespace tovrelin::app {

class CoalescedNotice {
public:
    // `due`, asked when the posted notice runs, says whether the views hear it; none: always.
    explicit CoalescedNotice(MainLoop& loop, std::function<bool()> due = nullptr);
    CoalescedNotice(const CoalescedNotice&) = delete;
    CoalescedNotice& operator=(const CoalescedNotice&) = delete;

    // A field changed. A notice still queued when this object goes is dropped.
    void changed();
    Subscription observe(std::function<void()> notice);

private:
    MainLoop& loop_;
    std::function<bool()> due_;
    Published<int> revision_{0};
    bool queued_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tovrelin::app
