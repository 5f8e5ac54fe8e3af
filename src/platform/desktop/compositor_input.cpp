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

// One event's way to the compositor: the display under it was found when it was posted, and the
// session is asked for only when the event reaches the desktop (a dropped press needs none).
class CompositorEventTarget final : public ViewerInputTarget {
public:
    // `here`: the event's place, where a new session's pointer starts.
    CompositorEventTarget(const CompositorInputOptions& options, const std::optional<DesktopDisplay>& display,
                          DesktopPoint here, std::weak_ptr<CompositorInputTarget>& pointerTarget,
                          CompositorPresses& held)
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
        auto& target = session();
        return held_.send(target_, {true, static_cast<std::uint32_t>(code)}, pressed,
                          [&] { return target.pointerButton(code, pressed); });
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
        return held_.send(target_, {false, keysym}, pressed, [&] { return target.keysym(keysym, pressed); });
    }

    const CompositorInputOptions& options_;
    const std::optional<DesktopDisplay>& display_;
    DesktopPoint here_;
    std::weak_ptr<CompositorInputTarget>& pointerTarget_;
    CompositorPresses& held_;
    std::shared_ptr<CompositorInputTarget> target_;
};

class CompositorInputInjector final : public InputInjector {
public:
    explicit CompositorInputInjector(CompositorInputOptions options)
        : options_(std::move(options)),
          log_("dev.tovrelin.remote-desktop", options_.logName),
          held_(options_.holds),
          queue_(options_.queueName) {}
    // A press still held is let go on the queue, before it ends: the session's owner may end the
    // session then (a round trip on the bus, not for the thread that ends the injector).
    ~CompositorInputInjector() override {
        queue_.async([this] { held_.letGoOfAll(); });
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
    CompositorPresses held_;
    // Last: its work, which uses the members above, is finished before they go.
    SerialQueue queue_;
};

}  // namespace

bool CompositorPresses::send(const std::shared_ptr<CompositorInputTarget>& session, Press press, bool pressed,
                             const std::function<bool()>& call) {
    // A key's repeat presses it again while it is held: a refusal of that leaves it held.
    const bool heldAlready = session_ == session && down_.count(press) > 0;
    if (pressed) hold(session, press);
    const bool done = call();
    // A press the compositor refused is not held: no release follows it (a typed character's is
    // not sent, nor that of a modifier pressed for one key).
    if (!pressed || (!done && !heldAlready)) letGo(session, press);
    return done;
}

void CompositorPresses::letGoOfAll() {
    auto was = std::move(session_);
    session_.reset();
    down_.clear();
    if (was && holds_) holds_(was, false);
}

void CompositorPresses::hold(const std::shared_ptr<CompositorInputTarget>& session, Press press) {
    if (session_ && session_ != session) letGoOfAll();
    const bool first = down_.empty();
    down_.insert(press);
    if (!first) return;
    session_ = session;
    if (holds_) holds_(session_, true);
}

void CompositorPresses::letGo(const std::shared_ptr<CompositorInputTarget>& session, Press press) {
    if (!session_) return;
    if (session_ != session) {
        letGoOfAll();
        return;
    }
    down_.erase(press);
    if (down_.empty()) letGoOfAll();
}

namespace {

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
