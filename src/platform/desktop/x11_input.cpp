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
#include <thread>
#include <vector>

#include "base/main_loop.h"  // setCurrentThreadName
#include "platform/desktop/desktop_error.h"
#include "platform/desktop/x11_session_connection.h"

namespace tovrelin::desktop {

namespace {

// Virtual key codes of the viewer (a US layout) to key symbols; 0 where the key has no meaning here.
constexpr std::array<KeySym, 128> kKeyTable = [] {
    std::array<KeySym, 128> table{};
    const std::pair<int, KeySym> entries[] = {
        {0, XK_a}, {1, XK_s}, {2, XK_d}, {3, XK_f}, {4, XK_h}, {5, XK_g}, {6, XK_z}, {7, XK_x}, {8, XK_c},
        {9, XK_v}, {11, XK_b}, {12, XK_q}, {13, XK_w}, {14, XK_e}, {15, XK_r}, {16, XK_y}, {17, XK_t},
        {18, XK_1}, {19, XK_2}, {20, XK_3}, {21, XK_4}, {22, XK_6}, {23, XK_5}, {24, XK_equal}, {25, XK_9},
        {26, XK_7}, {27, XK_minus}, {28, XK_8}, {29, XK_0}, {30, XK_bracketright}, {31, XK_o}, {32, XK_u},
        {33, XK_bracketleft}, {34, XK_i}, {35, XK_p}, {36, XK_Return}, {37, XK_l}, {38, XK_j},
        {39, XK_apostrophe}, {40, XK_k}, {41, XK_semicolon}, {42, XK_backslash}, {43, XK_comma},
        {44, XK_slash}, {45, XK_n}, {46, XK_m}, {47, XK_period}, {48, XK_Tab}, {49, XK_space}, {50, XK_grave},
        {51, XK_BackSpace}, {53, XK_Escape}, {54, XK_Control_L}, {55, XK_Control_L}, {56, XK_Shift_L},
        {57, XK_Caps_Lock}, {58, XK_Alt_L}, {59, XK_Control_R}, {60, XK_Shift_R}, {61, XK_Alt_R},
        {62, XK_Control_R}, {64, XK_F17}, {65, XK_KP_Decimal}, {67, XK_KP_Multiply}, {69, XK_KP_Add},
        {71, XK_Num_Lock}, {72, XF86XK_AudioRaiseVolume}, {73, XF86XK_AudioLowerVolume},
        {74, XF86XK_AudioMute}, {75, XK_KP_Divide}, {76, XK_KP_Enter}, {78, XK_KP_Subtract}, {79, XK_F18},
        {80, XK_F19}, {81, XK_KP_Equal}, {82, XK_KP_0}, {83, XK_KP_1}, {84, XK_KP_2}, {85, XK_KP_3},
        {86, XK_KP_4}, {87, XK_KP_5}, {88, XK_KP_6}, {89, XK_KP_7}, {90, XK_F20}, {91, XK_KP_8},
        {92, XK_KP_9}, {96, XK_F5}, {97, XK_F6}, {98, XK_F7}, {99, XK_F3}, {100, XK_F8}, {101, XK_F9},
        {103, XK_F11}, {105, XK_F13}, {106, XK_F16}, {107, XK_F14}, {109, XK_F10}, {111, XK_F12},
        {113, XK_F15}, {114, XK_Insert}, {115, XK_Home}, {116, XK_Prior}, {117, XK_Delete}, {118, XK_F4},
        {119, XK_End}, {120, XK_F2}, {121, XK_Next}, {122, XK_F1}, {123, XK_Left}, {124, XK_Right},
        {125, XK_Down}, {126, XK_Up},
    };
    for (auto [code, sym] : entries) table[static_cast<std::size_t>(code)] = sym;
    return table;
}();

// The modifier keys of the viewer and the flag each one stands for.
std::optional<std::uint32_t> modifierFlag(std::uint16_t keyCode) {
    switch (keyCode) {
        case 54:
        case 55: return keyFlagCommand;
        case 56:
        case 60: return keyFlagShift;
        case 58:
        case 61: return keyFlagOption;
        case 59:
        case 62: return keyFlagControl;
        default: return std::nullopt;
    }
}

// The keys pressed for flags, in the order a chord presses them.
constexpr std::array<std::pair<std::uint32_t, KeySym>, 4> kFlagKeys{{
    {keyFlagCommand, XK_Control_L},
    {keyFlagOption, XK_Alt_L},
    {keyFlagControl, XK_Control_R},
    {keyFlagShift, XK_Shift_L},
}};

// Code points of UTF-8 text; malformed bytes are dropped.
std::vector<char32_t> codePoints(const std::string& text) {
    std::vector<char32_t> result;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || at + length > text.size()) {
            ++at;
            continue;
        }
        char32_t value = length == 1 ? lead : lead & (0x7F >> length);
        bool good = true;
        for (std::size_t i = 1; i < length; ++i) {
            const auto byte = static_cast<unsigned char>(text[at + i]);
            if ((byte & 0xC0) != 0x80) good = false;
            value = (value << 6) | (byte & 0x3F);
        }
        at += good ? length : 1;
        if (good) result.push_back(value);
    }
    return result;
}

