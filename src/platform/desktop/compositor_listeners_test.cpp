// The compositor desktops' listeners on the threads the application gives them: subscribed on the
// thread that builds the services (the GUI thread), while the main loop runs on a thread of its own,
// told of a change on the thread that hears the compositor (its bus thread), and called on the loop.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "base/main_loop.h"
#include "platform/desktop/compositor_desktop.h"

namespace tovrelin::desktop {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// One kind of listener: how it is subscribed and how the compositor's side tells of a change.
struct Listened {
    const char* name;
    std::function<Subscription(std::function<void()>)> observe;
    std::function<void()> change;
};

TEST(CompositorListeners, SubscribedOnTheBuildingThreadTheyAreCalledOnTheLoopUntilCancelled) {
    MainLoop loop;
    loop.start("test-core");
    ComputerStop stop(loop);
    CompositorDisplayCache displays(loop);
    const Listened kinds[] = {
        {"the computer's stop", [&](auto observer) { return stop.observe(std::move(observer)); },
         [&] { stop.heard(); }},
        {"the displays", [&](auto observer) { return displays.observe(std::move(observer)); },
         [&] { displays.replace({}, 0); }},
    };
    SerialQueue building("dev.tovrelin.test-gui");
    SerialQueue bus("dev.tovrelin.test-bus");
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        std::atomic<int> calls{0};
        std::atomic<int> offTheLoop{0};
        auto subscription = building.sync([&] {
            return kind.observe([&] {
                if (!loop.isCurrent()) ++offTheLoop;
                ++calls;
            });
        });
        bus.sync(kind.change);
        EXPECT_TRUE(eventually([&] { return calls == 1; }));
        EXPECT_EQ(offTheLoop, 0);

        // Cancelled on the building thread, it is not called for a change heard after that.
        building.sync([&] { subscription.cancel(); });
        bus.sync(kind.change);
        std::atomic<bool> passed{false};
        loop.post([&] { passed = true; });
        ASSERT_TRUE(eventually([&] { return passed.load(); }));
        EXPECT_EQ(calls, 1);
    }
    // What is left at the application's end, once the loop has stopped, goes without the loop.
    auto kept = building.sync([&] { return stop.observe([] {}); });
    loop.stop();
    building.sync([&] { kept.cancel(); });
}

}  // namespace
}  // namespace tovrelin::desktop
