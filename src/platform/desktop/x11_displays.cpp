#include "platform/desktop/x11_displays.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/main_loop.h"
#include "platform/desktop/x11_connection.h"

namespace tovrelin::desktop {

struct X11DesktopDisplays::State : std::enable_shared_from_this<State> {
    MainLoop& loop;
    std::string name;
    mutable std::mutex queryMutex;  // the query connection is used by whichever thread asks
    x11::DisplayPtr query;
    std::map<std::uint64_t, std::function<void()>> observers;  // main loop only
    std::uint64_t nextObserver = 0;
    std::thread watcher;
    int wake = -1;
    std::atomic<bool> stopping{false};

    State(MainLoop& loop, std::string name) : loop(loop), name(std::move(name)) {}

    void notify() {
        auto copy = observers;
        for (auto& [id, observer] : copy) {
            if (observers.count(id)) observer();
        }
    }

    // Its own connection, so that waiting for events never holds up a query.
    void watch(x11::DisplayPtr connection) {
        setCurrentThreadName("tovrelin-randr");
        Display* display = connection.get();
        int eventBase = 0, errorBase = 0;
        if (!XRRQueryExtension(display, &eventBase, &errorBase)) return;
        XRRSelectInput(display, DefaultRootWindow(display),
                       RRScreenChangeNotifyMask | RROutputChangeNotifyMask | RRCrtcChangeNotifyMask);
        XFlush(display);
        std::weak_ptr<State> weak = weak_from_this();
        while (!stopping && !x11::lost(display)) {
            pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake, POLLIN, 0}};
            if (XPending(display) == 0 && ::poll(fds, 2, 1000) <= 0) continue;
            bool changed = false;
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                XRRUpdateConfiguration(&event);
                if (event.type == eventBase + RRScreenChangeNotify || event.type == eventBase + RRNotify) changed = true;
            }
            if (changed) {
                loop.post([weak] {
                    if (auto self = weak.lock()) self->notify();
                });
            }
        }
    }
};

X11DesktopDisplays::X11DesktopDisplays(MainLoop& loop, std::string displayName)
    : state_(std::make_shared<State>(loop, std::move(displayName))) {
    state_->query = x11::openDisplay(state_->name);
    auto watching = x11::openDisplay(state_->name);
    state_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    state_->watcher = std::thread([state = state_.get(), connection = std::move(watching)]() mutable {
        state->watch(std::move(connection));
    });
}

X11DesktopDisplays::~X11DesktopDisplays() {
    state_->stopping = true;
    if (state_->wake >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(state_->wake, &one, sizeof one);
    }
    if (state_->watcher.joinable()) state_->watcher.join();
    if (state_->wake >= 0) ::close(state_->wake);
}

std::vector<DesktopDisplay> X11DesktopDisplays::displays() const {
    std::lock_guard lock(state_->queryMutex);
    if (x11::lost(state_->query.get())) return {};
    return x11::readDisplays(state_->query.get());
}

std::uint32_t X11DesktopDisplays::mainDisplayID() const {
    std::lock_guard lock(state_->queryMutex);
    if (x11::lost(state_->query.get())) return 0;
    return x11::readMainDisplay(state_->query.get(), x11::readDisplays(state_->query.get()));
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
