#include "platform/desktop/portal_desktop.h"

#include <cstdlib>
#include <cmath>
#include <map>
#include <mutex>

#include "base/log.h"
#include "platform/desktop/compositor_input.h"
#include "platform/desktop/wayland_keymap.h"
#include "platform/desktop/desktop_error.h"
#include "platform/desktop/x11_screen_cover.h"
#include "platform/desktop/mutter_desktop.h"
#include "platform/desktop/pipewire_capture.h"
#include "platform/desktop/wayland_outputs.h"

namespace tovrelin::desktop {

namespace {

constexpr std::uint32_t kCursorHidden = 1;    // the portal's cursor modes
constexpr std::uint32_t kCursorEmbedded = 2;
// The RemoteDesktop interface's version from which SelectDevices takes persist_mode and restore_token.
constexpr std::uint32_t kKeptRemoteDesktop = 2;
// A wheel's click in the viewer's pixels, as the X11 path counts it.
constexpr std::int64_t kPixelsPerWheelClick = 50;

Logger& log() {
    static Logger logger("dev.tovrelin.remote-desktop", "portal");
    return logger;
}

bool near(double a, double b) { return std::fabs(a - b) < 1.0; }

// The session's stream that shows the display: by place and size where the portal says them; a
// desktop of one monitor has only that one to show.
std::optional<PortalStream> streamOf(const PortalScreenCastSession& session, const DesktopDisplay& display,
                                     std::size_t displayCount) {
    for (const auto& stream : session.streams()) {
        if (!stream.position || stream.width == 0) continue;
        if (near(stream.position->x, display.bounds.x) && near(stream.position->y, display.bounds.y) &&
            near(double(stream.width), display.bounds.width) && near(double(stream.height), display.bounds.height)) {
            return stream;
        }
    }
    if (displayCount == 1 && session.streams().size() == 1) return session.streams().front();
    return std::nullopt;
}

// A portal session held by a capture (or by input alone) and the input calls on it.
class PortalControl final : public CompositorInputTarget {
public:
    PortalControl(std::unique_ptr<PortalScreenCastSession> session, std::size_t displayCount)
        : session_(std::move(session)), displayCount_(displayCount) {}

    PortalScreenCastSession& session() { return *session_; }
    bool usable() const { return session_->controls() && !session_->closed(); }

    bool pointerMotion(const DesktopDisplay& display, double x, double y) override {
        // The position is in the coordinates of the stream that shows the display.
        const auto stream = streamOf(*session_, display, displayCount_);
        if (!stream) return false;
        return session_->pointerMotionAbsolute(stream->node, x, y);
    }
    bool pointerButton(int evdevButton, bool pressed) override { return session_->pointerButton(evdevButton, pressed); }
    bool pointerAxis(double dx, double dy, bool wheel, bool finish) override {
        if (!wheel) return session_->pointerAxis(dx, dy, finish);
        // A wheel turns in whole clicks; what is left over waits for the next event.
        bool all = true;
        const int vertical = wholeClicks(carryY_, dy);
        const int horizontal = wholeClicks(carryX_, dx);
        if (vertical != 0) all = session_->pointerAxisDiscrete(0, vertical) && all;
        if (horizontal != 0) all = session_->pointerAxisDiscrete(1, horizontal) && all;
        return all;
    }
    bool keysym(std::uint32_t keysym, bool pressed) override { return session_->keyboardKeysym(keysym, pressed); }
    bool nudgePointer() override { return session_->pointerMotionRelative(0, 0); }

private:
    static int wholeClicks(std::int64_t& carry, double pixels) {
        carry += static_cast<std::int64_t>(pixels);
        const std::int64_t whole = carry / kPixelsPerWheelClick;
        carry -= whole * kPixelsPerWheelClick;
        return static_cast<int>(whole);
    }

