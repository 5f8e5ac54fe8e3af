#include "platform/desktop/x11_screen_cover.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/desktop/remote_input_shield.h"

namespace tovrelin::desktop::x11 {

namespace {

template <typename T>
struct Freed {
    void operator()(T* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, Freed<T>>;

xcb_atom_t shieldAtom(xcb_connection_t* connection) {
    const char* name = kRemoteInputShield;
    // Only looked up, never made: a server where no window of ours ever carried it has none.
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

bool marked(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t shield) {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, shield, XCB_ATOM_ANY, 0, 1), nullptr));
    return reply && reply->type != XCB_ATOM_NONE;
}

bool ownWindow(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t shield) {
    if (shield == XCB_ATOM_NONE) return false;
    if (marked(connection, window, shield)) return true;
    // A window manager's frame: the client window is one of its children.
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr));
    if (!tree) return false;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    for (int i = 0; i < count; ++i) {
        if (marked(connection, children[i], shield)) return true;
    }
    return false;
}

}  // namespace

const xcb_screen_t* screenAt(xcb_connection_t* connection, int number) {
    if (!connection || xcb_connection_has_error(connection)) return nullptr;
    auto iterator = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; iterator.rem > 0; ++i, xcb_screen_next(&iterator)) {
        if (i == number) return iterator.data;
    }
    return nullptr;
}

bool ownWindow(xcb_connection_t* connection, xcb_window_t window) {
    return ownWindow(connection, window, shieldAtom(connection));
}

std::optional<xcb_window_t> coveringWindow(xcb_connection_t* connection, const xcb_screen_t& screen) {
    // Asked together and answered in one go: this runs every second while no lock service answers,
    // and a round trip per window would wake the asking thread dozens of times each time.
    const char* shieldName = kRemoteInputShield;
    const auto shieldCookie =
        xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(std::strlen(shieldName)), shieldName);
    Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection, xcb_query_tree(connection, screen.root), nullptr));
    Reply<xcb_intern_atom_reply_t> shieldReply(xcb_intern_atom_reply(connection, shieldCookie, nullptr));
    if (!tree) return std::nullopt;
    const xcb_atom_t shield = shieldReply ? shieldReply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    std::vector<xcb_get_window_attributes_cookie_t> attributesCookies(static_cast<std::size_t>(count));
    std::vector<xcb_get_geometry_cookie_t> geometryCookies(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        attributesCookies[i] = xcb_get_window_attributes(connection, children[i]);
        geometryCookies[i] = xcb_get_geometry(connection, children[i]);
    }
    std::optional<xcb_window_t> found;
    bool decided = false;
    // Bottom to top in the server's stacking order: the topmost is the last.
    for (int i = count; i-- > 0;) {
        if (decided) {
            // Answers not needed any more are let go, not left queued on the connection.
            xcb_discard_reply(connection, attributesCookies[i].sequence);
            xcb_discard_reply(connection, geometryCookies[i].sequence);
            continue;
        }
        const xcb_window_t window = children[i];
        Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(connection, attributesCookies[i], nullptr));
        Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(connection, geometryCookies[i], nullptr));
        if (!attributes || !geometry || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
        if (ownWindow(connection, window, shield)) continue;
        const int border = geometry->border_width;
        const bool covers = attributes->override_redirect && geometry->x <= 0 && geometry->y <= 0 &&
                            geometry->x + geometry->width + 2 * border >= screen.width_in_pixels &&
                            geometry->y + geometry->height + 2 * border >= screen.height_in_pixels;
        if (covers) found = window;
        decided = true;
    }
    return found;
}

bool keyboardGrabbedByOther(xcb_connection_t* connection, const xcb_screen_t& screen) {
    // The probe holds the keyboard itself for a moment; two probes of this process (the lock's
    // watch and a caller's question, each on its own connection) would each take the other's
    // moment for a locker's grab, so they take turns.
    static std::mutex probing;
    std::lock_guard turn(probing);
    Reply<xcb_grab_keyboard_reply_t> reply(xcb_grab_keyboard_reply(
        connection,
        xcb_grab_keyboard(connection, 0, screen.root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
        nullptr));
    // No answer (a lost server) proves nothing.
    if (!reply) return false;
    if (reply->status == XCB_GRAB_STATUS_SUCCESS) {
        // Nobody held it: the keys would go wherever the focus is. Give it straight back.
        xcb_void_cookie_t cookie = xcb_ungrab_keyboard_checked(connection, XCB_CURRENT_TIME);
        std::free(xcb_request_check(connection, cookie));
        return false;
    }
    return reply->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
}

std::vector<DesktopRect> ownWindowRects(xcb_connection_t* connection, const xcb_screen_t& screen) {
    std::vector<DesktopRect> rects;
    Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection, xcb_query_tree(connection, screen.root), nullptr));
    if (!tree) return rects;
    const xcb_atom_t shield = shieldAtom(connection);
    if (shield == XCB_ATOM_NONE) return rects;  // nothing was ever marked
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    for (int i = 0; i < count; ++i) {
        Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, children[i]), nullptr));
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
        if (!ownWindow(connection, children[i], shield)) continue;
        Reply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(connection, xcb_get_geometry(connection, children[i]), nullptr));
        if (!geometry) continue;
        const int border = geometry->border_width;
        rects.push_back(DesktopRect{double(geometry->x), double(geometry->y), double(geometry->width + 2 * border),
                                    double(geometry->height + 2 * border)});
    }
    return rects;
}

std::function<std::vector<DesktopRect>()> ownWindowsOf(std::string displayName) {
    struct Connection {
        std::string name;
        xcb_connection_t* connection = nullptr;
        int screen = 0;
        ~Connection() {
            if (connection) xcb_disconnect(connection);
        }
    };
    auto held = std::make_shared<Connection>();
    held->name = std::move(displayName);
    return [held]() -> std::vector<DesktopRect> {
        if (held->connection && xcb_connection_has_error(held->connection)) {
            xcb_disconnect(held->connection);
            held->connection = nullptr;
        }
        if (!held->connection) {
            const char* name = held->name.empty() ? nullptr : held->name.c_str();
            if (!name && !std::getenv("DISPLAY")) return {};
            held->connection = xcb_connect(name, &held->screen);
            if (xcb_connection_has_error(held->connection)) {
                xcb_disconnect(held->connection);
                held->connection = nullptr;
                return {};
            }
        }
        const xcb_screen_t* screen = screenAt(held->connection, held->screen);
        if (!screen) return {};
        return ownWindowRects(held->connection, *screen);
    };
}

std::optional<xcb_window_t> lockerWindow(xcb_connection_t* connection, const xcb_screen_t& screen) {
    auto window = coveringWindow(connection, screen);
    if (!window || !keyboardGrabbedByOther(connection, screen)) return std::nullopt;
    return window;
}

}  // namespace tovrelin::desktop::x11
