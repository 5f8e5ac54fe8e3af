/*
 * Runs a fullscreen Wayland window on its own thread, paints known colours into it and records the
 * input it receives. The constructor binds the globals and creates the window before starting the
 * thread; after that, public calls that need protocol objects post a task through run and wait for
 * it. Listeners update what the tests read under one mutex and signal a condition variable, on
 * which the waiting calls sleep. The destructor joins the thread before it destroys the protocol
 * objects, so no listener runs during the clean-up.
 */
#include "wayland_client/wayland_test_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <stdexcept>

#include "xdg-shell-client-protocol.h"

namespace tovrelin::wayland_client {

namespace {

// In order of preference: setClipboard offers each of these, and clipboard asks for the first one
// the selection has.
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain"};

// Red 0x12, green 0x34 and blue 0x56 give 0xFF123456; XRGB8888 ignores the top byte.
std::uint32_t xrgb(Rgb c) {
    return 0xFF000000u | static_cast<std::uint32_t>(c.r) << 16 | static_cast<std::uint32_t>(c.g) << 8 |
           static_cast<std::uint32_t>(c.b);
}

// A shared-memory picture the compositor reads; XRGB8888 rows without padding.
struct ShmPicture {
    // The buffer and pixels are two views of the same memory. Writing pixels is not enough to show
    // a change: the surface still needs attach, damage and commit.
    wl_buffer* buffer = nullptr;
    std::uint32_t* pixels = nullptr;
    std::size_t bytes = 0;
    int width = 0, height = 0;

    // Replaces any earlier picture. Fresh memfd memory reads as zeros, so the picture is black
    // until it is filled.
    void make(wl_shm* shm, int w, int h) {
        release();
        width = w;
        height = h;
        // Widened before multiplying, so the product is not computed in int. 1920 by 1080 gives
        // 8294400 bytes.
        bytes = static_cast<std::size_t>(w) * h * 4;
        const int fd = ::memfd_create("tovrelin-wayland-picture", MFD_CLOEXEC);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) throw std::runtime_error("no shared memory");
        void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (mapped == MAP_FAILED) {
            ::close(fd);
            throw std::runtime_error("no shared memory");
        }
        pixels = static_cast<std::uint32_t*>(mapped);
        // libwayland duplicates the descriptor it sends, and a buffer outlives the pool it came
        // from, so both pool and descriptor can go right after this while the mapping stays.
        wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<std::int32_t>(bytes));
        buffer = wl_shm_pool_create_buffer(pool, 0, w, h, w * 4, WL_SHM_FORMAT_XRGB8888);
        wl_shm_pool_destroy(pool);
        ::close(fd);
    }
    // Clearing the pointers makes a second call do nothing. Width and height keep their old
    // values.
    void release() {
        if (buffer) wl_buffer_destroy(buffer);
        if (pixels) ::munmap(pixels, bytes);
        buffer = nullptr;
        pixels = nullptr;
    }
    // Does no clipping: the caller must keep the rectangle inside the picture. With width 100 and
    // x 10, row 2 starts at pixel 210.
    void fill(int x, int y, int w, int h, Rgb colour) {
        const std::uint32_t value = xrgb(colour);
        for (int row = y; row < y + h; ++row) std::fill_n(pixels + static_cast<std::size_t>(row) * width + x, w, value);
    }
};

}  // namespace

// Everything the client holds, divided by thread. Protocol objects, pictures and pending sizes
// belong to the client thread once it runs and need no lock there; the task queue, the stop flag
// and the recorded results are shared and need the mutex.
struct WaylandTestClient::Wayland {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    wl_seat* seat = nullptr;
    xdg_wm_base* shell = nullptr;
    wl_data_device_manager* dataManager = nullptr;
    wl_data_device* dataDevice = nullptr;
    wl_surface* surface = nullptr;
    xdg_surface* shellSurface = nullptr;
    xdg_toplevel* toplevel = nullptr;
    wl_pointer* pointer = nullptr;
    wl_keyboard* keyboard = nullptr;
    wl_surface* cursorSurface = nullptr;
    ShmPicture picture;
    ShmPicture cursorPicture;
    int cursorHotspot = 0;
    std::optional<Rgb> paint;  // one colour; none: the quadrants
    // The size from the last toplevel configure that named one. It may be ahead of the picture
    // until draw runs.
    int pendingWidth = 0, pendingHeight = 0;
    bool fullscreen = false;
    // Set only while the callback of the last drawn frame is outstanding.
    wl_callback* frameCallback = nullptr;
    // Serial of the last pointer enter, which set_cursor must quote.
    std::uint32_t pointerSerial = 0;
    // Serial of the latest pointer enter, button, keyboard enter or key event; setClipboard quotes
    // it to claim the selection.
    std::uint32_t inputSerial = 0;