    std::unique_ptr<PortalScreenCastSession> session_;
    std::size_t displayCount_;
    std::int64_t carryX_ = 0;  // input queue only
    std::int64_t carryY_ = 0;
};

class PortalDesktop : public std::enable_shared_from_this<PortalDesktop> {
public:
    PortalDesktop(MainLoop& loop, UserDefaults& settings, const PortalFeatures& features)
        : loop_(loop), settings_(settings), control_(features.remoteDesktop && features.remoteDesktopVersion >= kKeptRemoteDesktop) {
        if (!features.screenCast) throw DesktopError::unavailable();
        if (control_) {
            // The portal's Clipboard interface is not used: Debian 12's portal (1.16) has none.
            log().notice("the desktop portal offers remote input: the screen can be controlled, without the clipboard");
        } else if (features.remoteDesktop) {
            // Before version 2 a remote-desktop session cannot keep the user's consent: the portal
            // would ask at every connection, with no one at the desktop to answer.
            log().notice("the desktop portal's remote desktop cannot keep the user's consent: the screen is shared "
                         "view-only");
        }
        // The pointer drawn by the compositor: the portal has no other way to show it here.
        cursorMode_ = (features.cursorModes & kCursorEmbedded) ? kCursorEmbedded
                      : (features.cursorModes & kCursorHidden) ? kCursorHidden
                                                               : 0;
        // Outputs that come and go are followed on the watch's thread; the listeners hear of them on
        // the loop.
        watch_ = std::make_unique<WaylandOutputWatch>("", [this](std::vector<WaylandOutput> outputs) {
            update(outputs);
            loop_.post([weak = weak_from_this()] {
                if (auto self = weak.lock()) self->notify();
            });
        });
        update(watch_->initial());
        if (displays().empty()) throw DesktopError::unavailable();
    }

    std::vector<DesktopDisplay> displays() const {
        std::lock_guard lock(displaysMutex_);
        return displays_;
    }
    std::size_t displayCount() const {
        std::lock_guard lock(displaysMutex_);
        return displays_.size();
    }

    std::optional<DesktopDisplay> findDisplay(std::uint32_t id) const {
        std::lock_guard lock(displaysMutex_);
        for (const auto& display : displays_) {
            if (display.id == id) return display;
        }
        return std::nullopt;
    }

    // Main loop only.
    Subscription observe(std::function<void()> observer) {
        const std::uint64_t id = nextObserver_++;
        observers_[id] = std::move(observer);
        return Subscription([weak = weak_from_this(), id] {
            if (auto self = weak.lock()) self->observers_.erase(id);
        });
    }

    std::optional<DesktopDisplay> displayAt(DesktopPoint point) const {
        std::lock_guard lock(displaysMutex_);
        for (const auto& display : displays_) {
            if (display.bounds.contains(point)) return display;
        }
        return std::nullopt;
    }
    std::optional<DesktopPoint> pointer() const {
        std::lock_guard lock(pointerMutex_);
        return pointer_;
    }
    void setPointer(DesktopPoint point) {
        std::lock_guard lock(pointerMutex_);
        pointer_ = point;
    }

    bool controls() const { return control_; }

    std::optional<CaptureRefusal> refusal() const {
        std::lock_guard lock(refusalMutex_);
        return refusal_;
    }
    // The next capture asks the portal again.
    void forgetRefusal() {
        std::lock_guard lock(refusalMutex_);
        refusal_.reset();
    }

    // A portal session recording the display, its node and a descriptor of its PipeWire remote.
    // While the capture holds it, input goes through it too.
    PipeWireCaptureSource::Claim claim(std::uint32_t displayID) {
        const auto display = findDisplay(displayID);
        if (!display) throw DesktopError::unavailable();
        auto control = std::make_shared<PortalControl>(startSession(), displayCount());
        const auto stream = streamOf(control->session(), *display, displayCount());
        if (!stream) {
            log().error("the portal recorded another monitor than " + display->name);
            throw DesktopError::unavailable();
        }
        const int remote = control->session().openPipeWireRemote();
        if (remote < 0) throw DesktopError::unavailable();
        if (control->usable()) {
            std::shared_ptr<PortalControl> ending;
            std::lock_guard lock(controlMutex_);
            held_.push_back(control);
            ending = std::move(inputOwn_);  // closed after the lock: a capture's session serves input now
        }
        return {stream->node, remote, control};
    }

