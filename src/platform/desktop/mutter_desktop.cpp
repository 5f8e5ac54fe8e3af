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

// What capture, input, cursor and clipboard share: the compositor's services and the sharing.
//
// Thread contract. The object is shared by the main loop (displays, their listeners), the session
// bus's thread (monitor changes), each capture's PipeWire thread and its start (sharing, nodes,
// pointer image), the input queue (the sharing, the display under a point, the pointer), the
// clipboard's and the wake's callers (the sharing), and the cursor's poller (pointer image). Each
// piece of state has one lock, and no lock is held while another is taken or the compositor is
// called, except `sharingMutex_`, held while a sharing starts so that only one starts:
//   displays_      its own locks: the displays, written on the bus thread (and once here), read by
//                  any thread; the pointer, written by PipeWire threads and the input queue. Its
//                  listeners belong to the main loop (checked in the test build).
//   sharingMutex_  sharing_, readNodes_, captures_: any thread.
//   cursorMutex_   cursorImage_, cursorVisible_: PipeWire threads write, the cursor's poller reads.
// The compositor's connection (remote_) locks what it keeps (display ids) itself.
class MutterDesktop : public std::enable_shared_from_this<MutterDesktop> {
public:
    explicit MutterDesktop(MainLoop& loop) : displays_(loop) {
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
        {
            std::lock_guard lock(cursorMutex_);
            if (cursor.image) cursorImage_ = cursor.image;
            cursorVisible_ = cursor.visible;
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
    CompositorDisplayCache displays_;
    MutterRemoteDesktop remote_;
    std::mutex sharingMutex_;
    std::shared_ptr<MutterSharing> sharing_;
    std::set<std::uint32_t> readNodes_;  // displays whose node in sharing_ a capture reads
    int captures_ = 0;
    mutable std::mutex cursorMutex_;
    std::optional<CursorImage> cursorImage_;
    bool cursorVisible_ = false;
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
    // The compositor's services answered at start; consent is the session's own (no prompt).
    bool captureAvailable() const override { return true; }
    bool requestCaptureAccess() override { return true; }
    bool controlAvailable() const override { return true; }
    bool requestControlAccess() override { return true; }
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
        "mutter", session);
    platform.input = std::move(control.input);
    platform.wake = std::move(control.wake);
    platform.cursor = std::make_shared<MutterCursorSource>(desktop);
    platform.clipboard = std::make_shared<MutterClipboard>(desktop);
    platform.permissions = std::make_shared<MutterPermissions>();
    platform.lock = makeScreenSaverLock(loop);
    return platform;
}

}  // namespace tovrelin::desktop
