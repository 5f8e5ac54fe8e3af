#include "platform/desktop/compositor_input.h"

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/loop_check.h"
#include "base/main_loop.h"
#include "platform/desktop/key_symbols.h"

namespace tovrelin::desktop {

namespace {

constexpr int kLeftButton = 0x110;   // BTN_LEFT of linux/input-event-codes.h
constexpr int kRightButton = 0x111;  // BTN_RIGHT
// The compositor adds a session's pointer to the seat at its first move, and an application takes
// the new pointer only after a round trip of its own: a press sent at once would reach none.
constexpr auto kNewPointerPause = std::chrono::milliseconds(100);

// The buttons (by evdev code) and key symbols input holds pressed, and the session they were
// pressed through, which keeps that session's object while any is down. The injector queue's alone.
struct HeldPresses {
    std::set<std::pair<bool, std::uint32_t>> down;  // (a button?, its code or key symbol)
    std::shared_ptr<CompositorInputTarget> session;

    // Holds nothing through the session any longer; its owner hears of it.
    void letGoOfAll(const CompositorInputOptions& options) {
        auto was = std::move(session);
        session.reset();
        down.clear();
        if (was && options.holds) options.holds(was, false);
    }
};

// One event's way to the compositor: the display under it was found when it was posted, and the
// session is asked for only when the event reaches the desktop (a dropped press needs none).
class CompositorEventTarget final : public ViewerInputTarget {
public:
    // `here`: the event's place, where a new session's pointer starts.
    CompositorEventTarget(const CompositorInputOptions& options, const std::optional<DesktopDisplay>& display,
                          DesktopPoint here, std::weak_ptr<CompositorInputTarget>& pointerTarget, HeldPresses& held)
        : options_(options), display_(display), here_(here), pointerTarget_(pointerTarget), held_(held) {}

    bool shielded(DesktopPoint point) override {
        if (!options_.shielded) return false;
        for (const auto& rect : options_.shielded()) {
            if (rect.contains(point)) return true;
        }
        return false;
    }
    bool movePointer(DesktopPoint point) override { return display_ && moveTo(session(), point); }
    bool pressButton(MouseButton button, bool pressed) override {
        const int code = button == MouseButton::left ? kLeftButton : kRightButton;
        const std::pair<bool, std::uint32_t> press{true, static_cast<std::uint32_t>(code)};
        auto& target = session();
        if (pressed) hold(press);
        const bool done = target.pointerButton(code, pressed);
        if (!pressed || !done) letGo(press);
        return done;
    }
    bool scroll(DesktopPoint at, const ViewerScroll& scroll) override {
        auto& target = session();
        if (display_) moveTo(target, at);
        return target.pointerAxis(scroll);
    }
    bool modifier(std::uint32_t keysym, bool pressed) override { return sendKey(keysym, pressed); }
    bool key(std::uint32_t keysym, bool pressed) override { return sendKey(keysym, pressed); }
    bool typeCharacter(std::uint32_t keysym) override { return sendKey(keysym, true) && sendKey(keysym, false); }

private:
    // The session, made when there is none (may throw). A new session gets its first pointer move
    // alone, a moment ahead of the event.
    CompositorInputTarget& session() {
        if (target_) return *target_;
        target_ = options_.target();
        if (target_ != pointerTarget_.lock() && display_) {
            pointerTarget_ = target_;
            moveTo(*target_, here_);
            std::this_thread::sleep_for(kNewPointerPause);
        }
        return *target_;
    }

    bool moveTo(CompositorInputTarget& target, DesktopPoint point) {
        return target.pointerMotion(*display_, point.x - display_->bounds.x, point.y - display_->bounds.y);
    }

    bool sendKey(std::uint32_t keysym, bool pressed) {
        auto& target = session();
        if (pressed) hold({false, keysym});
        const bool done = target.keysym(keysym, pressed);
        // A press the compositor refused is not held: no release follows it (a typed character's
        // is not sent, nor a modifier's that was pressed for one key).
        if (!pressed || !done) letGo({false, keysym});
        return done;
    }

    // Before a press is sent: the session holds it from now.
    void hold(std::pair<bool, std::uint32_t> press) {
        if (held_.session && held_.session != target_) goneElsewhere();
        const bool first = held_.down.empty();
        held_.down.insert(press);
        if (!first) return;
        held_.session = target_;
        if (options_.holds) options_.holds(held_.session, true);
    }
    // After a release was sent, or a press refused: the last one lets the session go.
    void letGo(std::pair<bool, std::uint32_t> press) {
        if (!held_.session) return;
        if (held_.session != target_) {
            goneElsewhere();
            return;
        }
        held_.down.erase(press);
        if (held_.down.empty()) goneElsewhere();
    }
    // Input holds nothing through the last session any longer (its presses ended with it when input
    // went on through another).
    void goneElsewhere() { held_.letGoOfAll(options_); }

    const CompositorInputOptions& options_;
    const std::optional<DesktopDisplay>& display_;
    DesktopPoint here_;
    std::weak_ptr<CompositorInputTarget>& pointerTarget_;
    HeldPresses& held_;
    std::shared_ptr<CompositorInputTarget> target_;
};

class CompositorInputInjector final : public InputInjector {
public:
    explicit CompositorInputInjector(CompositorInputOptions options)
        : options_(std::move(options)),
          log_("dev.tovrelin.remote-desktop", options_.logName),
          queue_(options_.queueName) {}
    // A press still held is let go on the queue, before it ends: the session's owner may end the
    // session then (a round trip on the bus, not for the thread that ends the injector).
    ~CompositorInputInjector() override {
        queue_.async([this] { held_.letGoOfAll(options_); });
    }

    bool post(const InputEvent& event) override {
        std::optional<DesktopDisplay> display;
        switch (event.type) {
            case InputEvent::Type::mouseMoved:
            case InputEvent::Type::mouseDragged:
            case InputEvent::Type::mouseDown:
                display = options_.displayAt(event.location);
                if (!display) return false;
                options_.notePointer(event.location);
                break;
            case InputEvent::Type::mouseUp:
                // A release goes out wherever it lands (a display gone mid-drag): its button would
                // stay down, and keep the session that pressed it.
                display = options_.displayAt(event.location);
                if (display) options_.notePointer(event.location);
                break;
            case InputEvent::Type::scrollWheel:
                display = options_.displayAt(event.location);
                if (display) options_.notePointer(event.location);
                break;
            case InputEvent::Type::keyDown:
            case InputEvent::Type::keyUp:
                if (!ViewerInputTranslator::meaningful(event)) return false;
                break;
        }
        queue_.async([this, event, display] {
            queueOnly_.check("a compositor injector's held keys and buttons");
            try {
                CompositorEventTarget target(options_, display, event.location, pointerTarget_, held_);
                translator_.translate(event, target);  // a refused call is logged where it is made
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
    CompositorInputOptions options_;
    Logger log_;
    // The queue's alone (checked in the test build):
    OneThread queueOnly_;
    ViewerInputTranslator translator_;
    std::weak_ptr<CompositorInputTarget> pointerTarget_;  // the session that has moved the pointer
    HeldPresses held_;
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
            if (!target_()->nudgePointer())
                log_.notice("the display was not woken: the compositor refused the pointer nudge");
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