    xkb_context* xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_keymap* keymap = nullptr;
    xkb_state* keyState = nullptr;

    // The current clipboard offer, null when there is none. It is owned here and destroyed when
    // another takes its place.
    wl_data_offer* selection = nullptr;
    std::vector<std::string> selectionTypes;                                  // of `selection`
    std::vector<std::pair<wl_data_offer*, std::vector<std::string>>> offers;  // announced, not yet placed
    wl_data_source* source = nullptr;
    // Kept after setClipboard returns, because the text is requested later, once for each paste.
    std::string sourceText;

    std::deque<std::function<void()>> tasks;  // under mutex
    bool stopping = false;                    // under mutex

    // What the tests read; under mutex.
    mutable std::mutex mutex;
    std::condition_variable changed;
    // Set by the first completed frame callback and not reset afterwards.
    bool shown = false;
    // Size of the last frame reported as shown, not the size being prepared.
    int width = 0, height = 0;
    bool focused = false;
    std::vector<PointerEvent> pointerEvents;
    std::vector<KeyEvent> keyEvents;
    std::uint64_t framesShown = 0;

    // Frees only the keyboard objects; the protocol objects are destroyed by the client's
    // destructor, while the connection is still open.
    ~Wayland() {
        if (keyState) xkb_state_unref(keyState);
        if (keymap) xkb_keymap_unref(keymap);
        xkb_context_unref(xkb);
    }

    // The change runs with the lock held and the mutex is not recursive, so it must not call
    // record or a public reader.
    void record(const std::function<void()>& change) {
        std::lock_guard lock(mutex);
        change();
        changed.notify_all();
    }
    void recordPointer(PointerEvent::Type type, double x, double y, std::uint32_t button = 0) {
        record([&] { pointerEvents.push_back({type, x, y, button}); });
    }

    // Runs after each surface configure and from fill. Until the compositor has made the window
    // fullscreen and given it a size, it draws nothing.
    void draw() {
        if (!fullscreen || pendingWidth <= 0 || pendingHeight <= 0) return;
        if (picture.width != pendingWidth || picture.height != pendingHeight)
            picture.make(shm, pendingWidth, pendingHeight);
        const int w = picture.width, h = picture.height;
        if (paint) {
            picture.fill(0, 0, w, h, *paint);
        } else {
            // The right and bottom quadrants take the remainder, so odd sizes leave no gap: a
            // width of 101 splits into 50 and 51.
            picture.fill(0, 0, w / 2, h / 2, kQuadrants[0]);
            picture.fill(w / 2, 0, w - w / 2, h / 2, kQuadrants[1]);
            picture.fill(0, h / 2, w / 2, h - h / 2, kQuadrants[2]);
            picture.fill(w / 2, h / 2, w - w / 2, h - h / 2, kQuadrants[3]);
        }
        wl_surface_attach(surface, picture.buffer, 0, 0);
        wl_surface_damage(surface, 0, 0, w, h);
        // A redraw drops the callback still pending, so only the newest frame reports back. The
        // new callback has to be requested before the commit, because it belongs to the state that
        // commit applies.
        if (frameCallback) wl_callback_destroy(frameCallback);
        frameCallback = wl_surface_frame(surface);
        static const wl_callback_listener done = {[](void* data, wl_callback*, std::uint32_t) {
            auto* self = static_cast<Wayland*>(data);
            wl_callback_destroy(self->frameCallback);
            self->frameCallback = nullptr;
            // The frame callback is taken as the sign that the picture was shown. Only now do its
            // size and the higher count reach the waiting tests.
            self->record([&] {
                self->shown = true;
                self->width = self->picture.width;
                self->height = self->picture.height;
                ++self->framesShown;
            });
        }};
        wl_callback_add_listener(frameCallback, &done, this);
        wl_surface_commit(surface);
    }

