/*
 * Hands display changes, a stop at the computer and session ends from the threads they happen on
 * to the thread that acts on them. A thread that reads the compositor puts the displays in the
 * cache and posts a notice; the main loop then calls the observers, through the same kind of
 * listener list that ComputerStop uses. The lease and the timer work as a pair: a use moves the
 * lease's end forward and asks for a check at that time, and when it comes endsAt() decides.
 * makeCompositorControl joins the cache to input, which looks up displays and the pointer there
 * and writes the pointer back.
 */
#include "platform/desktop/compositor_desktop.h"

#include <algorithm>
#include <atomic>

#include "base/loop_check.h"
#include "platform/desktop/wayland_keymap.h"
#include "platform/desktop/x11_screen_cover.h"

namespace tovrelin::desktop {

// Entries are never taken out, so a connector that returns finds its old id. Unnamed outputs use
// up an id without being recorded: "DP-1", "", "", "DP-1" give 1, 2, 3, 1, and connectorOf(2) is
// "".
std::uint32_t ConnectorIds::idOf(const std::string& connector) {
    if (connector.empty()) return nextID_++;
    auto known = ids_.find(connector);
    if (known == ids_.end()) {
        known = ids_.emplace(connector, nextID_++).first;
        connectors_[known->second] = connector;
    }
    return known->second;
}

std::string ConnectorIds::connectorOf(std::uint32_t id) const {
    auto known = connectors_.find(id);
    return known == connectors_.end() ? std::string() : known->second;
}

// Kept, called and dropped on the main loop's thread only. A subscriber on another thread (the
// application builds its services on its GUI thread while the loop runs on its own) has its entry
// put in on the loop; a cancel stops the calls at once, from any thread, and takes the entry out on
// the loop.
struct CompositorDisplayCache::Listeners {
    struct Entry {
        explicit Entry(std::function<void()> call) : call(std::move(call)) {}
        std::function<void()> call;
        std::atomic<bool> live{true};
    };

    Listeners(MainLoop& loop, const char* what) : loop(loop), what(what) {}

    MainLoop& loop;
    const char* what;
    std::map<std::uint64_t, std::shared_ptr<Entry>> observers;  // the loop's
    std::atomic<std::uint64_t> next{0};
    OneThread loopOnly;

    void notify() {
        loopOnly.check(what);
        // Iterates over a copy because an observer may subscribe or cancel from inside its call,
        // which on this thread changes `observers` at once. One cancelled earlier in the round is
        // skipped by its `live` flag; one added is first called in the next round.
        auto copy = observers;
        for (auto& [id, entry] : copy) {
            if (entry->live) entry->call();
        }
    }

    // On the loop's thread now, or posted there.
    static void onLoop(const std::shared_ptr<Listeners>& self, std::function<void(Listeners&)> work) {
        if (self->loop.isCurrent()) {
            work(*self);
            return;
        }
        // The weak pointer lets the owner go while work is still queued; the work then does
        // nothing.
        self->loop.post([weak = std::weak_ptr<Listeners>(self), work = std::move(work)] {
            if (auto listeners = weak.lock()) work(*listeners);
        });
    }

    static Subscription observe(const std::shared_ptr<Listeners>& self, std::function<void()> observer) {
        const std::uint64_t id = self->next++;
        auto entry = std::make_shared<Entry>(std::move(observer));
        onLoop(self, [id, entry](Listeners& listeners) {
            listeners.loopOnly.check(listeners.what);
            // A cancel from another thread can come before this insertion has run; the entry is
            // then left out, and the later erase finds nothing.
            if (entry->live) listeners.observers.emplace(id, entry);
        });
        return Subscription([weak = std::weak_ptr<Listeners>(self), id, entry] {
            entry->live = false;
            if (auto listeners = weak.lock()) {
                onLoop(listeners, [id](Listeners& listeners) {
                    listeners.loopOnly.check(listeners.what);
                    listeners.observers.erase(id);
                });
            }
        });
    }
};

ComputerStop::ComputerStop(MainLoop& loop)
    : loop_(loop),
      listeners_(std::make_shared<CompositorDisplayCache::Listeners>(loop, "a compositor desktop's stop listeners")) {}

ComputerStop::~ComputerStop() = default;

// The flag is set before the notice is posted, so a listener that asks stopped() sees the stop
// unless allow() came in between. allow() itself tells the listeners nothing.
void ComputerStop::heard() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    loop_.post([weak = std::weak_ptr<CompositorDisplayCache::Listeners>(listeners_)] {
        if (auto listeners = weak.lock()) listeners->notify();
    });
}

