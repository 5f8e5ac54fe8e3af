#pragma once
// A Wayland connection read on a thread of its own, for watches that follow what the compositor
// announces (outputs, the keymap).

#include <poll.h>
#include <wayland-client.h>

namespace tovrelin::desktop {

// Dispatches the connection's events as they come, until `stop` (an eventfd) is written or the
// compositor goes; what the events told stays as last told.
inline void dispatchWaylandEvents(wl_display* connection, int stop) {
    pollfd fds[2] = {{wl_display_get_fd(connection), POLLIN, 0}, {stop, POLLIN, 0}};
    while (true) {
        while (wl_display_prepare_read(connection) != 0) {
            if (wl_display_dispatch_pending(connection) < 0) return;
        }
        wl_display_flush(connection);
        fds[0].revents = fds[1].revents = 0;
        if (::poll(fds, 2, -1) < 0) {
            wl_display_cancel_read(connection);
            continue;
        }
        if (fds[1].revents || (fds[0].revents & (POLLERR | POLLHUP))) {
            wl_display_cancel_read(connection);
            return;
        }
        if (wl_display_read_events(connection) < 0) return;
        if (wl_display_dispatch_pending(connection) < 0) return;
    }
}

}  // namespace tovrelin::desktop