    // The session input goes to (on the input queue): the newest one a capture holds, else one of
    // input's own, started when there is none. Throws DesktopError::unavailable when refused.
    std::shared_ptr<PortalControl> inputControl() {
        {
            std::lock_guard lock(controlMutex_);
            std::erase_if(held_, [](const std::weak_ptr<PortalControl>& weak) { return weak.expired(); });
            for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
                if (auto control = it->lock(); control && control->usable()) return control;
            }
            if (inputOwn_ && inputOwn_->usable()) return inputOwn_;
        }
        auto control = std::make_shared<PortalControl>(startSession(), displayCount());
        if (!control->usable()) {
            log().error("the portal started the session without the keyboard and the pointer");
            throw DesktopError::unavailable();
        }
        std::lock_guard lock(controlMutex_);
        inputOwn_ = control;
        return control;
    }

private:
    // One start at a time: each start spends the kept token and leaves a new one.
    std::unique_ptr<PortalScreenCastSession> startSession() {
        std::lock_guard lock(startMutex_);
        if (!cast_) cast_ = std::make_unique<PortalScreenCast>();
        const auto token = settings_.string(kPortalRestoreTokenKey);
        std::unique_ptr<PortalScreenCastSession> session;
        try {
            session = cast_->start(token, cursorMode_, control_);
        } catch (const PortalStartRefused& refused) {
            noteRefusal(refused.response);
            if (token) {
                log().notice("the portal refused the session with the kept restore token; it is dropped");
                settings_.remove(kPortalRestoreTokenKey);
            }
            throw;
        } catch (const DesktopError&) {
            // A token the portal no longer honours would fail every start: the next one asks anew.
            if (token) {
                log().notice("the portal refused the session with the kept restore token; it is dropped");
                settings_.remove(kPortalRestoreTokenKey);
            }
            throw;
        }
        {
            std::lock_guard lock(refusalMutex_);
            refusal_.reset();
        }
        if (session->restoreToken()) {
            settings_.set(kPortalRestoreTokenKey, Json(*session->restoreToken()));
        } else if (token) {
            settings_.remove(kPortalRestoreTokenKey);
        }
        return session;
    }

    // Why the portal would not record: a request ended otherwise (2) on a machine without a render
    // node is the wlroots portal's lack of one; any other refusal is the portal's or the user's.
    void noteRefusal(std::uint32_t response) {
        const auto why = response == 2 && !hasRenderNode() ? CaptureRefusal::noRenderNode : CaptureRefusal::screenCastRefused;
        log().error(why == CaptureRefusal::noRenderNode
                        ? "the portal cannot record the screen: this computer has no render node (/dev/dri/renderD*)"
                        : "the portal refused to record the screen");
        std::lock_guard lock(refusalMutex_);
        refusal_ = why;
    }

    // The outputs as displays; a connector keeps its id while it comes and goes.
    void update(const std::vector<WaylandOutput>& outputs) {
        std::lock_guard lock(displaysMutex_);
        displays_.clear();
        for (const auto& output : outputs) {
            DesktopDisplay display;
            auto known = output.name.empty() ? ids_.end() : ids_.find(output.name);
            display.id = known != ids_.end() ? known->second : nextID_++;
            if (!output.name.empty()) ids_[output.name] = display.id;
            display.name = output.name;
            display.bounds = output.bounds;
            display.refreshRate = output.refreshRate;
            displays_.push_back(display);
        }
    }

    void notify() {
        auto copy = observers_;
        for (auto& [id, observer] : copy) {
            if (observers_.count(id)) observer();
        }
    }

