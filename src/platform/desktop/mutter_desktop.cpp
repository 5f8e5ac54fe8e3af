#include "platform/desktop/mutter_desktop.h"

#include <cstdlib>
#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <set>
#include <mutex>

#include "base/log.h"
#include "base/main_loop.h"
#include "platform/desktop/desktop_error.h"
#include "platform/desktop/x11_screen_cover.h"
#include "platform/desktop/compositor_input.h"
#include "platform/desktop/wayland_keymap.h"
#include "platform/desktop/mutter_remote_desktop.h"
#include "platform/desktop/pipewire_capture.h"
#include "platform/desktop/pipewire_stream.h"
#include "platform/desktop/session_screen_lock.h"
#include "platform/desktop/session_bus.h"

namespace tovrelin::desktop {

namespace {

// What capture, input, cursor and clipboard share: the compositor's services and the sharing.
class MutterDesktop : public std::enable_shared_from_this<MutterDesktop> {
public:
    explicit MutterDesktop(MainLoop& loop) : loop_(loop) {
        std::uint32_t mainID = 0;
        auto displays = remote_.readMonitors(mainID);
        std::lock_guard lock(mutex_);
        displays_ = std::move(displays);
        mainID_ = mainID;
    }

    void watchMonitors() {
        std::weak_ptr<MutterDesktop> weak = weak_from_this();
        remote_.onMonitorsChanged([weak] {
            auto self = weak.lock();
            if (!self) return;
            std::uint32_t mainID = 0;
            auto displays = self->remote_.readMonitors(mainID);
            {
                std::lock_guard lock(self->mutex_);
                self->displays_ = std::move(displays);
                self->mainID_ = mainID;
            }
            self->loop_.post([weak] {
                if (auto self = weak.lock()) self->notify();
            });
        });
    }

    std::vector<DesktopDisplay> displays() const {
        std::lock_guard lock(mutex_);
        return displays_;
    }
    std::uint32_t mainID() const {
        std::lock_guard lock(mutex_);
        return mainID_;
    }

    Subscription observe(std::function<void()> observer) {
        const std::uint64_t id = nextObserver_++;
        observers_[id] = std::move(observer);
        std::weak_ptr<MutterDesktop> weak = weak_from_this();
        return Subscription([weak, id] {
            if (auto self = weak.lock()) self->observers_.erase(id);
        });
    }

    // The running sharing, made when there is none (or the compositor closed the last one).
    std::shared_ptr<MutterSharing> sharing() {
        std::lock_guard lock(sharingMutex_);
        if (sharing_ && !sharing_->closed()) return sharing_;
        sharing_.reset();
        readNodes_.clear();
        std::shared_ptr<MutterSharing> made(remote_.share(nullptr));
        sharing_ = made;
        return made;
    }

    // The PipeWire node a capture of the display reads. A node's frames reach one reader only, so
    // the running sharing's node serves the first capture of a display and every further capture
    // reads a node of a sharing of its own (kept in `own`). None for a display not recorded.
    std::optional<std::uint32_t> claimNode(const std::shared_ptr<MutterSharing>& held, std::uint32_t displayID,
                                           std::unique_ptr<MutterSharing>& own) {
        {
            std::lock_guard lock(sharingMutex_);
            if (held == sharing_ && readNodes_.insert(displayID).second) {
                if (auto node = held->node(displayID)) return node;
                readNodes_.erase(displayID);
                return std::nullopt;
            }
        }
        own = remote_.share(nullptr);
        return own->node(displayID);
    }
    // Gives back what claimNode handed out from the running sharing `held`.
    void releaseNode(const std::shared_ptr<MutterSharing>& held, std::uint32_t displayID) {
        std::lock_guard lock(sharingMutex_);
        if (held == sharing_) readNodes_.erase(displayID);
    }
    // Captures hold the sharing; when the last one ends, so does the sharing.
    std::shared_ptr<MutterSharing> retain() {
        auto held = sharing();
        std::lock_guard lock(sharingMutex_);
        ++captures_;
        return held;
    }
    void release() {
        std::shared_ptr<MutterSharing> ending;
        {
            std::lock_guard lock(sharingMutex_);
            if (--captures_ == 0) ending = std::move(sharing_);
        }
    }