KeySym keySymForCharacter(char32_t c) {
    if (c == '\n' || c == '\r') return XK_Return;
    if (c == '\t') return XK_Tab;
    if (c == '\b') return XK_BackSpace;
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return NoSymbol;
    if (c < 0x100) return static_cast<KeySym>(c);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return NoSymbol;
    return static_cast<KeySym>(0x01000000 | c);
}

}  // namespace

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
    std::array<bool, 2> droppedPress{};  // per button (left, right): its release goes too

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
    std::thread restorer;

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

    std::uint32_t heldFlags = 0;                                 // modifier keys pressed by the viewer
    std::map<std::uint16_t, std::vector<KeyCode>> temporary;     // pressed for one key's flags
    std::int64_t wheelCarryX = 0;  // pixels
    std::int64_t wheelCarryY = 0;
    int batches = 0;            // batches open
    int unsent = 0;             // events of the open batch not flushed yet
    bool noticesRead = false;   // in the open batch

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
        const int y = static_cast<int>(std::clamp(std::lround(point.y), 0L, static_cast<long>(std::max(height - 1, 0))));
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
            if (!XTranslateCoordinates(display(), root, current, x, y, &localX, &localY, &child) || child == None) break;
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

    bool typeText(const std::string& text) {
        bool all = true;
        for (char32_t c : codePoints(text)) {
            const KeySym sym = keySymForCharacter(c);
            auto found = sym == NoSymbol ? std::nullopt : keyFor(sym);
            if (!found) {
                all = false;
                continue;
            }
            const KeyCode shift = found->second ? modifierCode(XK_Shift_L) : 0;
            if (shift) key(shift, true);
            key(found->first, true);
            key(found->first, false);
            if (shift) key(shift, false);
        }
        return all;
    }

    bool keyEvent(const InputEvent& event, bool down) {
        if (event.text) {
            // The whole text goes with the key-down; its key-up has nothing left to do.
            return down ? typeText(*event.text) : true;
        }
        if (event.keyCode >= kKeyTable.size() || kKeyTable[event.keyCode] == NoSymbol) return false;
        const KeySym sym = kKeyTable[event.keyCode];
        if (auto flag = modifierFlag(event.keyCode)) {
            const KeyCode code = modifierCode(sym);
            if (code == 0) return false;
            key(code, down);
            heldFlags = down ? (heldFlags | *flag) : (heldFlags & ~*flag);
            return true;
        }
        if (down) {
            auto found = keyFor(sym);
            if (!found) return false;
            std::vector<KeyCode> pressed;
            for (auto [flag, flagSym] : kFlagKeys) {
                if ((event.flags & flag) && !(heldFlags & flag)) {
                    if (KeyCode code = modifierCode(flagSym)) {
                        key(code, true);
                        pressed.push_back(code);
                    }
                }
            }
            temporary[event.keyCode] = std::move(pressed);
            key(found->first, true);
            if (isLent(found->first)) held.insert(found->first);
            return true;
        }
        auto found = keyFor(sym);
        if (!found) return false;
        key(found->first, false);
        held.erase(found->first);
        if (auto held = temporary.find(event.keyCode); held != temporary.end()) {
            for (auto it = held->second.rbegin(); it != held->second.rend(); ++it) key(*it, false);
            temporary.erase(held);
        }
        return true;
    }

    // Whole clicks toward zero; what is left over (same sign as the sum) waits for the next event.
    static int wholeClicks(std::int64_t& carry, std::int32_t pixels) {
        carry += pixels;
        const std::int64_t whole = carry / kPixelsPerWheelClick;
        carry -= whole * kPixelsPerWheelClick;
        return static_cast<int>(whole);
    }

    void scroll(const InputEvent& event) {
        if (event.continuous && (event.scrollPhase == 1 || event.momentumPhase == 1)) {
            wheelCarryX = 0;
            wheelCarryY = 0;
        }
        const int vertical = wholeClicks(wheelCarryY, event.wheelVertical);
        const int horizontal = wholeClicks(wheelCarryX, event.wheelHorizontal);
        // Positive amounts scroll up and left, as the viewer's wheel does.
        const unsigned verticalButton = vertical > 0 ? 4 : 5;
        const unsigned horizontalButton = horizontal > 0 ? 6 : 7;
        for (int i = 0; i < std::abs(vertical); ++i) {
            XTestFakeButtonEvent(display(), verticalButton, True, CurrentTime);
            XTestFakeButtonEvent(display(), verticalButton, False, CurrentTime);
        }
        for (int i = 0; i < std::abs(horizontal); ++i) {
            XTestFakeButtonEvent(display(), horizontalButton, True, CurrentTime);
            XTestFakeButtonEvent(display(), horizontalButton, False, CurrentTime);
        }
    }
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
    state_->restorer = std::thread([state = state_.get()] {
        setCurrentThreadName("tovrelin-input");
        state->runRestorer();
    });
}

X11InputInjector::~X11InputInjector() {
    {
        std::lock_guard lock(state_->connection.mutex());
        state_->stopping = true;
        state_->restoreWanted.notify_all();
    }
    state_->restorer.join();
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
    using Type = InputEvent::Type;
    const unsigned button = event.button == MouseButton::right ? 3 : 1;
    bool posted = true;
    switch (event.type) {
        case Type::mouseMoved:
        case Type::mouseDragged:
            state.moveTo(event.location);
            break;
        case Type::mouseDown:
        case Type::mouseUp: {
            state.moveTo(event.location);
            bool& dropped = state.droppedPress[button == 1 ? 0 : 1];
            if (event.type == Type::mouseDown) {
                dropped = state.shieldedAt(event.location);
            } else if (dropped) {
                dropped = false;
                posted = false;
                break;
            }
            if (dropped) {
                posted = false;
                break;
            }
            XTestFakeButtonEvent(state.display(), button, event.type == Type::mouseDown ? True : False, CurrentTime);
            break;
        }
        case Type::scrollWheel:
            state.scroll(event);
            break;
        case Type::keyDown:
        case Type::keyUp:
            posted = state.keyEvent(event, event.type == Type::keyDown);
            break;
    }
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