    MainLoop& loop_;
    UserDefaults& settings_;
    const bool control_;  // sessions are remote-desktop sessions that take input
    std::uint32_t cursorMode_ = 0;
    mutable std::mutex displaysMutex_;
    std::vector<DesktopDisplay> displays_;
    std::map<std::string, std::uint32_t> ids_;  // connector → display id
    std::uint32_t nextID_ = 1;
    std::map<std::uint64_t, std::function<void()>> observers_;  // main loop only
    std::uint64_t nextObserver_ = 0;
    std::mutex startMutex_;
    std::unique_ptr<PortalScreenCast> cast_;
    mutable std::mutex refusalMutex_;
    std::optional<CaptureRefusal> refusal_;  // the last start's, until one succeeds or the user asks again
    std::mutex controlMutex_;
    std::vector<std::weak_ptr<PortalControl>> held_;  // the captures' sessions, oldest first
    std::shared_ptr<PortalControl> inputOwn_;         // started for input while no capture ran
    // The pointer where the last posted event put it.
    mutable std::mutex pointerMutex_;
    std::optional<DesktopPoint> pointer_;
    // Last: its thread, which updates the members above, ends before they go.
    std::unique_ptr<WaylandOutputWatch> watch_;
};

class PortalDisplays final : public DesktopDisplays {
public:
    explicit PortalDisplays(std::shared_ptr<PortalDesktop> desktop) : desktop_(std::move(desktop)) {}
    std::vector<DesktopDisplay> displays() const override { return desktop_->displays(); }
    std::uint32_t mainDisplayID() const override {
        const auto displays = desktop_->displays();
        return displays.empty() ? 0 : displays.front().id;
    }
    Subscription onChange(std::function<void()> observer) override { return desktop_->observe(std::move(observer)); }

private:
    std::shared_ptr<PortalDesktop> desktop_;
};

// A portal without remote input: every event is refused, and the permissions say so first.
class ViewOnlyInput final : public InputInjector {
public:
    bool post(const InputEvent&) override { return false; }
    std::optional<DesktopPoint> pointerLocation() const override { return std::nullopt; }
};

// The compositor draws the pointer into the pictures; there is no image of it apart from them.
class EmbeddedCursor final : public CursorSource {
public:
    std::optional<CursorImage> current() override { return std::nullopt; }
};

class ViewOnlyClipboard final : public DesktopClipboard {
public:
    std::optional<std::string> readText() override { return std::nullopt; }
    bool writeText(const std::string&) override { return false; }
};

class PortalPermissions final : public DesktopPermissions {
public:
    explicit PortalPermissions(std::shared_ptr<PortalDesktop> desktop) : desktop_(std::move(desktop)) {}
    // The portal asks the user itself when a session starts (once, with the kept token); until it
    // refuses, recording counts as allowed.
    bool captureAvailable() const override { return !desktop_->refusal(); }
    bool requestCaptureAccess() override {
        desktop_->forgetRefusal();
        return true;
    }
    bool controlAvailable() const override { return desktop_->controls(); }
    bool requestControlAccess() override { return desktop_->controls(); }
    bool viewOnly() const override { return !desktop_->controls(); }
    std::optional<CaptureRefusal> captureRefusal() const override { return desktop_->refusal(); }

private:
    std::shared_ptr<PortalDesktop> desktop_;
};

}  // namespace

DesktopPlatform makePortalDesktopPlatform(MainLoop& loop, UserDefaults& settings, const PortalFeatures& features) {
    auto desktop = std::make_shared<PortalDesktop>(loop, settings, features);
    DesktopPlatform platform;
    platform.displays = std::make_shared<PortalDisplays>(desktop);
    platform.capture = makePipeWireScreenCapture([desktop](std::uint32_t id) -> std::optional<PipeWireCaptureSource> {
        if (!desktop->findDisplay(id)) return std::nullopt;
        PipeWireCaptureSource source;
        source.claim = [desktop, id] { return desktop->claim(id); };
        return source;
    });
    if (desktop->controls()) {
        CompositorInputOptions input;
        input.queueName = "dev.tovrelin.portal-input";
        input.logName = "portal";
        input.displayAt = [desktop](DesktopPoint point) { return desktop->displayAt(point); };
        input.pointer = [desktop] { return desktop->pointer(); };
        input.notePointer = [desktop](DesktopPoint point) { desktop->setPointer(point); };
        input.target = [desktop]() -> std::shared_ptr<CompositorInputTarget> { return desktop->inputControl(); };
        // The sharing indicator is an Xwayland window, out of reach of the X shield: its presses are
        // dropped by place. Xwayland's root coordinates are the compositor's layout at scale 1.
        input.shielded = x11::ownWindowsOf(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
        input.types = keymapOfTheSession();
        platform.input = makeCompositorInputInjector(std::move(input));
        platform.wake = makeCompositorDisplayWake(
            [desktop]() -> std::shared_ptr<CompositorInputTarget> { return desktop->inputControl(); }, "portal");
    } else {
        platform.input = std::make_shared<ViewOnlyInput>();
        platform.wake = makeAbsentDisplayWake("portal");
    }
    platform.cursor = std::make_shared<EmbeddedCursor>();
    platform.clipboard = std::make_shared<ViewOnlyClipboard>();
    platform.permissions = std::make_shared<PortalPermissions>(desktop);
    // No compositor reached through the portal is known to hand a remote keyboard's keys to its
    // lock screen: unlocking is refused.
    platform.lock = makeScreenSaverLock(loop, LockScreenKeyboard::none);
    return platform;
}

}  // namespace tovrelin::desktop