    void noteCursor(const PipeWireCursor& cursor, std::uint32_t displayID) {
        std::lock_guard lock(cursorMutex_);
        if (cursor.image) cursorImage_ = cursor.image;
        cursorVisible_ = cursor.visible;
        auto display = findDisplay(displayID);
        if (display) pointer_ = DesktopPoint{display->bounds.x + cursor.x, display->bounds.y + cursor.y};
    }
    std::optional<CursorImage> cursorImage() {
        std::lock_guard lock(cursorMutex_);
        if (!cursorVisible_) return std::nullopt;
        return cursorImage_;
    }
    std::optional<DesktopPoint> pointer() const {
        std::lock_guard lock(cursorMutex_);
        return pointer_;
    }
    void setPointer(DesktopPoint point) {
        std::lock_guard lock(cursorMutex_);
        pointer_ = point;
    }

    std::optional<DesktopDisplay> findDisplay(std::uint32_t id) const {
        std::lock_guard lock(mutex_);
        for (const auto& display : displays_) {
            if (display.id == id) return display;
        }
        return std::nullopt;
    }
    std::optional<DesktopDisplay> displayAt(DesktopPoint point) const {
        std::lock_guard lock(mutex_);
        for (const auto& display : displays_) {
            if (display.bounds.contains(point)) return display;
        }
        return std::nullopt;
    }

private:
    void notify() {
        auto copy = observers_;
        for (auto& [id, observer] : copy) {
            if (observers_.count(id)) observer();
        }
    }

    MainLoop& loop_;
    MutterRemoteDesktop remote_;
    mutable std::mutex mutex_;
    std::vector<DesktopDisplay> displays_;
    std::uint32_t mainID_ = 0;
    std::map<std::uint64_t, std::function<void()>> observers_;  // main loop only
    std::uint64_t nextObserver_ = 0;
    std::mutex sharingMutex_;
    std::shared_ptr<MutterSharing> sharing_;
    std::set<std::uint32_t> readNodes_;  // displays whose node in sharing_ a capture reads
    int captures_ = 0;
    mutable std::mutex cursorMutex_;
    std::optional<CursorImage> cursorImage_;
    bool cursorVisible_ = false;
    std::optional<DesktopPoint> pointer_;
};

// One reading of a display's stream: the running sharing held (input uses it too) and the node
// claimed in it, or in a sharing of its own; all given back with the object.
class NodeClaim {
public:
    // Throws DesktopError::unavailable when the display is not recorded or the compositor refuses.
    NodeClaim(std::shared_ptr<MutterDesktop> desktop, std::uint32_t displayID)
        : desktop_(std::move(desktop)), displayID_(displayID), held_(desktop_->retain()) {
        try {
            const auto node = desktop_->claimNode(held_, displayID_, own_);
            if (!node) throw DesktopError::unavailable();
            node_ = *node;
        } catch (...) {
            own_.reset();
            held_.reset();
            desktop_->release();
            throw;
        }
    }
    ~NodeClaim() {
        if (!own_) desktop_->releaseNode(held_, displayID_);
        own_.reset();
        held_.reset();
        desktop_->release();
    }
    NodeClaim(const NodeClaim&) = delete;
    NodeClaim& operator=(const NodeClaim&) = delete;