    // The pointer's arrival and the cursor picture can come in either order. Both places call
    // this, and whichever comes second has all it needs.
    void showCursor() {
        if (!pointer || !cursorSurface || !cursorPicture.buffer) return;
        wl_pointer_set_cursor(pointer, pointerSerial, cursorSurface, cursorHotspot, cursorHotspot);
    }

    // A null offer means the clipboard is now empty: nothing in the list matches and the types
    // stay cleared. Otherwise the types gathered since the offer was announced move over with it.
    void selectionBecomes(wl_data_offer* offer) {
        if (selection) wl_data_offer_destroy(selection);
        selection = offer;
        selectionTypes.clear();
        for (auto it = offers.begin(); it != offers.end(); ++it) {
            if (it->first == offer) {
                selectionTypes = std::move(it->second);
                offers.erase(it);
                break;
            }
        }
    }
};

namespace {

using W = WaylandTestClient::Wayland;
W* self(void* data) { return static_cast<W*>(data); }

// A client that leaves pings unanswered may be treated as hung by the compositor.
const xdg_wm_base_listener kShellListener = {
    [](void*, xdg_wm_base* shell, std::uint32_t serial) { xdg_wm_base_pong(shell, serial); },
};

// This event ends a configure sequence, so the size and states sent before it are already stored
// when draw runs. The acknowledgement must precede the commit that draw makes.
const xdg_surface_listener kShellSurfaceListener = {
    [](void* data, xdg_surface* surface, std::uint32_t serial) {
        xdg_surface_ack_configure(surface, serial);
        self(data)->draw();
    },
};

const xdg_toplevel_listener kToplevelListener = {
    [](void* data, xdg_toplevel*, std::int32_t width, std::int32_t height, wl_array* states) {
        auto* w = self(data);
        bool fullscreen = false;
        // The array's size is in bytes while its entries are 32-bit values, hence the comparison
        // through char pointers.
        for (auto* state = static_cast<std::uint32_t*>(states->data);
             reinterpret_cast<char*>(state) < static_cast<char*>(states->data) + states->size; ++state) {
            if (*state == XDG_TOPLEVEL_STATE_FULLSCREEN) fullscreen = true;
        }
        w->fullscreen = fullscreen;
        // Zero leaves the size to the client; the last size named is kept then.
        if (width > 0 && height > 0) {
            w->pendingWidth = width;
            w->pendingHeight = height;
        }
    },
    [](void*, xdg_toplevel*) {},
    [](void*, xdg_toplevel*, std::int32_t, std::int32_t) {},
    [](void*, xdg_toplevel*, wl_array*) {},
};

const wl_pointer_listener kPointerListener = {
    [](void* data, wl_pointer*, std::uint32_t serial, wl_surface*, wl_fixed_t x, wl_fixed_t y) {
        auto* w = self(data);
        w->pointerSerial = serial;
        w->inputSerial = serial;
        // After each enter the cursor image is undefined until the client sets one with this
        // enter's serial.
        w->showCursor();
        w->recordPointer(PointerEvent::Type::enter, wl_fixed_to_double(x), wl_fixed_to_double(y));
    },
    [](void*, wl_pointer*, std::uint32_t, wl_surface*) {},
    [](void* data, wl_pointer*, std::uint32_t, wl_fixed_t x, wl_fixed_t y) {
        self(data)->recordPointer(PointerEvent::Type::motion, wl_fixed_to_double(x), wl_fixed_to_double(y));
    },
    [](void* data, wl_pointer*, std::uint32_t serial, std::uint32_t, std::uint32_t button, std::uint32_t state) {
        auto* w = self(data);
        w->inputSerial = serial;
        // Button events carry no position, so the last recorded one is reused; with no events
        // recorded, as after clear, it is 0, 0.
        double x = 0, y = 0;
        {
            // The lock must be released before recordPointer, which takes the same mutex.
            std::lock_guard lock(w->mutex);
            if (!w->pointerEvents.empty()) {
                x = w->pointerEvents.back().x;
                y = w->pointerEvents.back().y;
            }
        }
        w->recordPointer(
            state == WL_POINTER_BUTTON_STATE_PRESSED ? PointerEvent::Type::press : PointerEvent::Type::release, x, y,
            button);
    },
    [](void* data, wl_pointer*, std::uint32_t, std::uint32_t, wl_fixed_t) {
        auto* w = self(data);
        // Scroll events have no position either. The axis and the distance are not recorded.
        double x = 0, y = 0;
        {
            std::lock_guard lock(w->mutex);
            if (!w->pointerEvents.empty()) {
                x = w->pointerEvents.back().x;
                y = w->pointerEvents.back().y;
            }
        }
        w->recordPointer(PointerEvent::Type::axis, x, y);
    },
    [](void*, wl_pointer*) {},
    [](void*, wl_pointer*, std::uint32_t) {},
    [](void*, wl_pointer*, std::uint32_t, std::uint32_t) {},
    [](void*, wl_pointer*, std::uint32_t, std::int32_t) {},
    [](void*, wl_pointer*, std::uint32_t, std::int32_t) {},
};

const wl_keyboard_listener kKeyboardListener = {
    [](void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd, std::uint32_t size) {
        auto* w = self(data);
        // Other formats are ignored, but the descriptor is ours in either case and is closed
        // below.
        if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
            void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (mapped != MAP_FAILED) {
                // The keymap is text that may end in a NUL before the end of the mapping; strnlen
                // finds that end without reading past size.
                xkb_keymap* keymap = xkb_keymap_new_from_buffer(w->xkb, static_cast<const char*>(mapped),
                                                                strnlen(static_cast<const char*>(mapped), size),
                                                                XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
                ::munmap(mapped, size);
                // A keymap that does not compile leaves the previous one in use. A new one needs a
                // new state, since a state belongs to its keymap.
                if (keymap) {
                    if (w->keyState) xkb_state_unref(w->keyState);
                    if (w->keymap) xkb_keymap_unref(w->keymap);
                    w->keymap = keymap;
                    w->keyState = xkb_state_new(keymap);
                }
            }
        }
        ::close(fd);
    },
    [](void* data, wl_keyboard*, std::uint32_t serial, wl_surface*, wl_array*) {
        auto* w = self(data);
        w->inputSerial = serial;
        w->record([&] { w->focused = true; });
    },
    [](void* data, wl_keyboard*, std::uint32_t, wl_surface*) {
        auto* w = self(data);
        w->record([&] { w->focused = false; });
    },
    [](void* data, wl_keyboard*, std::uint32_t serial, std::uint32_t, std::uint32_t key, std::uint32_t state) {
        auto* w = self(data);
        w->inputSerial = serial;
        // Without a keymap the key cannot be translated, so it is not recorded, though its serial
        // is kept.
        if (!w->keyState) return;
        // For instance, evdev 30, the A key, becomes 38.
        const xkb_keycode_t code = key + 8;  // evdev codes are X key codes less 8
        KeyEvent event;
        event.pressed = state == WL_KEYBOARD_KEY_STATE_PRESSED;
        event.keysym = xkb_state_key_get_one_sym(w->keyState, code);
        // Only presses carry text, so that typed does not count a character twice.
        if (event.pressed) {
            char text[64] = {};
            xkb_state_key_get_utf8(w->keyState, code, text, sizeof text);
            event.text = text;
        }
        // xkbcommon returns -1 for a modifier the keymap does not know, which would count as true
        // without the comparison.
        auto active = [&](const char* name) {
            return xkb_state_mod_name_is_active(w->keyState, name, XKB_STATE_MODS_EFFECTIVE) > 0;
        };
        event.shift = active(XKB_MOD_NAME_SHIFT);
        event.control = active(XKB_MOD_NAME_CTRL);
        event.alt = active(XKB_MOD_NAME_ALT);
        event.logo = active(XKB_MOD_NAME_LOGO);
        w->record([&] { w->keyEvents.push_back(std::move(event)); });
    },
    [](void* data, wl_keyboard*, std::uint32_t, std::uint32_t depressed, std::uint32_t latched, std::uint32_t locked,
       std::uint32_t group) {
        auto* w = self(data);
        // Modifiers follow the masks the compositor sends, not the key events. The layout goes in
        // as the locked one, with the depressed and latched layouts zero.
        if (w->keyState) xkb_state_update_mask(w->keyState, depressed, latched, locked, 0, 0, group);
    },
    [](void*, wl_keyboard*, std::int32_t, std::int32_t) {},
};

const wl_data_offer_listener kOfferListener = {
    [](void* data, wl_data_offer* offer, const char* type) {
        auto* w = self(data);
        // Types arrive one event at a time, normally while the offer still waits in the list. One
        // that comes after the offer became the selection is added there instead.
        for (auto& [known, types] : w->offers) {
            if (known == offer) types.emplace_back(type);
        }
        if (offer == w->selection) w->selectionTypes.emplace_back(type);
    },
    [](void*, wl_data_offer*, std::uint32_t) {},
    [](void*, wl_data_offer*, std::uint32_t) {},
};

const wl_data_device_listener kDataDeviceListener = {
    [](void* data, wl_data_device*, wl_data_offer* offer) {
        auto* w = self(data);
        // An offer is announced before its role is known, so it is parked here. The listener has
        // to be attached now, because the events naming its types follow directly.
        w->offers.push_back({offer, {}});
        wl_data_offer_add_listener(offer, &kOfferListener, w);
    },
    [](void*, wl_data_device*, std::uint32_t, wl_surface*, wl_fixed_t, wl_fixed_t, wl_data_offer*) {},
    [](void*, wl_data_device*) {},
    [](void*, wl_data_device*, std::uint32_t, wl_fixed_t, wl_fixed_t) {},
    [](void*, wl_data_device*) {},
    [](void* data, wl_data_device*, wl_data_offer* offer) { self(data)->selectionBecomes(offer); },
};

const wl_data_source_listener kSourceListener = {
    [](void*, wl_data_source*, const char*) {},
    [](void* data, wl_data_source*, const char*, std::int32_t fd) {
        // The reader is another process; a blocking write ends when it has read everything.
        const std::string& text = self(data)->sourceText;
        // The reader made the pipe and may have left it non-blocking. Text larger than the pipe's
        // buffer would then stop with EAGAIN and arrive cut short.
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        std::size_t written = 0;
        while (written < text.size()) {
            const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        ::close(fd);
    },
    [](void* data, wl_data_source* source) {
        // The compositor has replaced this source. The comparison keeps a newer source from being
        // forgotten when an older one is cancelled.
        auto* w = self(data);
        if (w->source == source) w->source = nullptr;
        wl_data_source_destroy(source);
    },
    [](void*, wl_data_source*) {},
    [](void*, wl_data_source*) {},
    [](void*, wl_data_source*, std::uint32_t) {},
};

const wl_seat_listener kSeatListener = {
    [](void* data, wl_seat* seat, std::uint32_t capabilities) {
        auto* w = self(data);
        // Capabilities can change while the client runs, so the pointer and keyboard objects are
        // created and dropped to match.
        const bool pointer = capabilities & WL_SEAT_CAPABILITY_POINTER;
        const bool keyboard = capabilities & WL_SEAT_CAPABILITY_KEYBOARD;
        if (pointer && !w->pointer) {
            w->pointer = wl_seat_get_pointer(seat);
            wl_pointer_add_listener(w->pointer, &kPointerListener, w);
        } else if (!pointer && w->pointer) {
            wl_pointer_destroy(w->pointer);
            w->pointer = nullptr;
        }
        if (keyboard && !w->keyboard) {
            w->keyboard = wl_seat_get_keyboard(seat);
            wl_keyboard_add_listener(w->keyboard, &kKeyboardListener, w);
        } else if (!keyboard && w->keyboard) {
            wl_keyboard_destroy(w->keyboard);
            w->keyboard = nullptr;
        }
    },
    [](void*, wl_seat*, const char*) {},
};

const wl_registry_listener kRegistryListener = {
    [](void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
        auto* w = self(data);
        const std::string_view which(interface);
        if (which == wl_compositor_interface.name) {
            w->compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
        } else if (which == wl_shm_interface.name) {
            w->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
        } else if (which == wl_seat_interface.name && !w->seat) {
            // Only the first seat is used. Version 5 is the limit because the pointer listener's
            // last handler, for discrete scrolling, came with it; a later version could send
            // events that have no handler.
            w->seat =
                static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 5u)));
            wl_seat_add_listener(w->seat, &kSeatListener, w);
        } else if (which == xdg_wm_base_interface.name) {
            w->shell = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
            xdg_wm_base_add_listener(w->shell, &kShellListener, w);
        } else if (which == wl_data_device_manager_interface.name) {
            // Version 3 is as far as the data source listener's handlers go.
            w->dataManager = static_cast<wl_data_device_manager*>(
                wl_registry_bind(registry, name, &wl_data_device_manager_interface, std::min(version, 3u)));
        }
    },
    [](void*, wl_registry*, std::uint32_t) {},
};

}  // namespace

