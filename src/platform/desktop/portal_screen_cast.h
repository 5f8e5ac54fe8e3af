#pragma once
// The desktop portal's screen cast (org.freedesktop.portal.ScreenCast, through xdg-desktop-portal):
// the way a Wayland compositor other than GNOME's lets a program record a monitor. Every call
// answers through a Request object's Response signal; the session hands out a PipeWire remote
// whose nodes carry the pictures. With persist mode "until revoked" the portal returns a restore
// token, which, given back at the next start, spares the user the consent dialog.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/desktop_error.h"
#include "platform/desktop/desktop_geometry.h"

typedef struct _GVariant GVariant;

namespace tovrelin::desktop {

inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";

class SessionBusThread;

// What the session bus's portal offers; none of it when no portal answers.
struct PortalFeatures {
    bool screenCast = false;  // org.freedesktop.portal.ScreenCast answers
    // org.freedesktop.portal.RemoteDesktop answers and offers both a keyboard and a pointer.
    bool remoteDesktop = false;
    std::uint32_t cursorModes = 0;           // AvailableCursorModes: 1 hidden, 2 embedded, 4 metadata
    std::uint32_t version = 0;               // the screen cast interface's version
    std::uint32_t remoteDesktopVersion = 0;  // 2 and later keep a remote-desktop session's consent
};

inline constexpr std::uint32_t kPortalKeyboard = 1;  // RemoteDesktop device types
inline constexpr std::uint32_t kPortalPointer = 2;

// Asks the session bus's portal (started by the bus if it is not running). Blocks for a few round
// trips at most.
PortalFeatures probePortal();

// Whether the machine has a DRM render node (/dev/dri/renderD*). xdg-desktop-portal-wlr cannot
// record without one: sway then draws with pixman, its screen copy offers shared-memory buffers
// only, and the portal (0.7, which also wants a DMA-BUF format) ends every Start with response 2.
bool hasRenderNode();

// The portal answered the session's Start with a refusal: `response` 1 the user cancelled, 2 the
// request ended otherwise (org.freedesktop.portal.Request, Response).
class PortalStartRefused : public DesktopError {
public:
    explicit PortalStartRefused(std::uint32_t response)
        : DesktopError(DesktopErrorCase::unavailable), response(response) {}
    std::uint32_t response;
};

struct PortalStream {
    std::uint32_t node = 0;
    std::optional<DesktopPoint> position;  // the monitor's place in the desktop, when the portal says it
    std::int64_t width = 0;                // its size, 0 when not said
    std::int64_t height = 0;
};

// What the portal's Start answered (its Response's results): the streams, the token that restores
// the choice, and the devices a remote-desktop session was granted.
struct PortalStartResults {
    std::vector<PortalStream> streams;
    std::optional<std::string> restoreToken;
    std::uint32_t devices = 0;
};
PortalStartResults portalStartOf(GVariant* results);

// One screen-cast session, or a remote-desktop session with its screen cast; closed with the object.
class PortalScreenCastSession {
public:
    ~PortalScreenCastSession();
    PortalScreenCastSession(const PortalScreenCastSession&) = delete;
    PortalScreenCastSession& operator=(const PortalScreenCastSession&) = delete;

    const std::vector<PortalStream>& streams() const { return streams_; }
    // The token that restores this choice at the next start; none when the portal gave none.
    const std::optional<std::string>& restoreToken() const { return restoreToken_; }
    // A new descriptor of the session's PipeWire remote (the caller owns it); -1 when refused.
    int openPipeWireRemote();
    // The portal (or the compositor) ended the session.
    bool closed() const;

    // A remote-desktop session's input (blocking, one round trip each); false when refused. The
    // pointer's position is in the stream's own coordinates; buttons are evdev codes.
    bool controls() const { return devices_ == (kPortalKeyboard | kPortalPointer); }
    bool pointerMotionAbsolute(std::uint32_t node, double x, double y);
    bool pointerButton(int evdevButton, bool pressed);
    bool pointerAxis(double dx, double dy, bool finish);
    // `axis`: 0 vertical, 1 horizontal; positive steps scroll down or right.
    bool pointerAxisDiscrete(std::uint32_t axis, int steps);
    bool keyboardKeysym(std::uint32_t keysym, bool pressed);
    // A relative pointer motion by (dx, dy).
    bool pointerMotionRelative(double dx, double dy);

private:
    friend class PortalScreenCast;
    PortalScreenCastSession(std::shared_ptr<SessionBusThread> bus, std::string path, std::function<void()> onClosed);
    bool notify(const char* method, GVariant* parameters);
    static GVariant* noOptions();

    std::shared_ptr<SessionBusThread> bus_;
    std::string path_;
    std::vector<PortalStream> streams_;
    std::optional<std::string> restoreToken_;
    std::uint32_t devices_ = 0;  // the input devices the user granted
    unsigned subscription_ = 0;
    std::shared_ptr<std::mutex> mutex_;
    std::shared_ptr<bool> closed_;
};

class PortalScreenCast {
public:
    // A private connection to the session bus. Throws DesktopError::unavailable without one.
    PortalScreenCast();
    ~PortalScreenCast();

    // Starts a session recording one monitor: with `restoreToken` the portal may skip its dialog.
    // `cursorMode` is one of the portal's cursor modes (0: the portal's default). With `control`
    // it is a remote-desktop session that also takes the keyboard and the pointer. Waits for the
    // user's answer; throws PortalStartRefused when the portal refuses the start or the user
    // cancels, DesktopError::unavailable when an earlier step fails. `closed` runs (on the bus's
    // thread) when the portal or the compositor ends the session, not when we close it.
    std::unique_ptr<PortalScreenCastSession> start(const std::optional<std::string>& restoreToken,
                                                   std::uint32_t cursorMode, bool control = false,
                                                   std::function<void()> closed = {});

private:
    std::shared_ptr<SessionBusThread> bus_;
    std::string sender_;  // our unique name as the portal spells it in object paths
    std::uint64_t nextToken_ = 0;
};

}  // namespace tovrelin::desktop
