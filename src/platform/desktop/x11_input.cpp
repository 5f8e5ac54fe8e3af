#include "platform/desktop/x11_input.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/Xrender.h>
#include <X11/keysym.h>
#include <X11/XF86keysym.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <list>
#include <map>
#include <set>
#include <vector>

#include "base/worker_threads.h"
#include "platform/desktop/desktop_error.h"
#include "platform/desktop/viewer_input.h"
#include "platform/desktop/x11_session_connection.h"
#include "platform/desktop/remote_input_shield.h"

namespace tovrelin::desktop {

// A long batch leaves in shares of this many events, so the server works on the first while
// the rest are still being made.
constexpr int kBatchShare = 16;

struct X11InputInjector::State {
    explicit State(const std::string& displayName) : connection(displayName), pointer(displayName) {}

    X11SessionConnection connection;
    // The pointer's position is asked for from a worker, a round trip each time: on a connection
    // of its own, so that the main loop's injection never waits behind one.
    X11SessionConnection pointer;
    Display* display() const { return connection.display(); }
    bool randr = false;
    Atom shieldAtom = None;

    // Key codes without symbols, lent to characters the keymap lacks; most recently used last.
    std::list<KeyCode> spare;
    std::map<KeySym, KeyCode> lent;
    std::vector<KeyCode> touched;
    std::set<KeyCode> held;  // lent codes pressed and not yet released

    // A lent code goes back to no symbol shortly after its key was released, so the keymap that
    // every client can read does not keep what was typed. Not at once: a client that reads the
    // keymap only when it handles the key (Xkb refreshes it lazily) must still find the symbol.
    std::condition_variable restoreWanted;
    std::optional<std::chrono::steady_clock::time_point> restoreAt;
    bool stopping = false;
    WorkerThreads restorer;

    void scheduleRestore() {
        if (lent.empty()) return;
        restoreAt = std::chrono::steady_clock::now() + kRestoreGrace;
        restoreWanted.notify_all();
    }

    // Restorer thread.
    void runRestorer() {
        std::unique_lock lock(connection.mutex());
        while (!stopping) {
            if (!restoreAt) {
                restoreWanted.wait(lock);
            } else if (std::chrono::steady_clock::now() < *restoreAt) {
                restoreWanted.wait_until(lock, *restoreAt);
            } else {
                restoreAt.reset();
                restoreLent();
            }
        }
    }

    void restoreLent() {
        if (connection.lost()) return;
        for (auto it = lent.begin(); it != lent.end();) {
            if (held.count(it->second)) {
                ++it;
                continue;
            }
            KeySym none[2] = {NoSymbol, NoSymbol};
            XChangeKeyboardMapping(display(), it->second, 2, none, 1);
            it = lent.erase(it);
        }
        // The server's mapping notices are then queued here, so the next post sees the keymap
        // without the lent symbols before it looks a key up.
        XSync(display(), False);
    }

    ViewerInputTranslator translator;
    int batches = 0;           // batches open
    int unsent = 0;            // events of the open batch not flushed yet
    bool noticesRead = false;  // in the open batch

    void findSpareKeyCodes() {
        int minimum = 0;
        int maximum = 0;
        XDisplayKeycodes(display(), &minimum, &maximum);
        int perCode = 0;
        KeySym* map = XGetKeyboardMapping(display(), static_cast<KeyCode>(minimum), maximum - minimum + 1, &perCode);
        if (!map) return;
        for (int code = minimum; code <= maximum; ++code) {
            bool empty = true;
            for (int level = 0; level < perCode; ++level) {
                if (map[(code - minimum) * perCode + level] != NoSymbol) empty = false;
            }
            if (empty) spare.push_back(static_cast<KeyCode>(code));
        }
        XFree(map);
    }

    void releaseSpareKeyCodes() {
        if (connection.lost()) return;
        for (KeyCode code : touched) {
            KeySym none[2] = {NoSymbol, NoSymbol};
            XChangeKeyboardMapping(display(), code, 2, none, 1);
        }
        XSync(display(), False);
    }