WaylandTestClient::WaylandTestClient(const std::string& display) : wayland_(std::make_unique<Wayland>()) {
    auto& w = *wayland_;
    w.display = wl_display_connect(display.c_str());
    if (!w.display) throw std::runtime_error("cannot connect to the Wayland display " + display);
    w.registry = wl_display_get_registry(w.display);
    wl_registry_add_listener(w.registry, &kRegistryListener, &w);
    // The registry announces its globals during this round trip, so the check below sees
    // everything that was bound.
    wl_display_roundtrip(w.display);
    if (!w.compositor || !w.shm || !w.shell || !w.seat || !w.dataManager) {
        wl_display_disconnect(w.display);
        throw std::runtime_error("the compositor lacks what a window needs");
    }
    w.dataDevice = wl_data_device_manager_get_data_device(w.dataManager, w.seat);
    wl_data_device_add_listener(w.dataDevice, &kDataDeviceListener, &w);
    w.cursorSurface = wl_compositor_create_surface(w.compositor);
    w.surface = wl_compositor_create_surface(w.compositor);
    w.shellSurface = xdg_wm_base_get_xdg_surface(w.shell, w.surface);
    xdg_surface_add_listener(w.shellSurface, &kShellSurfaceListener, &w);
    w.toplevel = xdg_surface_get_toplevel(w.shellSurface);
    xdg_toplevel_add_listener(w.toplevel, &kToplevelListener, &w);
    xdg_toplevel_set_title(w.toplevel, "Tovrelin test window");
    // A null output leaves the choice of screen to the compositor.
    xdg_toplevel_set_fullscreen(w.toplevel, nullptr);
    // xdg-shell wants a first commit without a buffer. The compositor answers with a configure,
    // and the first draw follows from that on the client thread.
    wl_surface_commit(w.surface);
    wl_display_flush(w.display);
    // Lets other threads interrupt the client thread's poll. It must exist before the thread
    // starts, since the loop polls it from its first pass.
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { loop(); });
}

