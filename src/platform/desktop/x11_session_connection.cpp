#include "platform/desktop/x11_session_connection.h"

#include <X11/Xlib.h>

namespace tovrelin::desktop {

X11SessionConnection::X11SessionConnection(const std::string& displayName) : display_(x11::openDisplay(displayName)) {}

X11SessionConnection::~X11SessionConnection() = default;

}  // namespace tovrelin::desktop
