#pragma once
// A launch as a Wayland launcher begins it, for tests: GTK's launch context on a Wayland desktop asks
// the compositor for an activation token and passes it to the program it starts as the launch's
// id (DESKTOP_STARTUP_ID, and XDG_ACTIVATION_TOKEN in later GLib).

#include <string>

namespace tovrelin::wayland_client {

// An activation token from the compositor at `display` (a socket name in XDG_RUNTIME_DIR), for the
// application `appId`: xdg-activation-v1's get_activation_token, set_app_id and commit, whose "done"
// event carries the token. Throws std::runtime_error where the compositor has no xdg_activation_v1
// or gives none.
std::string requestActivationToken(const std::string& display, const std::string& appId);

}  // namespace tovrelin::wayland_client