WaylandTestClient::~WaylandTestClient() {
    {
        std::lock_guard lock(wayland_->mutex);
        wayland_->stopping = true;
    }
    // Wakes the poll so the thread sees the flag now instead of after up to a second.
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(wake_);
    // With the thread joined, this thread is the only user of the protocol objects.
    auto& w = *wayland_;
    if (w.frameCallback) wl_callback_destroy(w.frameCallback);
    if (w.source) wl_data_source_destroy(w.source);
    if (w.selection) wl_data_offer_destroy(w.selection);
    for (auto& offer : w.offers) wl_data_offer_destroy(offer.first);
    if (w.pointer) wl_pointer_destroy(w.pointer);
    if (w.keyboard) wl_keyboard_destroy(w.keyboard);
    wl_data_device_destroy(w.dataDevice);
    // The order matters to xdg-shell: the toplevel goes before its xdg_surface, and that before
    // the wl_surface.
    xdg_toplevel_destroy(w.toplevel);
    xdg_surface_destroy(w.shellSurface);
    wl_surface_destroy(w.surface);
    wl_surface_destroy(w.cursorSurface);
    w.picture.release();
    w.cursorPicture.release();
    wl_data_device_manager_destroy(w.dataManager);
    xdg_wm_base_destroy(w.shell);
    wl_seat_destroy(w.seat);
    wl_shm_destroy(w.shm);
    wl_compositor_destroy(w.compositor);
    wl_registry_destroy(w.registry);
    wl_display_flush(w.display);
    wl_display_disconnect(w.display);
}

