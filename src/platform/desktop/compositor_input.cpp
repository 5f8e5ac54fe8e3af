#include "platform/desktop/compositor_input.h"

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "base/log.h"
#include "base/main_loop.h"
#include "platform/desktop/key_symbols.h"

namespace tovrelin::desktop {

namespace {

constexpr int kLeftButton = 0x110;   // BTN_LEFT of linux/input-event-codes.h
constexpr int kRightButton = 0x111;  // BTN_RIGHT
// The compositor adds a session's pointer to the seat at its first move, and an application takes
// the new pointer only after a round trip of its own: a press sent at once would reach none.
constexpr auto kNewPointerPause = std::chrono::milliseconds(100);

class CompositorInputInjector final : public InputInjector {
public:
    explicit CompositorInputInjector(CompositorInputOptions options)
        : options_(std::move(options)), log_("dev.tovrelin.remote-desktop", options_.logName),
          queue_(options_.queueName) {}

    bool post(const InputEvent& event) override {
        std::optional<DesktopDisplay> display;
        switch (event.type) {
            case InputEvent::Type::mouseMoved:
            case InputEvent::Type::mouseDragged:
            case InputEvent::Type::mouseDown:
            case InputEvent::Type::mouseUp:
                display = options_.displayAt(event.location);
                if (!display) return false;
                options_.notePointer(event.location);
                break;
            case InputEvent::Type::scrollWheel:
                display = options_.displayAt(event.location);
                if (display) options_.notePointer(event.location);
                break;
            case InputEvent::Type::keyDown:
            case InputEvent::Type::keyUp:
                if (!event.text && (event.keyCode >= kKeyTable.size() || kKeyTable[event.keyCode] == 0)) return false;
                break;
        }
        queue_.async([this, event, display] {
            try {
                if (shieldDrops(event)) return;
                auto target = options_.target();
                if (target != pointerTarget_.lock() && display) {
                    pointerTarget_ = target;
                    moveTo(*target, *display, event.location);
                    std::this_thread::sleep_for(kNewPointerPause);
                }
                inject(*target, event, display);  // a refused call is logged where it is made
            } catch (const std::exception& error) {
                log_.error(std::string("input dropped: no session: ") + error.what());
            }
        });
        return true;
    }

    std::optional<DesktopPoint> pointerLocation() const override { return options_.pointer(); }

    bool canType(const std::string& text) const override {
        if (!options_.types) return true;
        std::vector<std::uint32_t> symbols;
        for (char32_t c : codePoints(text)) {
            const std::uint32_t sym = keySymForCharacter(c);
            if (sym == 0) return false;
            symbols.push_back(sym);
        }
        return options_.types(symbols).value_or(true);
    }

private:
    // On the queue. A press inside a shielded rectangle is dropped, and so is the release of a
    // dropped press wherever it lands, so the desktop never sees half a click.
    bool shieldDrops(const InputEvent& event) {
        if (event.type != InputEvent::Type::mouseDown && event.type != InputEvent::Type::mouseUp) return false;
        const int button = event.button == MouseButton::left ? 0 : 1;
        if (event.type == InputEvent::Type::mouseUp) {
            const bool dropped = droppedPress_[button];
            droppedPress_[button] = false;
            return dropped;
        }
        if (!options_.shielded) return false;
        for (const auto& rect : options_.shielded()) {
            if (rect.contains(event.location)) {
                droppedPress_[button] = true;
                return true;
            }
        }
        return false;
    }

    bool inject(CompositorInputTarget& target, const InputEvent& event, const std::optional<DesktopDisplay>& display) {
        switch (event.type) {
            case InputEvent::Type::mouseMoved:
            case InputEvent::Type::mouseDragged: return moveTo(target, *display, event.location);
            case InputEvent::Type::mouseDown:
            case InputEvent::Type::mouseUp:
                if (!moveTo(target, *display, event.location)) return false;
                return target.pointerButton(event.button == MouseButton::left ? kLeftButton : kRightButton,
                                            event.type == InputEvent::Type::mouseDown);
            case InputEvent::Type::scrollWheel: {
                if (display) moveTo(target, *display, event.location);
                // Positive amounts scroll up and left, as the viewer's wheel does; the
                // compositor's axis is positive down and right.
                const bool finish = event.continuous && (event.scrollPhase == 4 || event.momentumPhase == 3);
                return target.pointerAxis(-event.wheelHorizontal, -event.wheelVertical, !event.continuous, finish);
            }
            case InputEvent::Type::keyDown: return key(target, event, true);
            case InputEvent::Type::keyUp: return key(target, event, false);
        }
        return false;
    }