    // The key code that types `sym` and whether Shift is needed; a spare code is remapped when the
    // keymap has no plain or shifted key for it.
    std::optional<std::pair<KeyCode, bool>> keyFor(KeySym sym) {
        if (auto found = lent.find(sym); found != lent.end()) {
            spare.remove(found->second);
            spare.push_back(found->second);
            return std::pair{found->second, false};
        }
        const KeyCode code = XKeysymToKeycode(display(), sym);
        if (code != 0) {
            if (XkbKeycodeToKeysym(display(), code, 0, 0) == sym) return std::pair{code, false};
            if (XkbKeycodeToKeysym(display(), code, 0, 1) == sym) return std::pair{code, true};
        }
        if (spare.empty()) return std::nullopt;
        const KeyCode borrowed = spare.front();
        spare.pop_front();
        for (auto it = lent.begin(); it != lent.end(); ++it) {
            if (it->second == borrowed) {
                lent.erase(it);
                // A code is reused only after every other spare one: let the server catch up with
                // the clients that may still be reading its previous meaning.
                XSync(display(), False);
                break;
            }
        }
        KeySym both[2] = {sym, sym};
        XChangeKeyboardMapping(display(), borrowed, 2, both, 1);
        lent[sym] = borrowed;
        spare.push_back(borrowed);
        if (std::find(touched.begin(), touched.end(), borrowed) == touched.end()) touched.push_back(borrowed);
        return std::pair{borrowed, false};
    }

    bool isLent(KeyCode code) const {
        return std::any_of(lent.begin(), lent.end(), [code](auto& entry) { return entry.second == code; });
    }

    KeyCode modifierCode(KeySym sym) {
        KeyCode code = XKeysymToKeycode(display(), sym);
        if (code == 0 && sym == XK_Control_R) code = XKeysymToKeycode(display(), XK_Control_L);
        if (code == 0 && sym == XK_Shift_R) code = XKeysymToKeycode(display(), XK_Shift_L);
        if (code == 0 && sym == XK_Alt_R) code = XKeysymToKeycode(display(), XK_Alt_L);
        return code;
    }

    void key(KeyCode code, bool down) { XTestFakeKeyEvent(display(), code, down ? True : False, CurrentTime); }

    // Takes in what the server announced without asking it anything: a new screen size (Xlib
    // keeps the root's size from the RandR notices) and a changed keymap. Reading does not send
    // what waits in the output buffer, so an open batch stays together.
    void readNotices() {
        while (XEventsQueued(display(), QueuedAfterReading) > 0) {
            XEvent event;
            XNextEvent(display(), &event);
            if (randr) XRRUpdateConfiguration(&event);
            if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
        }
    }

    void moveTo(DesktopPoint point) {
        // The nearest pixel: a mapped position is often a hair below a whole column.
        const int width = DisplayWidth(display(), DefaultScreen(display()));
        const int height = DisplayHeight(display(), DefaultScreen(display()));
        const int x = static_cast<int>(std::clamp(std::lround(point.x), 0L, static_cast<long>(std::max(width - 1, 0))));
        const int y =
            static_cast<int>(std::clamp(std::lround(point.y), 0L, static_cast<long>(std::max(height - 1, 0))));
        XTestFakeMotionEvent(display(), DefaultScreen(display()), x, y, CurrentTime);
    }

    // Whether the window under (x, y), or one of its ancestors up to the root, is shielded.
    bool shieldedAt(DesktopPoint point) {
        const Window root = DefaultRootWindow(display());
        const int x = static_cast<int>(std::lround(point.x)), y = static_cast<int>(std::lround(point.y));
        Window current = root;
        for (int depth = 0; depth < 32; ++depth) {
            Window child = None;
            int localX = 0, localY = 0;
            if (!XTranslateCoordinates(display(), root, current, x, y, &localX, &localY, &child) || child == None)
                break;
            Atom type = None;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display(), child, shieldAtom, 0, 0, False, AnyPropertyType, &type, &format, &items,
                                   &after, &data) == Success) {
                if (data) XFree(data);
                if (type != None) return true;
            }
            current = child;
        }
        return false;
    }

    // The translator's calls made on the X server, under the connection's lock.
    class Target;
};

class X11InputInjector::State::Target final : public ViewerInputTarget {
public:
    explicit Target(State& state) : state_(state) {}