// Each pass runs the posted tasks, sends the requests they made, waits for the compositor or a
// wake-up, and then dispatches events, so tasks and listeners do not overlap.
void WaylandTestClient::loop() {
    auto& w = *wayland_;
    for (;;) {
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard lock(w.mutex);
            // Checked before the tasks are taken, so tasks still queued at the stop are not run.
            if (w.stopping) return;
            tasks.swap(w.tasks);
        }
        // Run without the lock, so that other threads can queue more and a task may take the mutex
        // itself.
        for (auto& task : tasks) task();
        while (wl_display_prepare_read(w.display) != 0) wl_display_dispatch_pending(w.display);
        // The read could only be prepared once the queue of received events was empty, so none is
        // left unhandled during the poll. Unsent requests must go out first, or the thread would
        // wait for answers to questions the compositor has not seen.
        wl_display_flush(w.display);
        pollfd fds[2] = {{wl_display_get_fd(w.display), POLLIN, 0}, {wake_, POLLIN, 0}};
        ::poll(fds, 2, 1000);
        // Each successful prepare_read has to be matched by either a read or a cancel.
        if (fds[0].revents & POLLIN) {
            wl_display_read_events(w.display);
        } else {
            wl_display_cancel_read(w.display);
        }
        // Waiters are woken to look at their conditions again. No later task is run, so run then
        // ends in its timeout.
        if (fds[0].revents & (POLLERR | POLLHUP)) {
            std::lock_guard lock(w.mutex);
            w.changed.notify_all();
            return;  // the compositor went
        }
        wl_display_dispatch_pending(w.display);
        if (fds[1].revents & POLLIN) {
            // Reading resets the counter; left alone, it would make each poll return at once.
            // Several wake-ups may merge into one, since a pass takes all queued tasks.
            std::uint64_t count = 0;
            (void)!::read(wake_, &count, sizeof count);
        }
    }
}

