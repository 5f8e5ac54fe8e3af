#include "platform/desktop/portal_desktop.h"

#include <cmath>
#include <map>
#include <mutex>

#include "base/log.h"
#include "platform/desktop/desktop_error.h"
#include "platform/desktop/mutter_desktop.h"
#include "platform/desktop/pipewire_capture.h"
#include "platform/desktop/wayland_outputs.h"

namespace tovrelin::desktop {

namespace {

constexpr std::uint32_t kCursorHidden = 1;    // the portal's cursor modes
constexpr std::uint32_t kCursorEmbedded = 2;

Logger& log() {
    static Logger logger("dev.tovrelin.remote-desktop", "portal");
    return logger;
}

bool near(double a, double b) { return std::fabs(a - b) < 1.0; }

class PortalDesktop {
public:
    PortalDesktop(UserDefaults& settings, const PortalFeatures& features) : settings_(settings) {
        if (!features.screenCast) throw DesktopError::unavailable();
        if (features.remoteDesktop) {
            log().notice("the desktop portal offers remote input, which is not used: the screen is shared view-only");
        }
        // The pointer drawn by the compositor: the portal has no other way to show it here.
        cursorMode_ = (features.cursorModes & kCursorEmbedded) ? kCursorEmbedded
                      : (features.cursorModes & kCursorHidden) ? kCursorHidden
                                                               : 0;
        std::uint32_t nextID = 1;
        for (const auto& output : readWaylandOutputs()) {
            DesktopDisplay display;
            display.id = nextID++;
            display.name = output.name;
            display.bounds = output.bounds;
            display.refreshRate = output.refreshRate;
            displays_.push_back(display);
        }
        if (displays_.empty()) throw DesktopError::unavailable();
    }

    const std::vector<DesktopDisplay>& displays() const { return displays_; }

    std::optional<DesktopDisplay> findDisplay(std::uint32_t id) const {
        for (const auto& display : displays_) {
            if (display.id == id) return display;
        }
        return std::nullopt;
    }

    // A portal session recording the display, its node and a descriptor of its PipeWire remote.
    PipeWireCaptureSource::Claim claim(std::uint32_t displayID) {
        const auto display = findDisplay(displayID);
        if (!display) throw DesktopError::unavailable();
        std::shared_ptr<PortalScreenCastSession> session = startSession();
        const auto stream = streamOf(*session, *display);
        if (!stream) {
            log().error("the portal recorded another monitor than " + display->name);
            throw DesktopError::unavailable();
        }
        const int remote = session->openPipeWireRemote();
        if (remote < 0) throw DesktopError::unavailable();
        return {stream->node, remote, session};
    }

private:
    // One start at a time: each start spends the kept token and leaves a new one.
    std::unique_ptr<PortalScreenCastSession> startSession() {
        std::lock_guard lock(startMutex_);
        if (!cast_) cast_ = std::make_unique<PortalScreenCast>();
        const auto token = settings_.string(kPortalRestoreTokenKey);
        std::unique_ptr<PortalScreenCastSession> session;
        try {
            session = cast_->start(token, cursorMode_);
        } catch (const DesktopError&) {
            // A token the portal no longer honours would fail every start: the next one asks anew.
            if (token) {
                log().notice("the portal refused the session with the kept restore token; it is dropped");
                settings_.remove(kPortalRestoreTokenKey);
            }
            throw;
        }
        if (session->restoreToken()) {
            settings_.set(kPortalRestoreTokenKey, Json(*session->restoreToken()));
        } else if (token) {
            settings_.remove(kPortalRestoreTokenKey);
        }
        return session;
    }

    // The session's stream that shows the display: by place and size where the portal says them;
    // a desktop of one monitor has only that one to show.
    std::optional<PortalStream> streamOf(const PortalScreenCastSession& session, const DesktopDisplay& display) const {
        for (const auto& stream : session.streams()) {
            if (!stream.position || stream.width == 0) continue;
            if (near(stream.position->x, display.bounds.x) && near(stream.position->y, display.bounds.y) &&
                near(double(stream.width), display.bounds.width) && near(double(stream.height), display.bounds.height)) {
                return stream;
            }
        }
        if (displays_.size() == 1 && session.streams().size() == 1) return session.streams().front();
        return std::nullopt;
    }

    UserDefaults& settings_;
    std::uint32_t cursorMode_ = 0;
    std::vector<DesktopDisplay> displays_;  // fixed after construction
    std::mutex startMutex_;
    std::unique_ptr<PortalScreenCast> cast_;
};

class PortalDisplays final : public DesktopDisplays {
public:
    explicit PortalDisplays(std::shared_ptr<PortalDesktop> desktop) : desktop_(std::move(desktop)) {}
    std::vector<DesktopDisplay> displays() const override { return desktop_->displays(); }
    std::uint32_t mainDisplayID() const override { return desktop_->displays().front().id; }
    // The outputs are read once, at start.
    Subscription onChange(std::function<void()>) override { return Subscription(); }

private:
    std::shared_ptr<PortalDesktop> desktop_;
};

// The portal offers no input here: every event is refused, and the permissions say so first.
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
    // The portal asks the user itself when a capture starts (once, with the kept token).
    bool captureAvailable() const override { return true; }
    bool requestCaptureAccess() override { return true; }
    bool controlAvailable() const override { return false; }
    bool requestControlAccess() override { return false; }
    bool viewOnly() const override { return true; }
};

}  // namespace

DesktopPlatform makePortalDesktopPlatform(MainLoop& loop, UserDefaults& settings, const PortalFeatures& features) {
    auto desktop = std::make_shared<PortalDesktop>(settings, features);
    DesktopPlatform platform;
    platform.displays = std::make_shared<PortalDisplays>(desktop);
    platform.capture = makePipeWireScreenCapture([desktop](std::uint32_t id) -> std::optional<PipeWireCaptureSource> {
        if (!desktop->findDisplay(id)) return std::nullopt;
        PipeWireCaptureSource source;
        source.claim = [desktop, id] { return desktop->claim(id); };
        return source;
    });
    platform.input = std::make_shared<ViewOnlyInput>();
    platform.cursor = std::make_shared<EmbeddedCursor>();
    platform.clipboard = std::make_shared<ViewOnlyClipboard>();
    platform.permissions = std::make_shared<PortalPermissions>();
    platform.lock = makeScreenSaverLock(loop);
    platform.wake = makeScreenSaverWake();
    return platform;
}

}  // namespace tovrelin::desktop
