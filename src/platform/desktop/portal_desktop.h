#pragma once
// The desktop of a Wayland session whose compositor is not GNOME's, through the desktop portal's
// screen cast: displays from the compositor's outputs (followed as they come and go), frames from the PipeWire remote
// the portal hands out. One portal session serves input, the display wake and the first capture, and ends once no
// capture reads it, input holds no button or key pressed through it and input has not used it for a moment; a further
// capture gets a session of its own. The portal's
// restore token is kept in the app's settings so that the user consents once, and a token that no longer works is
// dropped, so the next start asks again. The compositor closing a session is the person's stop: none starts again
// until they allow it.
// Where the portal offers remote desktop (a keyboard and a pointer) and can keep its consent (version 2), the sessions
// are remote-desktop sessions and input goes through them; elsewhere the screen is view-only. The clipboard and
// unlocking are refused either way.

#include "base/defaults.h"
#include "base/main_loop.h"
#include "platform/desktop/desktop_platform.h"
#include "platform/desktop/desktop_session.h"
#include "platform/desktop/portal_screen_cast.h"

namespace tovrelin::desktop {

// The settings key of the portal's restore token.
inline constexpr const char* kPortalRestoreTokenKey = "remoteDesktop.portalRestoreToken";

// `features`: what probePortal() found; `settings` outlives the platform; `session`: the Wayland
// display whose outputs and keymap are read, and where the sharing indicator's X display is. Throws
// DesktopError::unavailable when the session names no Wayland display, the compositor cannot be
// reached or the portal has no screen cast.
DesktopPlatform makePortalDesktopPlatform(
    MainLoop& loop, UserDefaults& settings, const PortalFeatures& features,
    const DesktopSessionEnvironment& session = DesktopSessionEnvironment::current());

}  // namespace tovrelin::desktop
