#include "platform/desktop/portal_desktop.h"

#include <cmath>
#include <map>
#include <mutex>

#include "base/log.h"
#include "platform/desktop/compositor_desktop.h"
#include "platform/desktop/desktop_error.h"
#include "platform/desktop/pipewire_capture.h"
#include "platform/desktop/session_screen_lock.h"
#include "platform/desktop/wayland_outputs.h"

namespace tovrelin::desktop {

namespace {

constexpr std::uint32_t kCursorHidden = 1;  // the portal's cursor modes
constexpr std::uint32_t kCursorEmbedded = 2;
// The RemoteDesktop interface's version from which SelectDevices takes persist_mode and restore_token.
constexpr std::uint32_t kKeptRemoteDesktop = 2;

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
    bool pointerAxis(const ViewerScroll& scroll) override {
        if (!scroll.wheel) return session_->pointerAxis(scroll.dx, scroll.dy, scroll.finish);
        // A wheel turns in whole clicks.
        bool all = true;
        if (scroll.clicksY != 0) all = session_->pointerAxisDiscrete(0, scroll.clicksY) && all;
        if (scroll.clicksX != 0) all = session_->pointerAxisDiscrete(1, scroll.clicksX) && all;
        return all;
    }
    bool keysym(std::uint32_t keysym, bool pressed) override { return session_->keyboardKeysym(keysym, pressed); }
    bool nudgePointer() override { return session_->pointerMotionRelative(0, 0); }

private:
    std::unique_ptr<PortalScreenCastSession> session_;
    std::size_t displayCount_;
};

// Thread contract. The object is shared by the main loop (displays, their listeners, the
// permissions' questions), the output watch's thread (outputs that come and go), each capture's
// start on its own thread (claim) and its end (the claim's hold), the input queue (inputControl,
// the display under a point, the pointer), the wake's caller (inputControl), the bus's thread (a
// session's close) and the end timer's queue (the current session's end). Each piece of state has
// one lock, and none is held while the portal is called, except `startMutex_`, held around a start
// so that starts take turns:
//   displays_      its own locks: the displays, written on the watch's thread, read by any thread;
//                  the pointer, written by the input queue. Its listeners belong to the main loop
//                  (checked in the test build).
//   idsMutex_      ids_: the watch's thread, and the constructor before the watch's first news.
//   startMutex_    cast_, the kept token's round (read, spent, replaced) in the settings.
//   refusalMutex_  refusal_: starts write it, the permissions read and forget it.
//   controlMutex_  current_, lease_, held_.
//   stop_          its own lock.
// control_ and cursorMode_ are set in the constructor and only read afterwards.
//
// One session is the current one: input and the wake go through it, and the first capture reads
// it; a capture that starts while it is read gets a session of its own. The current session ends
// when no capture reads it, input holds no button or key pressed through it (its close would
// release them) and input has not used it for a moment (kSessionLinger), so one hello (its wake,
// then its first still) starts one session and spends the kept token once.
class PortalDesktop : public std::enable_shared_from_this<PortalDesktop> {
public:
    PortalDesktop(MainLoop& loop, UserDefaults& settings, const PortalFeatures& features,
                  const DesktopSessionEnvironment& session)
        : displays_(loop),
          settings_(settings),
          control_(features.remoteDesktop && features.remoteDesktopVersion >= kKeptRemoteDesktop),
          stop_(std::make_shared<ComputerStop>(loop)),
          lease_([this](std::chrono::steady_clock::time_point when) { ender_.at(when); }),
          ender_("portal-session", [this] { endIfUnheld(); }) {
        // The outputs are read on the session's display: an empty name would leave the choice to
        // libwayland, which reads this process's variables.
        if (!features.screenCast || !session.waylandDisplay || session.waylandDisplay->empty()) {
            throw DesktopError::unavailable();
        }
        if (control_) {
            // The portal's Clipboard interface is not used: Debian 12's portal (1.16) has none.
            log().notice("the desktop portal offers remote input: the screen can be controlled, without the clipboard");
        } else if (features.remoteDesktop) {
            // Before version 2 a remote-desktop session cannot keep the user's consent: the portal
            // would ask at every connection, with no one at the desktop to answer.
            log().notice(
                "the desktop portal's remote desktop cannot keep the user's consent: the screen is shared "
                "view-only");
        }
        // The pointer drawn by the compositor: the portal has no other way to show it here.
        cursorMode_ = (features.cursorModes & kCursorEmbedded) ? kCursorEmbedded
                      : (features.cursorModes & kCursorHidden) ? kCursorHidden
                                                               : 0;
        // Outputs that come and go are followed on the watch's thread; the listeners hear of them on
        // the loop.
        watch_ = std::make_unique<WaylandOutputWatch>(*session.waylandDisplay,
                                                      [this](std::vector<WaylandOutput> outputs) { update(outputs); });
        update(watch_->initial(), false);
        if (displays_.count() == 0) throw DesktopError::unavailable();
    }

