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
#include <stop_token>
#include <string>
#include <vector>

#include "base/main_loop.h"
#include "base/worker_threads.h"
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

// Runs `due` once the latest time given has come, on a job of its own named `name` (cut to 15
// bytes); what `due` ends is decided there again, under its owner's lock. The job is stopped and
// joined with the object: a time not yet come is not waited for, and `due` is not called for it.
class SessionEndTimer {
public:
    SessionEndTimer(const std::string& name, std::function<void()> due);
    ~SessionEndTimer();
    SessionEndTimer(const SessionEndTimer&) = delete;
    SessionEndTimer& operator=(const SessionEndTimer&) = delete;

    // From any thread; a time before the latest one given changes nothing.
    void at(std::chrono::steady_clock::time_point when);

private:
    void run(std::stop_token stop);

    std::function<void()> due_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    WorkerThreads job_;  // last: its job runs on the members above
};

// How long a session stays after its last use by input, the wake, the clipboard or a still, when no
// capture holds it: a use that follows soon (a hello's still after its wake) finds it, and it ends
// within a second of the last viewer's leaving.
inline constexpr auto kSessionLinger = std::chrono::milliseconds(500);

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
