#include "platform/desktop/mutter_desktop.h"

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
#include "platform/desktop/compositor_desktop.h"
#include "platform/desktop/mutter_remote_desktop.h"
#include "platform/desktop/pipewire_capture.h"
#include "platform/desktop/pipewire_stream.h"
#include "platform/desktop/session_screen_lock.h"
#include "platform/desktop/session_bus.h"

namespace tovrelin::desktop {

namespace {

Logger& desktopLog() {
    static Logger logger("dev.tovrelin.remote-desktop", "mutter");
    return logger;
}

// What capture, input, cursor and clipboard share: the compositor's services and the sharing.
//
// The sharing has one owner, this: captures hold it while they run, input while it holds a button
// or key pressed through it (the sharing's end would release them), and input, the wake, the
// clipboard and stills for a moment after each use (kSessionLinger); when nothing holds it any
// longer it ends, on the end timer's queue (CompositorSessionLease keeps the rule). The compositor's close of a sharing
// (GNOME's stop) is the person's stop: no sharing is made again until they allow it.
//
// Thread contract. The object is shared by the main loop (displays, their listeners), the session
// bus's thread (monitor changes, the sharings' close), each capture's PipeWire thread and its start
// (sharing, nodes, pointer image), the input queue (the sharing, the display under a point, the
// pointer), the clipboard's and the wake's callers (the sharing), the cursor's poller (pointer
// image) and the end timer's queue (the sharing's end). Each piece of state has one lock, and no
// lock is held while another is taken or the compositor is called, except `sharingMutex_`, held
// while a sharing starts so that only one starts:
//   displays_      its own locks: the displays, written on the bus thread (and once here), read by
//                  any thread; the pointer, written by PipeWire threads and the input queue. Its
//                  listeners belong to the main loop (checked in the test build).
//   sharingMutex_  sharing_, readNodes_, lease_: any thread.
//   cursorMutex_   cursorImage_, cursorSerial_, cursorVisible_: PipeWire threads write, the cursor's poller reads.
//   stop_          its own lock.
// The compositor's connection (remote_) locks what it keeps (display ids) itself.
class MutterDesktop : public std::enable_shared_from_this<MutterDesktop> {
public:
    explicit MutterDesktop(MainLoop& loop)
        : displays_(loop),
          stop_(std::make_shared<ComputerStop>(loop)),
          lease_([this](std::chrono::steady_clock::time_point when) { ender_.at(when); }),
          ender_("mutter-session", [this] { endIfUnheld(); }) {
        std::uint32_t mainID = 0;
        auto displays = remote_.readMonitors(mainID);
        displays_.replace(std::move(displays), mainID, false);
    }

    void watchMonitors() {
        std::weak_ptr<MutterDesktop> weak = weak_from_this();
        remote_.onMonitorsChanged([weak] {
            auto self = weak.lock();
            if (!self) return;
            std::uint32_t mainID = 0;
            auto displays = self->remote_.readMonitors(mainID);
            self->displays_.replace(std::move(displays), mainID);
        });
    }

    // The displays; the pointer where the stream's metadata or the last posted event put it.
    const CompositorDisplayCache& displays() const { return displays_; }
    // The same, keeping the whole desktop (and its watch of the monitors) alive.
    std::shared_ptr<CompositorDisplayCache> heldDisplays() { return {shared_from_this(), &displays_}; }
    ComputerStop& stop() { return *stop_; }

    // The running sharing, made when there is none (or the compositor closed the last one); held
    // for a moment from now. Throws DesktopError::unavailable after the person's stop.
    std::shared_ptr<MutterSharing> sharing() {
        std::lock_guard lock(sharingMutex_);
        if (stop_->stopped()) throw DesktopError::unavailable();
        if (!sharing_ || sharing_->closed()) {
            sharing_.reset();
            readNodes_.clear();
            sharing_ = std::shared_ptr<MutterSharing>(share());
            lease_.lease(sharing_.get(), std::chrono::steady_clock::now());
        }
        lease_.used(std::chrono::steady_clock::now());
        return sharing_;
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
        own = share();
        return own->node(displayID);
    }
    // Gives back what claimNode handed out from the running sharing `held`.
    void releaseNode(const std::shared_ptr<MutterSharing>& held, std::uint32_t displayID) {
        std::lock_guard lock(sharingMutex_);
        if (held == sharing_) readNodes_.erase(displayID);
    }
    // Captures hold the sharing they read while they run.
    std::shared_ptr<MutterSharing> retain() {
        auto held = sharing();
        std::lock_guard lock(sharingMutex_);
        lease_.captureStarts(held.get());
        return held;
    }
    void release(const std::shared_ptr<MutterSharing>& held) {
        std::lock_guard lock(sharingMutex_);
        lease_.captureEnds(held.get(), std::chrono::steady_clock::now());
    }
    // Input holds a button or key pressed through `session`, or no longer: the lease's rule.
    void inputHolds(const std::shared_ptr<CompositorInputTarget>& session, bool holds) {
        std::lock_guard lock(sharingMutex_);
        lease_.inputHolds(static_cast<MutterSharing*>(session.get()), holds, std::chrono::steady_clock::now());
    }