    const CompositorDisplayCache& displays() const { return displays_; }
    // The same, keeping the whole desktop (and its watch of the outputs) alive.
    std::shared_ptr<CompositorDisplayCache> heldDisplays() { return {shared_from_this(), &displays_}; }

    bool controls() const { return control_; }
    ComputerStop& stop() { return *stop_; }

    std::optional<CaptureRefusal> refusal() const {
        std::lock_guard lock(refusalMutex_);
        return refusal_;
    }
    // The next capture asks the portal again.
    void forgetRefusal() {
        std::lock_guard lock(refusalMutex_);
        refusal_.reset();
    }

    // A portal session recording the display, its node and a descriptor of its PipeWire remote:
    // the current session when no capture reads it, else one of the capture's own. While the
    // capture holds it, input may go through it too.
    PipeWireCaptureSource::Claim claim(std::uint32_t displayID) {
        const auto display = displays_.find(displayID);
        if (!display) throw DesktopError::unavailable();
        std::shared_ptr<PortalControl> control;
        bool current = false;
        {
            std::lock_guard lock(controlMutex_);
            if (current_ && !current_->session().closed() && !lease_.read()) {
                control = current_;
                lease_.captureStarts(control.get());
                current = true;
            }
        }
        if (!control) {
            control = std::make_shared<PortalControl>(startSession(), displays_.count());
            std::shared_ptr<PortalControl> replaced;  // closed after the lock
            std::lock_guard lock(controlMutex_);
            if (!current_ || current_->session().closed()) {
                replaced = std::move(current_);
                current_ = control;
                lease_.lease(current_.get(), std::chrono::steady_clock::now());
                lease_.captureStarts(current_.get());
                current = true;
            }
        }
        // Given back with the capture's end, or here when the capture cannot start.
        std::weak_ptr<PortalDesktop> weak = weak_from_this();
        std::shared_ptr<void> hold(control.get(), [weak, control, current](void*) {
            if (!current) return;
            if (auto self = weak.lock()) self->unread(control);
        });
        const auto stream = streamOf(control->session(), *display, displays_.count());
        if (!stream) {
            log().error("the portal recorded another monitor than " + display->name);
            throw DesktopError::unavailable();
        }
        const int remote = control->session().openPipeWireRemote();
        if (remote < 0) throw DesktopError::unavailable();
        if (!current && control->usable()) {
            std::lock_guard lock(controlMutex_);
            held_.push_back(control);
        }
        return {stream->node, remote, hold};
    }

    // The session input goes to (on the input queue): the current one, else the newest one a
    // capture holds, else a new current one. Throws DesktopError::unavailable when refused.
    std::shared_ptr<PortalControl> inputControl() {
        {
            std::lock_guard lock(controlMutex_);
            if (current_ && current_->usable()) {
                lease_.used(std::chrono::steady_clock::now());
                return current_;
            }
            std::erase_if(held_, [](const std::weak_ptr<PortalControl>& weak) { return weak.expired(); });
            for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
                if (auto control = it->lock(); control && control->usable()) return control;
            }
        }
        auto control = std::make_shared<PortalControl>(startSession(), displays_.count());
        if (!control->usable()) {
            log().error("the portal started the session without the keyboard and the pointer");
            throw DesktopError::unavailable();
        }
        std::shared_ptr<PortalControl> replaced;  // closed after the lock
        std::lock_guard lock(controlMutex_);
        if (current_ && current_->usable()) {
            replaced = std::move(control);
        } else {
            replaced = std::move(current_);
            current_ = std::move(control);
            lease_.lease(current_.get(), std::chrono::steady_clock::now());
        }
        lease_.used(std::chrono::steady_clock::now());
        return current_;
    }

    // Input holds a button or key pressed through `session`, or no longer: the lease's rule. (A
    // capture's own session is kept by input's hold of its object.)
    void inputHolds(const std::shared_ptr<CompositorInputTarget>& session, bool holds) {
        std::lock_guard lock(controlMutex_);
        lease_.inputHolds(static_cast<PortalControl*>(session.get()), holds, std::chrono::steady_clock::now());
    }

private:
    // A capture of the current session `control` ended.
    void unread(const std::shared_ptr<PortalControl>& control) {
        std::lock_guard lock(controlMutex_);
        lease_.captureEnds(control.get(), std::chrono::steady_clock::now());
    }

    // The end timer's queue: the current session ends when the lease says nothing holds it; it is
    // closed here unless a use still running holds it.
    void endIfUnheld() {
        std::shared_ptr<PortalControl> ending;
        {
            std::lock_guard lock(controlMutex_);
            if (!current_ || lease_.session() != current_.get() || !lease_.endsAt(std::chrono::steady_clock::now()))
                return;
            ending = std::move(current_);
        }
    }