bool ComputerStop::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

void ComputerStop::allow() {
    std::lock_guard lock(mutex_);
    stopped_ = false;
}

Subscription ComputerStop::observe(std::function<void()> observer) {
    return CompositorDisplayCache::Listeners::observe(listeners_, std::move(observer));
}

SessionEndTimer::SessionEndTimer(const std::string& name, std::function<void()> due)
    : due_(std::move(due)), queue_(name) {}

SessionEndTimer::~SessionEndTimer() {
    // The timer is the queue's; once cancelled there, nothing of ours runs on it again.
    queue_.sync([this] { call_.cancel(); });
}

void SessionEndTimer::at(std::chrono::steady_clock::time_point when) {
    {
        std::lock_guard lock(mutex_);
        // Given +200, +400 and +100 ms, the last is dropped here, and the arming for +200 either
        // returns early or has its timer replaced by the one for +400.
        if (latest_ && *latest_ >= when) return;
        latest_ = when;
    }
    queue_.async([this, when] { arm(when); });
}

void SessionEndTimer::arm(std::chrono::steady_clock::time_point when) {
    {
        // A later time given meanwhile has its own arming behind this one.
        std::lock_guard lock(mutex_);
        if (latest_ != when) return;
    }
    // Rounded up so that the timer does not run before `when`: 1.2 ms left becomes 2 ms. A time
    // already past gives 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - std::chrono::steady_clock::now());
    call_ = DelayedCall(queue_.context(), std::max(left, std::chrono::milliseconds(0)), [this, when] {
        {
            std::lock_guard lock(mutex_);
            if (latest_ != when) return;
            // Cleared before due_() and under the lock, which is released for the call, so due_()
            // may itself call at() and have its time accepted.
            latest_.reset();
        }
        due_();
    });
}

// pressedIn_ is left as it is: a press held through the session before does not match the new
// address, so it does not hold the new session.
void CompositorSessionLease::lease(const void* session, TimePoint now) {
    session_ = session;
    readers_ = 0;
    used(now);
}

// The end only moves forward, and a check is asked for only when it moves: uses at 0 and 300 ms
// ask for 500 and 800. The check is asked for even while a capture or press holds the session;
// endsAt() then refuses, and the release asks again by coming through here.
void CompositorSessionLease::used(TimePoint now) {
    if (now + kSessionLinger <= until_) return;
    until_ = now + kSessionLinger;
    checkAt_(until_);
}

void CompositorSessionLease::captureStarts(const void* session) {
    if (session && session == session_) ++readers_;
}

void CompositorSessionLease::captureEnds(const void* session, TimePoint now) {
    // A late end from an earlier session leaves the current count alone, though it still counts as
    // a use.
    if (session && session == session_ && readers_ > 0) --readers_;
    used(now);
}

void CompositorSessionLease::inputHolds(const void* session, bool holds, TimePoint now) {
    if (holds) {
        pressedIn_ = session;
        return;
    }
    // There is one slot, for the latest press. If s2 was pressed after s1, a late release of s1
    // must not clear the hold on s2.
    if (pressedIn_ == session) pressedIn_ = nullptr;
    used(now);
}

// True is given once per session, since it also clears it, so the caller has to end the session
// then. With a lease at 0 and a capture until 2000 ms, the check at 500 is refused and the one at
// 2500 succeeds, as `now` equal to until_ is enough.
bool CompositorSessionLease::endsAt(TimePoint now) {
    if (!session_ || readers_ > 0 || pressedIn_ == session_ || now < until_) return false;
    session_ = nullptr;
    readers_ = 0;
    return true;
}

CompositorDisplayCache::CompositorDisplayCache(MainLoop& loop)
    : loop_(loop), listeners_(std::make_shared<Listeners>(loop, "a compositor desktop's display listeners")) {}

