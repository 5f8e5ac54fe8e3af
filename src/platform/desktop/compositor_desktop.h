#pragma once
// What the desktops reached through a Wayland compositor (GNOME's own services, the desktop
// portal) share: the displays as last read with the listeners that hear of a change, the pointer
// where the last posted event put it, display ids that stay with a connector, and the wiring of
// input and display wake through the compositor's remote-desktop session.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/main_loop.h"
#include "platform/desktop/compositor_input.h"
#include "platform/desktop/desktop_displays.h"
#include "platform/desktop/desktop_session.h"

namespace tovrelin::desktop {

// Display ids that stay with a connector while it comes and goes; an output without a connector
// name gets a new id each time. Not locked: its owner's lock covers it.
class ConnectorIds {
public:
    std::uint32_t idOf(const std::string& connector);
    // The connector of an id handed out; "" for one that has none.
    std::string connectorOf(std::uint32_t id) const;

private:
    std::map<std::string, std::uint32_t> ids_;
    std::map<std::uint32_t, std::string> connectors_;
    std::uint32_t nextID_ = 1;
};

// The displays as last read and the pointer as last placed. Threads: replace() runs on whichever
// thread reads the compositor (its bus thread, an output watch); the readers run on any thread;
// observe() and its cancel on any thread, the listeners on the main loop only (a subscription made
// elsewhere takes effect there). `mutex_` covers the displays, `pointerMutex_`
// the pointer; neither is held while calling out.
class CompositorDisplayCache {
public:
    explicit CompositorDisplayCache(MainLoop& loop);
    ~CompositorDisplayCache();
    CompositorDisplayCache(const CompositorDisplayCache&) = delete;
    CompositorDisplayCache& operator=(const CompositorDisplayCache&) = delete;

    // Takes the displays in; with `announce` the listeners hear of it on the loop.
    void replace(std::vector<DesktopDisplay> displays, std::uint32_t mainID, bool announce = true);

    std::vector<DesktopDisplay> displays() const;
    std::size_t count() const;
    std::uint32_t mainID() const;
    std::optional<DesktopDisplay> find(std::uint32_t id) const;
    // The display under a point of the desktop; none outside every display.
    std::optional<DesktopDisplay> at(DesktopPoint point) const;
    [[nodiscard]] Subscription observe(std::function<void()> observer);

    std::optional<DesktopPoint> pointer() const;
    void setPointer(DesktopPoint point);

    struct Listeners;

private:
    MainLoop& loop_;
    std::shared_ptr<Listeners> listeners_;  // main loop only; outlived by a notice posted to it
    mutable std::mutex mutex_;
    std::vector<DesktopDisplay> displays_;
    std::uint32_t mainID_ = 0;
    mutable std::mutex pointerMutex_;
    std::optional<DesktopPoint> pointer_;
};

// The cache as the screen host's displays; `displays` keeps its owner alive (an aliasing pointer).
std::shared_ptr<DesktopDisplays> makeCompositorDisplays(std::shared_ptr<CompositorDisplayCache> displays);

// The person at the computer ended the sharing with the compositor's own control (GNOME's stop in
// its top bar, or a portal session the compositor closed). From then no compositor session is
// started until the person allows sharing again; the listeners hear of it on the main loop.
// Thread contract: heard() on any thread (the bus's), stopped() and allow() on any thread under
// `mutex_`; observe() and its cancel on any thread (as CompositorDisplayCache's), the listeners on
// the main loop only.
class ComputerStop {
public:
    explicit ComputerStop(MainLoop& loop);
    ~ComputerStop();
    ComputerStop(const ComputerStop&) = delete;
    ComputerStop& operator=(const ComputerStop&) = delete;