    // One start at a time: each start spends the kept token and leaves a new one. The portal's
    // close of a session is the person's stop: none starts again until they allow it.
    std::unique_ptr<PortalScreenCastSession> startSession() {
        std::lock_guard lock(startMutex_);
        if (stop_->stopped()) throw DesktopError::unavailable();
        if (!cast_) cast_ = std::make_unique<PortalScreenCast>();
        const auto token = settings_.string(kPortalRestoreTokenKey);
        std::unique_ptr<PortalScreenCastSession> session;
        try {
            session = cast_->start(token, cursorMode_, control_, [stop = stop_] {
                log().notice("the portal closed the screen sharing: sharing stops until it is allowed again");
                stop->heard();
            });
        } catch (const DesktopError& error) {
            if (const auto* refused = dynamic_cast<const PortalStartRefused*>(&error)) noteRefusal(refused->response);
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
        const auto why =
            response == 2 && !hasRenderNode() ? CaptureRefusal::noRenderNode : CaptureRefusal::screenCastRefused;
        log().error(why == CaptureRefusal::noRenderNode
                        ? "the portal cannot record the screen: this computer has no render node (/dev/dri/renderD*)"
                        : "the portal refused to record the screen");
        std::lock_guard lock(refusalMutex_);
        refusal_ = why;
    }

    // The outputs as displays; a connector keeps its id while it comes and goes. The portal names
    // no main display: the first output is it.
    void update(const std::vector<WaylandOutput>& outputs, bool announce = true) {
        std::vector<DesktopDisplay> displays;
        {
            std::lock_guard lock(idsMutex_);
            for (const auto& output : outputs) {
                DesktopDisplay display;
                display.id = ids_.idOf(output.name);
                display.name = output.name;
                display.bounds = output.bounds;
                display.refreshRate = output.refreshRate;
                displays.push_back(display);
            }
        }
        const std::uint32_t mainID = displays.empty() ? 0 : displays.front().id;
        displays_.replace(std::move(displays), mainID, announce);
    }

    CompositorDisplayCache displays_;
    UserDefaults& settings_;
    const bool control_;  // sessions are remote-desktop sessions that take input
    std::uint32_t cursorMode_ = 0;
    std::mutex idsMutex_;
    ConnectorIds ids_;
    std::mutex startMutex_;
    std::unique_ptr<PortalScreenCast> cast_;
    mutable std::mutex refusalMutex_;
    std::optional<CaptureRefusal> refusal_;  // the last start's, until one succeeds or the user asks again
    std::shared_ptr<ComputerStop> stop_;
    std::mutex controlMutex_;
    std::shared_ptr<PortalControl> current_;          // input's, and the first capture's
    CompositorSessionLease lease_;                    // of current_
    std::vector<std::weak_ptr<PortalControl>> held_;  // the captures' own sessions, oldest first
    // Last: their threads, which update the members above, end before they go.
    SessionEndTimer ender_;
    std::unique_ptr<WaylandOutputWatch> watch_;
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
    // The person's stop (the compositor closed a session) holds until they allow sharing again.
    bool captureAvailable() const override { return !desktop_->refusal() && !desktop_->stop().stopped(); }
    bool requestCaptureAccess() override {
        desktop_->forgetRefusal();
        desktop_->stop().allow();
        return true;
    }
    Subscription onStoppedAtComputer(std::function<void()> stopped) override {
        return desktop_->stop().observe(std::move(stopped));
    }
    bool controlAvailable() const override { return desktop_->controls(); }
    bool requestControlAccess() override { return desktop_->controls(); }
    bool viewOnly() const override { return !desktop_->controls(); }
    std::optional<CaptureRefusal> captureRefusal() const override { return desktop_->refusal(); }

private:
    std::shared_ptr<PortalDesktop> desktop_;
};

}  // namespace

DesktopPlatform makePortalDesktopPlatform(MainLoop& loop, UserDefaults& settings, const PortalFeatures& features,
                                          const DesktopSessionEnvironment& session) {
    auto desktop = std::make_shared<PortalDesktop>(loop, settings, features, session);
    DesktopPlatform platform;
    platform.displays = makeCompositorDisplays(desktop->heldDisplays());
    platform.capture = makePipeWireScreenCapture([desktop](std::uint32_t id) -> std::optional<PipeWireCaptureSource> {
        if (!desktop->displays().find(id)) return std::nullopt;
        PipeWireCaptureSource source;
        source.claim = [desktop, id] { return desktop->claim(id); };
        return source;
    });
    if (desktop->controls()) {
        auto control = makeCompositorControl(
            desktop->heldDisplays(),
            [desktop]() -> std::shared_ptr<CompositorInputTarget> { return desktop->inputControl(); },
            [desktop](const std::shared_ptr<CompositorInputTarget>& control, bool holds) {
                desktop->inputHolds(control, holds);
            },
            "portal", session);
        platform.input = std::move(control.input);
        platform.wake = std::move(control.wake);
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
