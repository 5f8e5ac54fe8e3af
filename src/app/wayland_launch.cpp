/*
 * Opens a Wayland connection of its own on a socket path, looks for gtk_shell1 among the
 * compositor's globals, and sends it one set_startup_id per launch id. Two roundtrips share one
 * deadline: the first brings in the globals, the second confirms that the requests were read. A
 * failed connection or a missing answer throws, while a compositor without the global gives false.
 * The proxies and the connection last no longer than the call.
 */
#include "app/wayland_launch.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace tovrelin::app {

namespace {

// gtk_shell1 of GTK's protocol "gtk" (gtk-shell.xml, as mutter's src/wayland/protocol/ has it):
// requests get_gtk_surface(new_id gtk_surface1, object wl_surface), set_startup_id(string,
// allow-null), system_bell(object gtk_surface1, allow-null); event capabilities(uint). Bound at
// version 1, where all three requests are; only set_startup_id is sent.
const wl_interface* const kUntyped[] = {nullptr, nullptr};
// An entry's position is its opcode on the wire, so set_startup_id has to stay second. The types
// array needs a slot per argument, two for "no"; a null slot names no interface.
const wl_message kGtkShellRequests[] = {
    {"get_gtk_surface", "no", const_cast<const wl_interface**>(kUntyped)},
    {"set_startup_id", "?s", const_cast<const wl_interface**>(kUntyped)},
    {"system_bell", "?o", const_cast<const wl_interface**>(kUntyped)},
};
const wl_message kGtkShellEvents[] = {{"capabilities", "u", const_cast<const wl_interface**>(kUntyped)}};
// The 3 and the 1 are the lengths of the two tables and have to follow them.
const wl_interface kGtkShell = {"gtk_shell1", 1, 3, kGtkShellRequests, 1, kGtkShellEvents};
constexpr std::uint32_t kSetStartupId = 1;

struct DisplayDeleter {
    void operator()(wl_display* display) const { wl_display_disconnect(display); }
};

// wl_display_roundtrip with a bound: the compositor's answer to a sync, events dispatched on the way.
bool roundtrip(wl_display* display, std::chrono::steady_clock::time_point deadline) {
    bool done = false;
    wl_callback* sync = wl_display_sync(display);
    static const wl_callback_listener listener = {
        [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
    wl_callback_add_listener(sync, &listener, &done);
    pollfd fd{wl_display_get_fd(display), POLLIN, 0};
    while (!done) {
        // Fails while events already read sit undispatched; those go first, or poll could sleep
        // although the answer has arrived.
        if (wl_display_prepare_read(display) != 0) {
            if (wl_display_dispatch_pending(display) < 0) break;
            continue;
        }
        // A full send buffer (EAGAIN) does not end the wait. A prepared read has to be either
        // carried out or cancelled, hence the cancel on both ways out below.
        if (wl_display_flush(display) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(display);
            break;
        }
        // Worked out anew on each pass, so unrelated events cannot stretch the wait. The cast cuts
        // fractions off: 1.7 ms left polls for 1, and less than 1 ms counts as expired.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        fd.revents = 0;
        if (left.count() <= 0 || ::poll(&fd, 1, int(left.count())) <= 0 || (fd.revents & (POLLERR | POLLHUP))) {
            wl_display_cancel_read(display);
            break;
        }
        if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0) break;
    }
    // Needed after a failure too: a late answer would otherwise write to `done` once this frame is
    // gone.
    wl_callback_destroy(sync);
    return done;
}

}  // namespace

std::string waylandSocketFromEnvironment() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (!name || !*name) return {};
    if (name[0] == '/') return name;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return {};
    return std::string(runtime) + "/" + name;
}

bool endLaunchesOnWayland(const std::string& socket, const std::vector<std::string>& ids,
                          std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equal length is refused as well, since the closing zero, left by the zeroed struct, needs
    // its byte.
    if (socket.empty() || socket.size() >= sizeof address.sun_path) {
        throw std::runtime_error("no usable Wayland socket path: \"" + socket + "\"");
    }
    std::memcpy(address.sun_path, socket.c_str(), socket.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Taken before close(), which may overwrite errno.
        const std::string reason = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot reach the Wayland compositor at " + socket + ": " + reason);
    }
    // The connection owns the socket from here on; one that fails has closed it already.
    std::unique_ptr<wl_display, DisplayDeleter> display(wl_display_connect_to_fd(fd));
    if (!display) throw std::runtime_error("cannot reach the Wayland compositor at " + socket);
    struct Found {
        wl_registry* registry = nullptr;
        wl_proxy* shell = nullptr;
    } found;
    found.registry = wl_display_get_registry(display.get());
    static const wl_registry_listener listener = {
        [](void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
            auto* found = static_cast<Found*>(data);
            // Takes the first match, so a second announcement cannot replace a proxy that still
            // has to be destroyed.
            if (!found->shell && std::strcmp(interface, kGtkShell.name) == 0) {
                found->shell = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &kGtkShell, 1));
            }
        },
        [](void*, wl_registry*, std::uint32_t) {}};
    wl_registry_add_listener(found.registry, &listener, &found);
    const bool listed = roundtrip(display.get(), deadline);
    bool sent = false;
    // Lacking the global is an answer too: `answered` stays true and `sent` false, which returns
    // false instead of throwing.
    bool answered = listed;
    if (listed && found.shell) {
        for (const std::string& id : ids) {
            wl_proxy_marshal_flags(found.shell, kSetStartupId, nullptr, 1, 0, id.c_str());
        }
        // Answered once the compositor has read them: a hang-up right after could drop them unread.
        answered = roundtrip(display.get(), deadline);
        sent = answered;
    }
    // Proxies go before the display they belong to, and before the throw, which would skip them.
    if (found.shell) wl_proxy_destroy(found.shell);
    wl_registry_destroy(found.registry);
    if (!answered) throw std::runtime_error("the Wayland compositor at " + socket + " did not answer");
    return sent;
}

}  // namespace tovrelin::app