    void heard();
    bool stopped() const;
    void allow();
    [[nodiscard]] Subscription observe(std::function<void()> observer);

private:
    MainLoop& loop_;
    mutable std::mutex mutex_;
    bool stopped_ = false;
    std::shared_ptr<CompositorDisplayCache::Listeners> listeners_;  // main loop only
};

// Runs `due` once the latest time given has come, on the owner's serial queue named `name` (cut to
// 15 bytes), where a timer waits for it; what `due` ends is decided there again, under its
// owner's lock. The queue ends with the object: a time not yet come is not waited for, and `due`
// is not called for it.
class SessionEndTimer {
public:
    SessionEndTimer(const std::string& name, std::function<void()> due);
    ~SessionEndTimer();
    SessionEndTimer(const SessionEndTimer&) = delete;
    SessionEndTimer& operator=(const SessionEndTimer&) = delete;

    // From any thread, never waits; a time before the latest one given changes nothing.
    void at(std::chrono::steady_clock::time_point when);

private:
    void arm(std::chrono::steady_clock::time_point when);  // on the queue

    std::function<void()> due_;
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> latest_;  // the time asked for, not yet come
    DelayedCall call_;                                             // the queue's
    SerialQueue queue_;  // last: its work, which uses the members above, ends before they go
};

// How long a session stays after its last use by input, the wake, the clipboard or a still, when no
// capture holds it: a use that follows soon (a hello's still after its wake) finds it, and it ends
// soon after the last viewer's leaving.
inline constexpr auto kSessionLinger = std::chrono::milliseconds(500);

// The one rule of a compositor session's life, for every backend: a capture holds the session while
// it reads it; input, the wake, the clipboard and a still hold it for kSessionLinger after their
// last use; a button or key pressed through it holds it until its release (the session's end would
// release it). Once nothing holds it, it ends. The owner makes the sessions and ends them; the
// lease knows them by address only (a held press keeps its session's object alive, so the address
// is no other's). Times come from the caller. Not locked: its owner's lock covers it, and
// `checkAt`, asked under that lock when the end may come, must not wait (a SessionEndTimer).
class CompositorSessionLease {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit CompositorSessionLease(std::function<void(TimePoint)> checkAt) : checkAt_(std::move(checkAt)) {}

    // `session` is now the owner's current one, used now; captures of the one before hold it no
    // longer.
    void lease(const void* session, TimePoint now);
    // The current session; none before the first and after its end.
    const void* session() const { return session_; }
    // A use by input, the wake, the clipboard or a still.
    void used(TimePoint now);
    // A capture starts or stops reading `session`; only the current one's count.
    void captureStarts(const void* session);
    void captureEnds(const void* session, TimePoint now);
    // Whether a capture reads the current session.
    bool read() const { return session_ && readers_ > 0; }
    // Input holds a button or key pressed through `session` (true), or none there any longer; the
    // release counts as a use.
    void inputHolds(const void* session, bool holds, TimePoint now);
    // Whether the current session ends at `now`: nothing holds it and its linger is past. When it
    // does, there is no current session from then on.
    bool endsAt(TimePoint now);

private:
    std::function<void(TimePoint)> checkAt_;
    const void* session_ = nullptr;
    int readers_ = 0;
    const void* pressedIn_ = nullptr;
    TimePoint until_{};
};

struct CompositorControl {
    std::shared_ptr<InputInjector> input;
    std::shared_ptr<DisplayWake> wake;
};

// Input placed by the cache and sent through the session `target` gives (on the injector's
// queue), and the display wake through the same session; `holds` hears when input comes to hold a
// button or key pressed through a session and when it lets go of the last (CompositorInputOptions).
// The sharing indicator is an Xwayland window, out of reach of the X shield: its presses are
// dropped by place, as the session's X display shows it (Xwayland's root coordinates are the
// compositor's layout at scale 1). Typing is checked against the session's keymap. `name`: the
// queue's and the log's.
CompositorControl makeCompositorControl(std::shared_ptr<CompositorDisplayCache> displays,
                                        std::function<std::shared_ptr<CompositorInputTarget>()> target,
                                        std::function<void(const std::shared_ptr<CompositorInputTarget>&, bool)> holds,
                                        const std::string& name, const DesktopSessionEnvironment& session);

}  // namespace tovrelin::desktop
