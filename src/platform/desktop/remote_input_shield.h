#pragma once
// The mark that shields the local user's own controls (the sharing indicator's stop button) from
// remote presses and keeps them out of what a cover hides: a window property (any type, any value)
// on the window or an ancestor. The indicator sets it; every desktop backend that posts remote input
// or covers the screen honours it, under X11 and GNOME Shell alike.

namespace tovrelin::desktop {

inline constexpr const char* kRemoteInputShield = "_TOVRELIN_REMOTE_INPUT_SHIELD";

}  // namespace tovrelin::desktop
