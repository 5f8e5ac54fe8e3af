#pragma once
// The end of a launch's feedback on a Wayland compositor, for a start or a hand-over that has no
// Wayland window of its own to activate with the launch's token: an X client of the session's
// Xwayland, or a start that shows only its tray item.

#include <chrono>
#include <string>
#include <vector>

namespace tovrelin::app {

// The compositor's socket as the environment names it (WAYLAND_DISPLAY, a name in XDG_RUNTIME_DIR
// or a path); empty when there is none. Read on the GUI thread, where the environment is changed.
std::string waylandSocketFromEnvironment();

// Tells the compositor at `socket` that the launches `ids` have started, through gtk_shell1's
// set_startup_id (GNOME's mutter completes the startup sequence of that id there, whichever
// launcher made it). Returns false, without an error, where the compositor has no gtk_shell1;
// throws std::runtime_error when it cannot be reached or does not answer within `limit`.
// Blocking: for a worker.
bool endLaunchesOnWayland(const std::string& socket, const std::vector<std::string>& ids,
                          std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace tovrelin::app