    bool shielded(DesktopPoint point) override { return state_.shieldedAt(point); }
    bool movePointer(DesktopPoint point) override {
        state_.moveTo(point);
        return true;
    }
    bool pressButton(MouseButton button, bool pressed) override {
        XTestFakeButtonEvent(state_.display(), button == MouseButton::right ? 3 : 1, pressed ? True : False,
                             CurrentTime);
        return true;
    }
    // The wheel goes to the window under the pointer, wherever the viewer's was.
    bool scroll(DesktopPoint, const ViewerScroll& scroll) override {
        clicks(scroll.clicksY, 5, 4);
        clicks(scroll.clicksX, 7, 6);
        return true;
    }
    bool modifier(std::uint32_t keysym, bool pressed) override {
        const KeyCode code = state_.modifierCode(keysym);
        if (code == 0) return false;
        state_.key(code, pressed);
        return true;
    }
    bool key(std::uint32_t keysym, bool pressed) override {
        auto found = state_.keyFor(keysym);
        if (!found) return false;
        state_.key(found->first, pressed);
        if (!pressed) {
            state_.held.erase(found->first);
        } else if (state_.isLent(found->first)) {
            state_.held.insert(found->first);
        }
        return true;
    }
    bool typeCharacter(std::uint32_t keysym) override {
        auto found = state_.keyFor(keysym);
        if (!found) return false;
        const KeyCode shift = found->second ? state_.modifierCode(XK_Shift_L) : 0;
        if (shift) state_.key(shift, true);
        state_.key(found->first, true);
        state_.key(found->first, false);
        if (shift) state_.key(shift, false);
        return true;
    }

private:
    // `count` clicks of the button for its sign (positive: down or right).
    void clicks(int count, unsigned positive, unsigned negative) {
        const unsigned button = count > 0 ? positive : negative;
        for (int i = 0; i < std::abs(count); ++i) {
            XTestFakeButtonEvent(state_.display(), button, True, CurrentTime);
            XTestFakeButtonEvent(state_.display(), button, False, CurrentTime);
        }
    }

    State& state_;
};

X11InputInjector::X11InputInjector(const std::string& displayName) : state_(std::make_unique<State>(displayName)) {
    auto* display = state_->display();
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event, &error, &major, &minor)) throw DesktopError::unavailable();
    int randrEvent = 0, randrError = 0;
    state_->randr = XRRQueryExtension(display, &randrEvent, &randrError);
    // The screen grows and shrinks under us (a monitor docked, a RandR change): follow its size.
    if (state_->randr) XRRSelectInput(display, DefaultRootWindow(display), RRScreenChangeNotifyMask);
    // Taking in a screen-change notice makes Xrandr look the Render extension up on the connection,
    // two round trips the first time. Done here, so that a notice read while injecting costs none.
    if (state_->randr) XRenderQueryFormats(display);
    state_->shieldAtom = XInternAtom(display, kRemoteInputShield, False);
    XSync(display, False);
    state_->findSpareKeyCodes();
    state_->restorer.start("tovrelin-input", [state = state_.get()](std::stop_token) { state->runRestorer(); });
}

X11InputInjector::~X11InputInjector() {
    {
        std::lock_guard lock(state_->connection.mutex());
        state_->stopping = true;
        state_->restoreWanted.notify_all();
    }
    state_->restorer.end();
    std::lock_guard lock(state_->connection.mutex());
    state_->releaseSpareKeyCodes();
}

bool X11InputInjector::post(const InputEvent& event) {
    std::lock_guard lock(state_->connection.mutex());
    auto& state = *state_;
    // Once a batch: the events of one batch arrived together, and a notice that comes in between
    // them is taken in by the next batch.
    if (state.batches == 0 || !state.noticesRead) {
        state.readNotices();
        state.noticesRead = state.batches > 0;
    }
    State::Target target(state);
    const bool posted = state.translator.translate(event, target);
    if (state.batches == 0 || ++state.unsent >= kBatchShare) {
        XFlush(state.display());
        state.unsent = 0;
    }
    state.scheduleRestore();
    return posted;
}

void X11InputInjector::beginBatch() {
    std::lock_guard lock(state_->connection.mutex());
    ++state_->batches;
}

void X11InputInjector::endBatch() {
    std::lock_guard lock(state_->connection.mutex());
    if (state_->batches == 0 || --state_->batches > 0) return;
    state_->noticesRead = false;
    state_->unsent = 0;
    XFlush(state_->display());
}

void X11InputInjector::flush() {
    std::lock_guard lock(state_->connection.mutex());
    XFlush(state_->display());
}

void X11InputInjector::sync() {
    std::lock_guard lock(state_->connection.mutex());
    if (!state_->connection.lost()) XSync(state_->display(), False);
}

std::optional<DesktopPoint> X11InputInjector::pointerLocation() const {
    std::lock_guard lock(state_->pointer.mutex());
    if (state_->pointer.lost()) return std::nullopt;
    auto* display = state_->pointer.display();
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned mask = 0;
    if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &x, &y, &mask)) {
        return std::nullopt;
    }
    return DesktopPoint{static_cast<double>(rootX), static_cast<double>(rootY)};
}

}  // namespace tovrelin::desktop