    void noteCursor(const PipeWireCursor& cursor, std::uint32_t displayID) {
        {
            std::lock_guard lock(cursorMutex_);
            if (cursor.image) {
                // Numbered here: every stream of the sharing reads images, none carries a serial.
                cursorImage_ = cursor.image;
                cursorImage_->serial = ++cursorSerial_;
            }
            if (cursor.visible.has_value()) cursorVisible_ = *cursor.visible;
        }
        auto display = displays_.find(displayID);
        if (display) displays_.setPointer(DesktopPoint{display->bounds.x + cursor.x, display->bounds.y + cursor.y});
    }
    std::optional<CursorImage> cursorImage() {
        std::lock_guard lock(cursorMutex_);
        if (!cursorVisible_) return std::nullopt;
        return cursorImage_;
    }
private:
    // A new sharing; its close by the compositor is the person's stop. The handler holds the stop
    // alone: it runs on the bus's thread, where the desktop must not end.
    std::unique_ptr<MutterSharing> share() {
        if (stop_->stopped()) throw DesktopError::unavailable();
        return remote_.share([stop = stop_] {
            desktopLog().notice("the compositor closed the screen sharing: sharing stops until it is allowed again");
            stop->heard();
        });
    }

    // The end timer's queue: the sharing ends when the lease says nothing holds it.
    void endIfUnheld() {
        std::shared_ptr<MutterSharing> ending;
        {
            std::lock_guard lock(sharingMutex_);
            if (!sharing_ || lease_.session() != sharing_.get() || !lease_.endsAt(std::chrono::steady_clock::now()))
                return;
            ending = std::move(sharing_);
            readNodes_.clear();
        }
        // Stopped here unless a use still running holds it: then where that use lets go.
    }

    CompositorDisplayCache displays_;
    MutterRemoteDesktop remote_;
    std::shared_ptr<ComputerStop> stop_;
    std::mutex sharingMutex_;
    std::shared_ptr<MutterSharing> sharing_;
    std::set<std::uint32_t> readNodes_;  // displays whose node in sharing_ a capture reads
    CompositorSessionLease lease_;       // of sharing_
    mutable std::mutex cursorMutex_;
    std::optional<CursorImage> cursorImage_;
    std::uint64_t cursorSerial_ = 0;  // of the image last read, by any stream
    bool cursorVisible_ = false;
    // Last: its queue, which ends the sharing above, is joined before the rest goes.
    SessionEndTimer ender_;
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
            desktop_->release(held_);
            held_.reset();
            throw;
        }
    }
    ~NodeClaim() {
        if (!own_) desktop_->releaseNode(held_, displayID_);
        own_.reset();
        desktop_->release(held_);
        held_.reset();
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

// A display's stream: a node of the running sharing (or of a sharing of its own), with the
// pointer from the stream's metadata.
std::optional<PipeWireCaptureSource> mutterSource(const std::shared_ptr<MutterDesktop>& desktop,
                                                  std::uint32_t displayID) {
    if (!desktop->displays().find(displayID)) return std::nullopt;
    PipeWireCaptureSource source;
    source.claim = [desktop, displayID] {
        auto claim = std::make_shared<NodeClaim>(desktop, displayID);
        return PipeWireCaptureSource::Claim{claim->node(), -1, claim};
    };
    source.cursor = [desktop, displayID](const PipeWireCursor& cursor) { desktop->noteCursor(cursor, displayID); };
    source.pointer = [desktop, displayID]() -> std::optional<std::pair<CursorImage, DesktopPoint>> {
        const auto image = desktop->cursorImage();
        const auto at = desktop->displays().pointer();
        const auto display = desktop->displays().find(displayID);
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
    explicit MutterPermissions(std::shared_ptr<MutterDesktop> desktop) : desktop_(std::move(desktop)) {}
    // The compositor's services answered at start; consent is the session's own (no prompt), until
    // the person stops the sharing with GNOME's own control and until they allow it again.
    bool captureAvailable() const override { return !desktop_->stop().stopped(); }
    bool requestCaptureAccess() override {
        desktop_->stop().allow();
        return true;
    }
    bool controlAvailable() const override { return true; }
    bool requestControlAccess() override { return true; }
    Subscription onStoppedAtComputer(std::function<void()> stopped) override {
        return desktop_->stop().observe(std::move(stopped));
    }

private:
    std::shared_ptr<MutterDesktop> desktop_;
};

}  // namespace

DesktopPlatform makeMutterDesktopPlatform(MainLoop& loop, const DesktopSessionEnvironment& session) {
    auto desktop = std::make_shared<MutterDesktop>(loop);
    desktop->watchMonitors();
    DesktopPlatform platform;
    platform.displays = makeCompositorDisplays(desktop->heldDisplays());
    platform.capture = makePipeWireScreenCapture([desktop](std::uint32_t id) { return mutterSource(desktop, id); });
    auto control = makeCompositorControl(
        desktop->heldDisplays(), [desktop]() -> std::shared_ptr<CompositorInputTarget> { return desktop->sharing(); },
        [desktop](const std::shared_ptr<CompositorInputTarget>& sharing, bool holds) {
            desktop->inputHolds(sharing, holds);
        },
        "mutter", session);
    platform.input = std::move(control.input);
    platform.wake = std::move(control.wake);
    platform.cursor = std::make_shared<MutterCursorSource>(desktop);
    platform.clipboard = std::make_shared<MutterClipboard>(desktop);
    platform.permissions = std::make_shared<MutterPermissions>(desktop);
    platform.lock = makeScreenSaverLock(loop);
    return platform;
}

}  // namespace tovrelin::desktop
