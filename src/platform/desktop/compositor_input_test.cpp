// The compositor injector's hold of a session against a session that refuses some presses: input
// holds the session exactly while the session holds a press of ours, whatever it refused.

#include "platform/desktop/compositor_input.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/testing/input_event_support.h"

namespace tovrelin::desktop {
namespace {

using Type = InputEvent::Type;
using testing::key;
using testing::pointer;

constexpr int kLeftButton = 0x110;

// A session that refuses the presses listed, and with `refuseRepeats` a press of what it holds
// already (a release it always takes), and keeps what it holds pressed, as a compositor does.
class RefusingSession final : public CompositorInputTarget {
public:
    std::set<std::uint32_t> refusedKeys;
    std::set<int> refusedButtons;
    bool refuseRepeats = false;

    bool pointerMotion(const DesktopDisplay&, double x, double y) override {
        std::lock_guard lock(mutex_);
        at_ = {x, y};
        changed_.notify_all();
        return true;
    }
    bool pointerButton(int button, bool pressed) override {
        return press({true, static_cast<std::uint32_t>(button)}, pressed, refusedButtons.count(button) > 0);
    }
    bool pointerAxis(const ViewerScroll&) override { return true; }
    bool keysym(std::uint32_t keysym, bool pressed) override {
        return press({false, keysym}, pressed, refusedKeys.count(keysym) > 0);
    }
    bool nudgePointer() override { return true; }

    std::size_t downCount() {
        std::lock_guard lock(mutex_);
        return down_.size();
    }
    // Waits until the pointer was moved to the point.
    bool waitForMoveTo(DesktopPoint point) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return at_.x == point.x && at_.y == point.y; });
    }

private:
    bool press(std::pair<bool, std::uint32_t> what, bool pressed, bool refused) {
        std::lock_guard lock(mutex_);
        if (!pressed) {
            down_.erase(what);
            return true;
        }
        if (refused || (refuseRepeats && down_.count(what))) return false;
        down_.insert(what);
        return true;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    DesktopPoint at_{-1, -1};
    std::set<std::pair<bool, std::uint32_t>> down_;
};

// What the injector told the session's owner last.
struct Holds {
    std::mutex mutex;
    bool held = false;

    bool get() {
        std::lock_guard lock(this->mutex);
        return held;
    }
};

TEST(CompositorInput, InputHoldsTheSessionOnlyWhileTheSessionHoldsAPress) {
    InputEvent typed;
    typed.type = Type::keyDown;
    typed.text = "ab";
    constexpr std::uint16_t kA = 0;       // the viewer's key code of A
    constexpr std::uint16_t kShift = 56;  // its left Shift
    struct Case {
        const char* what;
        std::set<std::uint32_t> refusedKeys;
        std::set<int> refusedButtons;
        std::vector<InputEvent> events;
        bool heldAfter;
        bool refuseRepeats = false;
    };
    const std::vector<Case> cases = {
        {"a typed character whose press is refused", {XK_a}, {}, {typed}, false},
        {"a modifier pressed for one key, refused",
         {XK_Shift_L},
         {},
         {key(Type::keyDown, kA, keyFlagShift), key(Type::keyUp, kA, keyFlagShift)},
         false},
        {"a button press refused", {}, {kLeftButton}, {pointer(Type::mouseDown, 10, 10)}, false},
        {"a refused typed character, then a click",
         {XK_a},
         {},
         {typed, pointer(Type::mouseDown, 10, 10), pointer(Type::mouseUp, 10, 10)},
         false},
        {"a held Shift", {}, {}, {key(Type::keyDown, kShift)}, true},
        {"a held Shift let go", {}, {}, {key(Type::keyDown, kShift), key(Type::keyUp, kShift)}, false},
        {"a held button beside a refused key", {XK_a}, {}, {pointer(Type::mouseDown, 10, 10), typed}, true},
        {"a held key pressed again (its repeat), the repeat refused",
         {},
         {},
         {key(Type::keyDown, kA), key(Type::keyDown, kA)},
         true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto session = std::make_shared<RefusingSession>();
        session->refusedKeys = c.refusedKeys;
        session->refusedButtons = c.refusedButtons;
        session->refuseRepeats = c.refuseRepeats;
        Holds holds;
        const DesktopDisplay display{1, "test", {0, 0, 800, 600}, true, 60};
        CompositorInputOptions options;
        options.queueName = "dev.tovrelin.test-input";
        options.logName = "test";
        options.displayAt = [display](DesktopPoint point) -> std::optional<DesktopDisplay> {
            if (display.bounds.contains(point)) return display;
            return std::nullopt;
        };
        options.pointer = [] { return std::optional<DesktopPoint>(); };
        options.notePointer = [](DesktopPoint) {};
        options.target = [session]() -> std::shared_ptr<CompositorInputTarget> { return session; };
        options.holds = [&holds](const std::shared_ptr<CompositorInputTarget>&, bool held) {
            std::lock_guard lock(holds.mutex);
            holds.held = held;
        };
        auto input = makeCompositorInputInjector(std::move(options));
        for (const auto& event : c.events) input->post(event);
        // A move after them: once the session has seen it, it has seen everything before.
        ASSERT_TRUE(input->post(pointer(Type::mouseMoved, 777, 555)));
        ASSERT_TRUE(session->waitForMoveTo({777, 555}));
        EXPECT_EQ(holds.get(), c.heldAfter);
        EXPECT_EQ(session->downCount() > 0, c.heldAfter) << "the session's own presses";
    }
}

}  // namespace
}  // namespace tovrelin::desktop
