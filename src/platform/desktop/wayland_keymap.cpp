/*
 * Follows the keymap a Wayland compositor announces and answers whether given key symbols can be
 * typed in every layout of it. A worker thread dispatches the connection: the registry leads to
 * the first seat, the seat's capabilities to a keyboard, and the keyboard's keymap events to text
 * that xkbcommon parses into a set of symbols. That set is the state shared with callers, who read
 * it under the mutex through types(). Everything the thread uses is set up before it starts, and
 * it must end before any of that is released.
 */
#include "platform/desktop/wayland_keymap.h"

#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>
#include <set>
#include <stop_token>

#include "base/worker_threads.h"
#include "platform/desktop/desktop_error.h"
#include "platform/desktop/wayland_dispatch.h"

namespace tovrelin::desktop {

namespace {

// The levels GNOME's compositor reaches for a key symbol: plain, Shift, and AltGr where the
// layout has an ISO_Level3_Shift key.
constexpr xkb_level_index_t kShiftLevel = 1;
// Levels count from 0, so kAltGrLevel + 1 is both the size of the per-level array and the cap on
// the levels read: of a key with four, the first three count.
constexpr xkb_level_index_t kAltGrLevel = 2;

// The key symbols each layout of the keymap types, kept where all layouts have them.
std::set<std::uint32_t> typedInEveryLayout(xkb_keymap* keymap) {
    // Empty until the first layout is read, which is taken whole. Starting from an empty set
    // instead would leave every later intersection empty.
    std::optional<std::set<std::uint32_t>> common;
    const xkb_layout_index_t layouts = xkb_keymap_num_layouts(keymap);
    for (xkb_layout_index_t layout = 0; layout < layouts; ++layout) {
        // Kept apart by level, because whether the third one counts is known only after all keys
        // have been read.
        std::set<std::uint32_t> symbols[kAltGrLevel + 1];
        for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap); key <= xkb_keymap_max_keycode(keymap); ++key) {
            const xkb_level_index_t levels =
                std::min<xkb_level_index_t>(xkb_keymap_num_levels_for_key(keymap, key, layout), kAltGrLevel + 1);
            for (xkb_level_index_t level = 0; level < levels; ++level) {
                const xkb_keysym_t* syms = nullptr;
                // The symbols belong to the keymap and are not freed here; a level may hold none
                // or several.
                const int count = xkb_keymap_key_get_syms_by_level(keymap, key, layout, level, &syms);
                for (int i = 0; i < count; ++i) symbols[level].insert(syms[i]);
            }
        }
        std::set<std::uint32_t> typed = symbols[0];
        typed.insert(symbols[kShiftLevel].begin(), symbols[kShiftLevel].end());
        // Without a key for AltGr the third level cannot be reached: a euro sign found only there
        // is then left out.
        if (symbols[0].count(XKB_KEY_ISO_Level3_Shift))
            typed.insert(symbols[kAltGrLevel].begin(), symbols[kAltGrLevel].end());
        if (!common) {
            common = std::move(typed);
        } else {
            // Layouts typing {a, b, x} and {a, b, y} leave {a, b}.
            std::erase_if(*common, [&](std::uint32_t sym) { return !typed.count(sym); });
        }
    }
    return common.value_or(std::set<std::uint32_t>{});
}

}  // namespace

// The listeners and the thread hold this object's plain address, so it must not move or go away
// while the thread runs.
struct WaylandKeymapWatch::State {
    wl_display* connection = nullptr;
    wl_registry* globals = nullptr;
    wl_seat* seat = nullptr;
    wl_keyboard* keyboard = nullptr;
    xkb_context* xkb = nullptr;
    int stop = -1;  // eventfd that ends the thread
    mutable std::mutex mutex;
    // Without a value until a first keymap has been parsed; a later one that fails to parse leaves
    // the last set standing.
    std::optional<std::set<std::uint32_t>> typed;  // under the mutex
    WorkerThreads thread;                          // last: ends before the rest

    // The thread goes first because it dispatches on the connection, and the proxies go before the
    // connection they belong to. The checks are for a constructor that threw halfway.
    ~State() {
        thread.end();
        if (keyboard) wl_keyboard_destroy(keyboard);
        if (seat) wl_seat_destroy(seat);
        if (globals) wl_registry_destroy(globals);
        if (connection) wl_display_disconnect(connection);
        if (xkb) xkb_context_unref(xkb);
        if (stop >= 0) ::close(stop);
    }

    // Runs on the dispatching thread. The descriptor is ours to close, also when the format is not
    // one we read.
    void keymap(std::uint32_t format, int fd, std::uint32_t size) {
        if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
            void* text = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (text != MAP_FAILED) {
                // The text usually ends in a null byte within `size`; strnlen leaves that out and
                // never reads past the mapping.
                xkb_keymap* parsed = xkb_keymap_new_from_buffer(xkb, static_cast<const char*>(text),
                                                                strnlen(static_cast<const char*>(text), size),
                                                                XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
                ::munmap(text, size);
                if (parsed) {
                    // Gathered before the lock is taken, so types() waits for no more than a move.
                    auto symbols = typedInEveryLayout(parsed);
                    xkb_keymap_unref(parsed);
                    std::lock_guard lock(mutex);
                    typed = std::move(symbols);
                }
            }
        }
        ::close(fd);
    }