    static bool moveTo(CompositorInputTarget& target, const DesktopDisplay& display, DesktopPoint point) {
        return target.pointerMotion(display, point.x - display.bounds.x, point.y - display.bounds.y);
    }

    bool key(CompositorInputTarget& target, const InputEvent& event, bool down) {
        if (event.text) {
            // The whole text goes with the key-down; its key-up has nothing left to do.
            if (!down) return true;
            bool all = true;
            for (char32_t c : codePoints(*event.text)) {
                const std::uint32_t sym = keySymForCharacter(c);
                if (sym == 0 || !target.keysym(sym, true) || !target.keysym(sym, false)) all = false;
            }
            return all;
        }
        const std::uint32_t sym = kKeyTable[event.keyCode];
        if (auto flag = modifierFlag(event.keyCode)) {
            heldFlags_ = down ? (heldFlags_ | *flag) : (heldFlags_ & ~*flag);
            return target.keysym(sym, down);
        }
        if (down) {
            std::vector<std::uint32_t> pressed;
            for (auto [flag, flagSym] : kFlagKeys) {
                if ((event.flags & flag) && !(heldFlags_ & flag) && target.keysym(flagSym, true)) pressed.push_back(flagSym);
            }
            temporary_[event.keyCode] = std::move(pressed);
            return target.keysym(sym, true);
        }
        const bool released = target.keysym(sym, false);
        if (auto held = temporary_.find(event.keyCode); held != temporary_.end()) {
            for (auto it = held->second.rbegin(); it != held->second.rend(); ++it) target.keysym(*it, false);
            temporary_.erase(held);
        }
        return released;
    }

    CompositorInputOptions options_;
    Logger log_;
    std::uint32_t heldFlags_ = 0;                                     // queue only
    std::map<std::uint16_t, std::vector<std::uint32_t>> temporary_;  // queue only: flag keys pressed for a key
    std::weak_ptr<CompositorInputTarget> pointerTarget_;              // queue only: the session that has moved the pointer
    bool droppedPress_[2] = {false, false};                           // queue only: left, right
    // Last: its work, which uses the members above, is finished before they go.
    SerialQueue queue_;
};

// The id handed out for a declaration; nothing is held between declarations.
constexpr std::uint32_t kActivity = 1;

class CompositorDisplayWake final : public DisplayWake {
public:
    CompositorDisplayWake(std::function<std::shared_ptr<CompositorInputTarget>()> target, std::string logName)
        : target_(std::move(target)), log_("dev.tovrelin.remote-desktop", std::move(logName)) {}

    bool declareActivity(const std::string&, std::uint32_t& assertionID) override {
        try {
            if (!target_()->nudgePointer()) log_.notice("the display was not woken: the compositor refused the pointer nudge");
        } catch (const std::exception& error) {
            log_.notice(std::string("the display was not woken: no remote-desktop session: ") + error.what());
        }
        assertionID = kActivity;
        return true;
    }
    void release(std::uint32_t& assertionID) override { assertionID = 0; }

private:
    std::function<std::shared_ptr<CompositorInputTarget>()> target_;
    Logger log_;
};

class AbsentDisplayWake final : public DisplayWake {
public:
    explicit AbsentDisplayWake(std::string logName) : log_("dev.tovrelin.remote-desktop", std::move(logName)) {}

    bool declareActivity(const std::string&, std::uint32_t& assertionID) override {
        if (!told_.exchange(true)) {
            log_.notice("this desktop offers no way to wake its display from here: viewers are let in without");
        }
        assertionID = kActivity;
        return true;
    }
    void release(std::uint32_t& assertionID) override { assertionID = 0; }

private:
    Logger log_;
    std::atomic<bool> told_{false};
};

}  // namespace

std::shared_ptr<InputInjector> makeCompositorInputInjector(CompositorInputOptions options) {
    return std::make_shared<CompositorInputInjector>(std::move(options));
}

std::shared_ptr<DisplayWake> makeCompositorDisplayWake(std::function<std::shared_ptr<CompositorInputTarget>()> target,
                                                       std::string logName) {
    return std::make_shared<CompositorDisplayWake>(std::move(target), std::move(logName));
}

std::shared_ptr<DisplayWake> makeAbsentDisplayWake(std::string logName) {
    return std::make_shared<AbsentDisplayWake>(std::move(logName));
}

}  // namespace tovrelin::desktop