CompositorDisplayCache::~CompositorDisplayCache() = default;

// The list and its main id change under one lock, but displays() and mainID() lock separately, so
// a reader calling both may get them from two different replacements.
void CompositorDisplayCache::replace(std::vector<DesktopDisplay> displays, std::uint32_t mainID, bool announce) {
    {
        std::lock_guard lock(mutex_);
        displays_ = std::move(displays);
        mainID_ = mainID;
    }
    if (!announce) return;
    loop_.post([weak = std::weak_ptr<Listeners>(listeners_)] {
        if (auto listeners = weak.lock()) listeners->notify();
    });
}

std::vector<DesktopDisplay> CompositorDisplayCache::displays() const {
    std::lock_guard lock(mutex_);
    return displays_;
}

std::size_t CompositorDisplayCache::count() const {
    std::lock_guard lock(mutex_);
    return displays_.size();
}

std::uint32_t CompositorDisplayCache::mainID() const {
    std::lock_guard lock(mutex_);
    return mainID_;
}

std::optional<DesktopDisplay> CompositorDisplayCache::find(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    for (const auto& display : displays_) {
        if (display.id == id) return display;
    }
    return std::nullopt;
}

// Where bounds overlap, the first display in the list's order is taken.
std::optional<DesktopDisplay> CompositorDisplayCache::at(DesktopPoint point) const {
    std::lock_guard lock(mutex_);
    for (const auto& display : displays_) {
        if (display.bounds.contains(point)) return display;
    }
    return std::nullopt;
}

Subscription CompositorDisplayCache::observe(std::function<void()> observer) {
    return Listeners::observe(listeners_, std::move(observer));
}

std::optional<DesktopPoint> CompositorDisplayCache::pointer() const {
    std::lock_guard lock(pointerMutex_);
    return pointer_;
}

void CompositorDisplayCache::setPointer(DesktopPoint point) {
    std::lock_guard lock(pointerMutex_);
    pointer_ = point;
}

namespace {

class CompositorDisplays final : public DesktopDisplays {
public:
    explicit CompositorDisplays(std::shared_ptr<CompositorDisplayCache> cache) : cache_(std::move(cache)) {}
    std::vector<DesktopDisplay> displays() const override { return cache_->displays(); }
    std::uint32_t mainDisplayID() const override { return cache_->mainID(); }
    Subscription onChange(std::function<void()> observer) override { return cache_->observe(std::move(observer)); }

private:
    std::shared_ptr<CompositorDisplayCache> cache_;
};

}  // namespace

std::shared_ptr<DesktopDisplays> makeCompositorDisplays(std::shared_ptr<CompositorDisplayCache> displays) {
    return std::make_shared<CompositorDisplays>(std::move(displays));
}

CompositorControl makeCompositorControl(std::shared_ptr<CompositorDisplayCache> displays,
                                        std::function<std::shared_ptr<CompositorInputTarget>()> target,
                                        std::function<void(const std::shared_ptr<CompositorInputTarget>&, bool)> holds,
                                        const std::string& name, const DesktopSessionEnvironment& session) {
    CompositorInputOptions input;
    input.queueName = "dev.tovrelin." + name + "-input";
    input.logName = name;
    // The callbacks hold the cache by shared pointer, so it lives as long as the injector keeps
    // them.
    input.displayAt = [displays](DesktopPoint point) { return displays->at(point); };
    input.pointer = [displays] { return displays->pointer(); };
    input.notePointer = [displays](DesktopPoint point) { displays->setPointer(point); };
    // Copied here because the display wake below takes `target` by move; both must reach the same
    // session.
    input.target = target;
    input.holds = std::move(holds);
    // Without an X display there is no indicator window to look for.
    if (session.x11Display && !session.x11Display->empty()) input.shielded = x11::ownWindowsOf(*session.x11Display);
    input.types = keymapOfTheSession(session);
    CompositorControl control;
    control.input = makeCompositorInputInjector(std::move(input));
    control.wake = makeCompositorDisplayWake(std::move(target), name);
    return control;
}

}  // namespace tovrelin::desktop
