#include "platform/desktop/mutter_desktop.h"

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/main_loop.h"
#include "platform/desktop/desktop_error.h"
#include "platform/desktop/key_symbols.h"
#include "platform/desktop/mutter_remote_desktop.h"
#include "platform/desktop/pipewire_capture.h"
#include "platform/desktop/pipewire_stream.h"
#include "platform/desktop/session_screen_lock.h"
#include "platform/desktop/session_bus.h"

namespace tovrelin::desktop {

namespace {

constexpr int kLeftButton = 0x110;   // BTN_LEFT of linux/input-event-codes.h
constexpr int kRightButton = 0x111;  // BTN_RIGHT
constexpr auto kNewPointerPause = std::chrono::milliseconds(100);
// An absent screen saver must not hold the wake-up call for long.
constexpr int kLockCallTimeout = 1000;  // ms

bool callVoid(const char* name, const char* path, const char* interface, const char* method) {
    GVariant* reply = callSessionBusOnce(name, path, interface, method, nullptr, nullptr, kLockCallTimeout);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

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

Logger& inputLog() {
    static Logger logger("dev.tovrelin.remote-desktop", "mutter");
    return logger;
}

// Every call to the compositor is a round trip on the session bus, and the first one of a sharing
// starts it (several round trips and a wait for its streams): posting never waits for them. What
// can be refused without the compositor (a point outside every display, a key without meaning) is
// refused here; the rest goes to the injector's own queue, in order, and a failure there is logged.
class MutterInputInjector final : public InputInjector {
public:
    explicit MutterInputInjector(std::shared_ptr<MutterDesktop> desktop) : desktop_(std::move(desktop)) {}

    bool post(const InputEvent& event) override {
        std::optional<DesktopDisplay> display;
        switch (event.type) {
            case InputEvent::Type::mouseMoved:
            case InputEvent::Type::mouseDragged:
            case InputEvent::Type::mouseDown:
            case InputEvent::Type::mouseUp:
                display = desktop_->displayAt(event.location);
                if (!display) return false;
                desktop_->setPointer(event.location);
                break;
            case InputEvent::Type::scrollWheel:
                display = desktop_->displayAt(event.location);
                if (display) desktop_->setPointer(event.location);
                break;
            case InputEvent::Type::keyDown:
            case InputEvent::Type::keyUp:
                if (!event.text && (event.keyCode >= kKeyTable.size() || kKeyTable[event.keyCode] == 0)) return false;
                break;
        }
        queue_.async([this, event, display] {
            try {
                auto sharing = desktop_->sharing();
                if (sharing != pointerSharing_.lock() && display) {
                    // The compositor adds the sharing's pointer to the seat at its first move, and
                    // an application takes the new pointer only after a round trip of its own: a
                    // press sent at once would reach none. The first move goes alone, a moment ahead.
                    pointerSharing_ = sharing;
                    moveTo(*sharing, *display, event.location);
                    std::this_thread::sleep_for(kNewPointerPause);
                }
                inject(*sharing, event, display);  // a refused call is logged where it is made
            } catch (const std::exception& error) {
                inputLog().error(std::string("input dropped: no sharing: ") + error.what());
            }
        });
        return true;
    }

    std::optional<DesktopPoint> pointerLocation() const override { return desktop_->pointer(); }

private:
    // On the queue.
    bool inject(MutterSharing& sharing, const InputEvent& event, const std::optional<DesktopDisplay>& display) {
        switch (event.type) {
            case InputEvent::Type::mouseMoved:
            case InputEvent::Type::mouseDragged: return moveTo(sharing, *display, event.location);
            case InputEvent::Type::mouseDown:
            case InputEvent::Type::mouseUp:
                if (!moveTo(sharing, *display, event.location)) return false;
                return sharing.pointerButton(event.button == MouseButton::left ? kLeftButton : kRightButton,
                                             event.type == InputEvent::Type::mouseDown);
            case InputEvent::Type::scrollWheel: {
                if (display) moveTo(sharing, *display, event.location);
                // Positive amounts scroll up and left, as the viewer's wheel does; the
                // compositor's axis is positive down and right.
                const bool finish = event.continuous && (event.scrollPhase == 4 || event.momentumPhase == 3);
                return sharing.pointerAxis(-event.wheelHorizontal, -event.wheelVertical, !event.continuous, finish);
            }
            case InputEvent::Type::keyDown: return key(sharing, event, true);
            case InputEvent::Type::keyUp: return key(sharing, event, false);
        }
        return false;
    }

    static bool moveTo(MutterSharing& sharing, const DesktopDisplay& display, DesktopPoint point) {
        return sharing.pointerMotion(display.id, point.x - display.bounds.x, point.y - display.bounds.y);
    }

    bool key(MutterSharing& sharing, const InputEvent& event, bool down) {
        if (event.text) {
            // The whole text goes with the key-down; its key-up has nothing left to do.
            if (!down) return true;
            bool all = true;
            for (char32_t c : codePoints(*event.text)) {
                const std::uint32_t sym = keySymForCharacter(c);
                if (sym == 0 || !sharing.keysym(sym, true) || !sharing.keysym(sym, false)) all = false;
            }
            return all;
        }
        const std::uint32_t sym = kKeyTable[event.keyCode];
        if (auto flag = modifierFlag(event.keyCode)) {
            heldFlags_ = down ? (heldFlags_ | *flag) : (heldFlags_ & ~*flag);
            return sharing.keysym(sym, down);
        }
        if (down) {
            std::vector<std::uint32_t> pressed;
            for (auto [flag, flagSym] : kFlagKeys) {
                if ((event.flags & flag) && !(heldFlags_ & flag) && sharing.keysym(flagSym, true)) pressed.push_back(flagSym);
            }
            temporary_[event.keyCode] = std::move(pressed);
            return sharing.keysym(sym, true);
        }
        const bool released = sharing.keysym(sym, false);
        if (auto held = temporary_.find(event.keyCode); held != temporary_.end()) {
            for (auto it = held->second.rbegin(); it != held->second.rend(); ++it) sharing.keysym(*it, false);
            temporary_.erase(held);
        }
        return released;
    }

    std::shared_ptr<MutterDesktop> desktop_;
    std::uint32_t heldFlags_ = 0;                                   // queue only
    std::map<std::uint16_t, std::vector<std::uint32_t>> temporary_;  // queue only: flag keys pressed for a key
    std::weak_ptr<MutterSharing> pointerSharing_;                     // queue only: the sharing that has moved the pointer
    // Last: its work, which uses the members above, is finished before they go.
    SerialQueue queue_{"dev.tovrelin.mutter-input"};
};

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

// Remote activity wakes the display through GNOME Shell's screen saver.
class GnomeDisplayWake final : public DisplayWake {
public:
    bool declareActivity(const std::string&, std::uint32_t& assertionID) override {
        if (!callVoid("org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "SimulateUserActivity")) {
            return false;
        }
        assertionID = 1;
        return true;
    }
    void release(std::uint32_t& assertionID) override { assertionID = 0; }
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
    platform.input = std::make_shared<MutterInputInjector>(desktop);
    platform.cursor = std::make_shared<MutterCursorSource>(desktop);
    platform.clipboard = std::make_shared<MutterClipboard>(desktop);
    platform.permissions = std::make_shared<MutterPermissions>();
    platform.lock = makeScreenSaverLock(loop);
    platform.wake = makeScreenSaverWake();
    return platform;
}

std::shared_ptr<ScreenLock> makeScreenSaverLock(MainLoop& loop) {
    // The session's screen saver as on X, but never the X display's look: in a Wayland session it
    // is Xwayland, which shows only X clients. The keyboard counts as the lock screen's while GNOME
    // Shell says its lock screen is up; nothing else can take the compositor's keys from it.
    SessionScreenLockOptions lock;
    lock.keyboard = LockScreenKeyboard::gnomeShellLocked;
    lock.post = [&loop](std::function<void()> work) { loop.post(std::move(work)); };
    return std::make_shared<SessionScreenLock>(std::move(lock));
}

std::shared_ptr<DisplayWake> makeScreenSaverWake() { return std::make_shared<GnomeDisplayWake>(); }

}  // namespace tovrelin::desktop