    // May come repeatedly, so it acts only on a change. Losing the keyboard keeps the symbols last
    // learned.
    void capabilities(std::uint32_t capabilities) {
        const bool has = capabilities & WL_SEAT_CAPABILITY_KEYBOARD;
        if (has && !keyboard) {
            keyboard = wl_seat_get_keyboard(seat);
            // In time for the keymap event, which can only be delivered by a later dispatch on
            // this same thread.
            wl_keyboard_add_listener(keyboard, &kKeyboardListener, this);
        } else if (!has && keyboard) {
            wl_keyboard_destroy(keyboard);
            keyboard = nullptr;
        }
    }

    void run(std::stop_token token) {
        // If the stop was already requested, the callback runs right here; the eventfd stays
        // readable, so the poll that follows returns at once.
        std::stop_callback wake(token, [this] {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(stop, &one, sizeof one);
        });
        dispatchWaylandEvents(connection, stop);
    }

    // libwayland keeps a pointer to a listener instead of a copy, so these are static and outlive
    // the proxies.
    static const wl_keyboard_listener kKeyboardListener;
    static const wl_seat_listener kSeatListener;
    static const wl_registry_listener kRegistryListener;
};

// Only the keymap matters, but libwayland calls the entry of whichever event arrives, so the
// others need empty functions.
const wl_keyboard_listener WaylandKeymapWatch::State::kKeyboardListener = {
    [](void* data, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size) {
        static_cast<State*>(data)->keymap(format, fd, size);
    },
    [](void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {},
    [](void*, wl_keyboard*, std::uint32_t, wl_surface*) {},
    [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
    [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
    [](void*, wl_keyboard*, std::int32_t, std::int32_t) {},
};

const wl_seat_listener WaylandKeymapWatch::State::kSeatListener = {
    [](void* data, wl_seat*, std::uint32_t capabilities) { static_cast<State*>(data)->capabilities(capabilities); },
    [](void*, wl_seat*, const char*) {},
};

const wl_registry_listener WaylandKeymapWatch::State::kRegistryListener = {
    [](void* data, wl_registry* registry, std::uint32_t id, const char* interface, std::uint32_t version) {
        auto* state = static_cast<State*>(data);
        // The first seat: a desktop shared from here has one.
        if (state->seat || std::string_view(interface) != wl_seat_interface.name) return;
        // Binding above the announced version is a protocol error: 1 stays 1, while 9 becomes 2,
        // enough for the two events the seat listener handles.
        state->seat = static_cast<wl_seat*>(wl_registry_bind(registry, id, &wl_seat_interface, std::min(version, 2u)));
        wl_seat_add_listener(state->seat, &kSeatListener, state);
    },
    [](void*, wl_registry*, std::uint32_t) {},
};

// Does not wait for a keymap, so types() may have no answer just after construction.
WaylandKeymapWatch::WaylandKeymapWatch(const std::string& display) : state_(std::make_shared<State>()) {
    // The compositor sends a complete keymap, so neither include paths nor environment settings
    // are needed.
    state_->xkb = xkb_context_new(
        static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
    state_->connection = wl_display_connect(display.empty() ? nullptr : display.c_str());
    state_->stop = ::eventfd(0, EFD_CLOEXEC);
    // Throwing drops state_, whose destructor releases whatever was obtained.
    if (!state_->xkb || !state_->connection || state_->stop < 0) throw DesktopError::unavailable();
    state_->globals = wl_display_get_registry(state_->connection);
    wl_registry_add_listener(state_->globals, &State::kRegistryListener, state_.get());
    // A plain pointer: a shared one would let the thread keep alive the very State whose
    // destructor ends it.
    state_->thread.start("wayland-keymap", [state = state_.get()](std::stop_token token) { state->run(token); });
}

WaylandKeymapWatch::~WaylandKeymapWatch() = default;

// No value means that no keymap is known yet, which differs from false. Once one is known, an
// empty list answers true.
std::optional<bool> WaylandKeymapWatch::types(const std::vector<std::uint32_t>& keysyms) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->typed) return std::nullopt;
    return std::all_of(keysyms.begin(), keysyms.end(),
                       [&](std::uint32_t sym) { return state_->typed->count(sym) > 0; });
}

// An empty function means there is no watch, so callers must test it before calling.
std::function<std::optional<bool>(const std::vector<std::uint32_t>&)> keymapOfTheSession(
    const DesktopSessionEnvironment& session) {
    // An empty name would leave the choice to libwayland, which reads this process's variables.
    if (!session.waylandDisplay || session.waylandDisplay->empty()) return {};
    std::shared_ptr<WaylandKeymapWatch> watch;
    try {
        watch = std::make_shared<WaylandKeymapWatch>(*session.waylandDisplay);
    } catch (const DesktopError&) {
        return {};
    }
    // Copies of the function share the watch; it ends with the last of them.
    return [watch](const std::vector<std::uint32_t>& keysyms) { return watch->types(keysyms); };
}

}  // namespace tovrelin::desktop