// Carries out the task on the client thread and returns when it has finished, or throws after 10
// seconds. It must not be called from the client thread, which would be waiting for itself.
void WaylandTestClient::run(const std::function<void()>& task) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    {
        std::lock_guard lock(wayland_->mutex);
        wayland_->tasks.push_back([&task, done] {
            task();
            done->set_value();
        });
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    if (finished.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        throw std::runtime_error("the Wayland client's thread does not answer");
    }
}

// Returns at once if a frame has already been shown, because the condition is tested before the
// first wait.
bool WaylandTestClient::waitShown(std::chrono::milliseconds limit) {
    std::unique_lock lock(wayland_->mutex);
    return wayland_->changed.wait_for(lock, limit, [&] { return wayland_->shown; });
}

// Zero until the first frame has been shown.
int WaylandTestClient::width() const {
    std::lock_guard lock(wayland_->mutex);
    return wayland_->width;
}

int WaylandTestClient::height() const {
    std::lock_guard lock(wayland_->mutex);
    return wayland_->height;
}

// No colour brings the quadrants back. The result is false if no new frame is reported within 10
// seconds, as when the window is not fullscreen and draw does nothing.
bool WaylandTestClient::fill(std::optional<Rgb> colour) {
    std::uint64_t before = 0;
    {
        // The count is read before the task is posted, so a frame that completes before the wait
        // below begins is still noticed.
        std::lock_guard lock(wayland_->mutex);
        before = wayland_->framesShown;
    }
    run([&] {
        wayland_->paint = colour;
        wayland_->draw();
    });
    std::unique_lock lock(wayland_->mutex);
    return wayland_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return wayland_->framesShown > before; });
}

// Changes the current picture in place and does not wait for it to be shown. The chosen paint
// stays as it was, so the next draw covers the band.
void WaylandTestClient::paintBand(int top, int rows, Rgb colour) {
    run([&] {
        auto& w = *wayland_;
        if (!w.picture.buffer) return;
        // Keeps the band inside the picture, as the picture's fill does not clip. At height 600,
        // top 590 with 50 rows becomes 10 rows.
        top = std::clamp(top, 0, w.picture.height);
        rows = std::clamp(rows, 0, w.picture.height - top);
        w.picture.fill(0, top, w.picture.width, rows, colour);
        wl_surface_attach(w.surface, w.picture.buffer, 0, 0);
        wl_surface_damage(w.surface, 0, top, w.picture.width, rows);
        wl_surface_commit(w.surface);
    });
}