    std::uint32_t node() const { return node_; }

private:
    std::shared_ptr<MutterDesktop> desktop_;
    std::uint32_t displayID_;
    std::shared_ptr<MutterSharing> held_;
    std::unique_ptr<MutterSharing> own_;
    std::uint32_t node_ = 0;
};

class MutterDisplays final : public DesktopDisplays {
public:
    explicit MutterDisplays(std::shared_ptr<MutterDesktop> desktop) : desktop_(std::move(desktop)) {}
    std::vector<DesktopDisplay> displays() const override { return desktop_->displays(); }
    std::uint32_t mainDisplayID() const override { return desktop_->mainID(); }
    Subscription onChange(std::function<void()> observer) override { return desktop_->observe(std::move(observer)); }

private:
    std::shared_ptr<MutterDesktop> desktop_;
};

// A display's stream: a node of the running sharing (or of a sharing of its own), with the
// pointer from the stream's metadata.
std::optional<PipeWireCaptureSource> mutterSource(const std::shared_ptr<MutterDesktop>& desktop, std::uint32_t displayID) {
    if (!desktop->findDisplay(displayID)) return std::nullopt;
    PipeWireCaptureSource source;
    source.claim = [desktop, displayID] {
        auto claim = std::make_shared<NodeClaim>(desktop, displayID);
        return PipeWireCaptureSource::Claim{claim->node(), -1, claim};
    };
    source.cursor = [desktop, displayID](const PipeWireCursor& cursor) { desktop->noteCursor(cursor, displayID); };
    source.pointer = [desktop, displayID]() -> std::optional<std::pair<CursorImage, DesktopPoint>> {
        const auto image = desktop->cursorImage();
        const auto at = desktop->pointer();
        const auto display = desktop->findDisplay(displayID);
        if (!image || !at || !display) return std::nullopt;
        return std::pair{*image, DesktopPoint{at->x - display->bounds.x - image->hotspotX,
                                              at->y - display->bounds.y - image->hotspotY}};
    };
    return source;
}

class MutterCursorSource final : public CursorSource {
public:
    explicit MutterCursorSource(std::shared_ptr<MutterDesktop> desktop) : desktop_(std::move(desktop)) {}
    std::optional<CursorImage> current() override { return desktop_->cursorImage(); }

private:
    std::shared_ptr<MutterDesktop> desktop_;
};

class MutterClipboard final : public DesktopClipboard {
public:
    explicit MutterClipboard(std::shared_ptr<MutterDesktop> desktop) : desktop_(std::move(desktop)) {}
    std::optional<std::string> readText() override {
        try {
            return desktop_->sharing()->readClipboard();
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    bool writeText(const std::string& text) override {
        try {
            return desktop_->sharing()->writeClipboard(text);
        } catch (const std::exception&) {
            return false;
        }
    }

private:
    std::shared_ptr<MutterDesktop> desktop_;
};

class MutterPermissions final : public DesktopPermissions {
public:
    // The compositor's services answered at start; consent is the session's own (no prompt).
    bool captureAvailable() const override { return true; }
    bool requestCaptureAccess() override { return true; }
    bool controlAvailable() const override { return true; }
    bool requestControlAccess() override { return true; }
};

}  // namespace

DesktopPlatform makeMutterDesktopPlatform(MainLoop& loop) {
    auto desktop = std::make_shared<MutterDesktop>(loop);
    desktop->watchMonitors();
    DesktopPlatform platform;
    platform.displays = std::make_shared<MutterDisplays>(desktop);
    platform.capture = makePipeWireScreenCapture([desktop](std::uint32_t id) { return mutterSource(desktop, id); });
    CompositorInputOptions input;
    input.queueName = "dev.tovrelin.mutter-input";
    input.logName = "mutter";
    input.displayAt = [desktop](DesktopPoint point) { return desktop->displayAt(point); };
    input.pointer = [desktop] { return desktop->pointer(); };
    input.notePointer = [desktop](DesktopPoint point) { desktop->setPointer(point); };
    input.target = [desktop]() -> std::shared_ptr<CompositorInputTarget> { return desktop->sharing(); };
    // The sharing indicator is an Xwayland window, out of reach of the X shield: its presses are
    // dropped by place. Xwayland's root coordinates are the compositor's layout at scale 1.
    input.shielded = x11::ownWindowsOf(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
    input.types = keymapOfTheSession();
    platform.input = makeCompositorInputInjector(std::move(input));
    platform.cursor = std::make_shared<MutterCursorSource>(desktop);
    platform.clipboard = std::make_shared<MutterClipboard>(desktop);
    platform.permissions = std::make_shared<MutterPermissions>();
    platform.lock = makeScreenSaverLock(loop);
    platform.wake = makeCompositorDisplayWake([desktop]() -> std::shared_ptr<CompositorInputTarget> { return desktop->sharing(); },
                                              "mutter");
    return platform;
}

std::shared_ptr<ScreenLock> makeScreenSaverLock(MainLoop& loop, LockScreenKeyboard keyboard) {
    // The session's screen saver as on X, but never the X display's look: in a Wayland session it
    // is Xwayland, which shows only X clients. The keyboard counts as the lock screen's while GNOME
    // Shell says its lock screen is up; nothing else can take the compositor's keys from it.
    SessionScreenLockOptions lock;
    lock.keyboard = keyboard;
    lock.post = [&loop](std::function<void()> work) { loop.post(std::move(work)); };
    return std::make_shared<SessionScreenLock>(std::move(lock));
}

}  // namespace tovrelin::desktop
