#include "platform/desktop/x11_displays.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "base/main_loop.h"
#include "base/worker_threads.h"
#include "platform/desktop/x11_connection.h"

namespace tovrelin::desktop {

struct X11DesktopDisplays::State : std::enable_shared_from_this<State> {
    MainLoop& loop;
    std::string name;
    // The list as the watcher last read it. Reading it afresh takes several round trips to the
    // server, which the main loop (every input and stream pass asks) must not wait for; the
    // watcher reads it when the arrangement changes, before the observers hear of the change.
    mutable std::mutex snapshotMutex;
    std::vector<DesktopDisplay> current;
    std::uint32_t mainID = 0;
    std::atomic<bool> serverLost{false};
    std::map<std::uint64_t, std::function<void()>> observers;  // main loop only
    std::uint64_t nextObserver = 0;
    WorkerThreads watcher;
    int wake = -1;
    int eventBase = 0;
    std::atomic<bool> stopping{false};

    State(MainLoop& loop, std::string name) : loop(loop), name(std::move(name)) {}

    void notify() {
        auto copy = observers;
        for (auto& [id, observer] : copy) {
            if (observers.count(id)) observer();
        }
    }

    void read(Display* display) {
        auto list = x11::readDisplays(display);
        const auto main = x11::readMainDisplay(display, list);
        if (x11::lost(display)) {
            serverLost = true;
            return;
        }
        std::lock_guard lock(snapshotMutex);
        current = std::move(list);
        mainID = main;
    }

    // Its own connection, on which the changes are selected before the first read.
    void watch(x11::DisplayPtr connection) {
        Display* display = connection.get();
        std::weak_ptr<State> weak = weak_from_this();
        while (!stopping && !x11::lost(display)) {
            pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake, POLLIN, 0}};
            // Blocks until the server says something or the end is asked for (a server that goes
            // away makes the socket readable).
            if (XPending(display) == 0 && ::poll(fds, 2, -1) <= 0) continue;
            bool changed = false;
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                XRRUpdateConfiguration(&event);
                if (event.type == eventBase + RRScreenChangeNotify || event.type == eventBase + RRNotify)
                    changed = true;
            }
            if (changed) {
                read(display);
                loop.post([weak] {
                    if (auto self = weak.lock()) self->notify();
                });
            }
        }
        if (x11::lost(display)) serverLost = true;
    }
};

X11DesktopDisplays::X11DesktopDisplays(MainLoop& loop, std::string displayName)
    : state_(std::make_shared<State>(loop, std::move(displayName))) {
    auto watching = x11::openDisplay(state_->name);
    Display* display = watching.get();
    int errorBase = 0;
    if (XRRQueryExtension(display, &state_->eventBase, &errorBase)) {
        XRRSelectInput(display, DefaultRootWindow(display),
                       RRScreenChangeNotifyMask | RROutputChangeNotifyMask | RRCrtcChangeNotifyMask);
    }
    // Selected first, so that a change after this read still reaches the watcher.
    state_->read(display);
    state_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Shared only to pass through the job, which is copied; the watcher is its one user.
    auto connection = std::make_shared<x11::DisplayPtr>(std::move(watching));
    state_->watcher.start("tovrelin-randr", [state = state_.get(), connection](std::stop_token) {
        state->watch(std::move(*connection));
    });
}

X11DesktopDisplays::~X11DesktopDisplays() {
    state_->stopping = true;
    if (state_->wake >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(state_->wake, &one, sizeof one);
    }
    state_->watcher.end();
    if (state_->wake >= 0) ::close(state_->wake);
}

std::vector<DesktopDisplay> X11DesktopDisplays::displays() const {
    if (state_->serverLost) return {};
    std::lock_guard lock(state_->snapshotMutex);
    return state_->current;
}

std::uint32_t X11DesktopDisplays::mainDisplayID() const {
    if (state_->serverLost) return 0;
    std::lock_guard lock(state_->snapshotMutex);
    return state_->mainID;
}

Subscription X11DesktopDisplays::onChange(std::function<void()> observer) {
    auto id = ++state_->nextObserver;
    state_->observers.emplace(id, std::move(observer));
    std::weak_ptr<State> weak = state_;
    return Subscription([weak, id] {
        if (auto state = weak.lock()) state->observers.erase(id);
    });
}

}  // namespace tovrelin::desktop