void WaylandTestClient::setCursor(int size, Rgb colour) {
    run([&] {
        auto& w = *wayland_;
        w.cursorPicture.make(w.shm, size, size);
        w.cursorPicture.fill(0, 0, size, size, colour);
        // The hotspot is the centre: 12 for a size of 24.
        w.cursorHotspot = size / 2;
        wl_surface_attach(w.cursorSurface, w.cursorPicture.buffer, 0, 0);
        wl_surface_damage(w.cursorSurface, 0, 0, size, size);
        wl_surface_commit(w.cursorSurface);
        // Has no effect while there is no pointer; the next enter shows the cursor then.
        w.showCursor();
    });
}

// Returns a copy, which the caller can examine while the client thread records more.
std::vector<PointerEvent> WaylandTestClient::pointerEvents() const {
    std::lock_guard lock(wayland_->mutex);
    return wayland_->pointerEvents;
}

std::vector<KeyEvent> WaylandTestClient::keyEvents() const {
    std::lock_guard lock(wayland_->mutex);
    return wayland_->keyEvents;
}

std::string WaylandTestClient::typed() const {
    std::lock_guard lock(wayland_->mutex);
    std::string text;
    // Releases and keys without text add nothing, so this is the pressed text in order.
    for (const auto& event : wayland_->keyEvents) text += event.text;
    return text;
}

bool WaylandTestClient::keyboardFocus() const {
    std::lock_guard lock(wayland_->mutex);
    return wayland_->focused;
}

// Also forgets the last pointer position, so a button event before the next movement or enter is
// recorded at 0, 0.
void WaylandTestClient::clear() {
    std::lock_guard lock(wayland_->mutex);
    wayland_->pointerEvents.clear();
    wayland_->keyEvents.clear();
}

bool WaylandTestClient::setClipboard(const std::string& text) {
    bool offered = false;
    run([&] {
        auto& w = *wayland_;
        // Claiming the selection goes with keyboard focus, so without it nothing is offered and
        // the result is false. The flag is written only on this thread, which is why it is read
        // here without the lock.
        if (!w.focused) return;
        if (w.source) wl_data_source_destroy(w.source);
        w.sourceText = text;
        w.source = wl_data_device_manager_create_data_source(w.dataManager);
        wl_data_source_add_listener(w.source, &kSourceListener, &w);
        // The types have to be named before the source becomes the selection.
        for (const char* type : kTextTypes) wl_data_source_offer(w.source, type);
        wl_data_device_set_selection(w.dataDevice, w.source, w.inputSerial);
        offered = true;
    });
    return offered;
}

// Gives nothing when there is no selection, when none of the known text types is offered, or when
// the limit passes; an empty text is returned as an empty string.
std::optional<std::string> WaylandTestClient::clipboard(std::chrono::milliseconds limit) {
    int readEnd = -1;
    run([&] {
        auto& w = *wayland_;
        if (!w.selection) return;
        for (const char* type : kTextTypes) {
            if (std::find(w.selectionTypes.begin(), w.selectionTypes.end(), type) == w.selectionTypes.end()) continue;
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) return;
            // The owner of the selection writes into this end. Our copy is closed right after,
            // since the read below would not see the end of the text while a write end stayed open
            // here.
            wl_data_offer_receive(w.selection, type, ends[1]);
            ::close(ends[1]);
            // The request has to leave now, because the calling thread starts waiting for the data
            // as soon as this task ends.
            wl_display_flush(w.display);
            readEnd = ends[0];
            return;
        }
    });
    if (readEnd < 0) return std::nullopt;
    // Read here, not on the client thread: the writer may be this very window, which answers there.
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The limit covers the whole transfer, not each chunk. Text already received is dropped
        // when it runs out.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{readEnd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
            ::close(readEnd);
            return std::nullopt;
        }
        char chunk[65536];
        const ssize_t n = ::read(readEnd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the last write end was closed, so the text is complete.
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(readEnd);
    return text;
}

// The condition is tested at least once, even with a limit of zero.
bool WaylandTestClient::waitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    // `ready` reads through the public calls, which take the lock: check it unlocked between waits.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (ready()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::unique_lock lock(wayland_->mutex);
        // The short wait bounds the delay when a change is signalled between the check and the
        // wait, and also catches conditions that nothing here signals.
        wayland_->changed.wait_for(lock, std::chrono::milliseconds(50));
    }
}

}  // namespace tovrelin::wayland_client
