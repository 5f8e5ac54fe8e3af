#pragma once
// What a screen locker without a lock service looks like on X: an unmanaged window on top of all
// others that covers the whole screen while another client holds the keyboard grab (i3lock, slock,
// xsecurelock). A menu or a drag holds the grab too, but does not cover the screen.
//
// Windows of this application (marked with kRemoteInputShield, on the window or
// on the client window a window manager's frame holds) are never evidence either way: they are
// passed over when looking for the topmost window, so that showing one cannot hide a locker.
//
// Plain xcb, so that Qt's connection and an Xlib one (through XGetXCBConnection) can both ask.
// Every call makes round trips: never on the main loop.

#include <xcb/xcb.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/desktop_geometry.h"

namespace tovrelin::desktop::x11 {

// The window carries the mark of this application's windows, or holds a client window that does.
bool ownWindow(xcb_connection_t* connection, xcb_window_t window);

// The topmost viewable child of the screen's root that is not ours, when it is unmanaged and
// covers the whole screen.
std::optional<xcb_window_t> coveringWindow(xcb_connection_t* connection, const xcb_screen_t& screen);

// Another client holds the keyboard grab, so typed keys reach it and nothing else. Tested by
// trying the grab: when nobody held it, it is given straight back. False on a lost connection.
bool keyboardGrabbedByOther(xcb_connection_t* connection, const xcb_screen_t& screen);

// Both of the above: a locker has the screen.
std::optional<xcb_window_t> lockerWindow(xcb_connection_t* connection, const xcb_screen_t& screen);

// The places of this application's viewable top-level windows in root coordinates (a window
// manager's frame counted whole).
std::vector<DesktopRect> ownWindowRects(xcb_connection_t* connection, const xcb_screen_t& screen);

// The same asked of the X server `displayName` ("" = $DISPLAY) at each call, on a connection made
// at the first call and again after it was lost; none without a server. For one thread at a time:
// a compositor's input queue asks it where the sharing indicator, an Xwayland window, is.
std::function<std::vector<DesktopRect>()> ownWindowsOf(std::string displayName);

// Screen `number` of the connection, or none when there is no such screen or the connection is lost.
const xcb_screen_t* screenAt(xcb_connection_t* connection, int number);

}  // namespace tovrelin::desktop::x11
