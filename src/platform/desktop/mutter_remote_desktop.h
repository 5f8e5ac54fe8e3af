#pragma once
// GNOME's compositor reached through its own D-Bus services on the session bus: the monitors it
// reports (DisplayConfig), and one sharing at a time, a remote-desktop session with a screen-cast
// stream of every monitor, whose PipeWire nodes carry the pictures and whose calls carry input
// and the clipboard.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/compositor_desktop.h"
#include "platform/desktop/compositor_input.h"
#include "platform/desktop/desktop_displays.h"

typedef struct _GVariant GVariant;

namespace tovrelin::desktop {

inline constexpr const char* kMutterRemoteDesktopName = "org.gnome.Mutter.RemoteDesktop";

class SessionBusThread;

// One remote-desktop session and its screen cast. Calls block for one round trip at most; the
// session ends with the object (or when the compositor closes it).
class MutterSharing final : public CompositorInputTarget {
public:
    ~MutterSharing() override;
    MutterSharing(const MutterSharing&) = delete;
    MutterSharing& operator=(const MutterSharing&) = delete;

    // The PipeWire node of the display's stream; none for a display that is not recorded.
    std::optional<std::uint32_t> node(std::uint32_t displayID) const;
    bool closed() const;

    // Pointer at (x, y) in the display's own pixels.
    bool pointerMotion(std::uint32_t displayID, double x, double y);
    bool pointerMotion(const DesktopDisplay& display, double x, double y) override {
        return pointerMotion(display.id, x, y);
    }
    bool pointerButton(int evdevButton, bool pressed) override;
    // Smooth scroll in pixels (positive: down, right); `finish` ends the gesture.
    bool pointerAxis(const ViewerScroll& scroll) override;
    bool keysym(std::uint32_t keysym, bool pressed) override;
    bool nudgePointer() override;

    // The clipboard's text; none when it holds no text or the read failed.
    std::optional<std::string> readClipboard();
    // Offers the text as the clipboard's content; the compositor asks for it when pasted.
    bool writeClipboard(const std::string& text);

private:
    friend class MutterRemoteDesktop;
    struct State;
    explicit MutterSharing(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// One monitor of the compositor's monitor state, placed in its logical layout.
struct MutterMonitor {
    std::string connector;
    std::string name;
    DesktopRect bounds;  // in the desktop, in logical pixels
    double refreshRate = 0;
    bool primary = false;
};

// org.gnome.Mutter.DisplayConfig.xml, GetCurrentState: serial, monitors, logical monitors, properties.
inline constexpr const char* kMutterCurrentStateType = "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})";

// The monitors of a DisplayConfig GetCurrentState answer, in the order of the logical layout;
// none when the answer is not of that method's type.
std::vector<MutterMonitor> mutterMonitorsOf(GVariant* state);

// The payloads of a sharing's signals (their arguments as one tuple), read as untrusted: none when
// a payload is not of its signal's type.
// org.gnome.Mutter.ScreenCast.Stream, PipeWireStreamAdded (u node_id): the stream's node.
std::optional<std::uint32_t> mutterStreamNodeOf(GVariant* parameters);
// org.gnome.Mutter.RemoteDesktop.Session, SelectionTransfer (s mime_type, u serial): the serial.
std::optional<std::uint32_t> mutterSelectionTransferOf(GVariant* parameters);
// SelectionOwnerChanged (a{sv} options): whether the session owns the clipboard now (its
// "session-is-owner", false when unsaid or not a boolean).
std::optional<bool> mutterSessionOwnsSelection(GVariant* parameters);

class MutterRemoteDesktop {
public:
    // A private connection to the session bus. Throws DesktopError::unavailable without a bus or
    // without the compositor's services on it.
    MutterRemoteDesktop();
    ~MutterRemoteDesktop();

    // The monitors as the compositor reports them now (a round trip). Ids stay with a connector.
    std::vector<DesktopDisplay> readMonitors(std::uint32_t& mainID);

    // Starts a new sharing of every monitor; waits (up to a few seconds) for its streams' nodes.
    // Throws DesktopError::unavailable when the compositor refuses.
    std::unique_ptr<MutterSharing> share(const std::function<void()>& closed);

    // Called (on the bus thread) when the monitors changed.
    void onMonitorsChanged(std::function<void()> changed);

private:
    std::shared_ptr<SessionBusThread> bus_;
    mutable std::mutex mutex_;
    ConnectorIds ids_;
};

}  // namespace tovrelin::desktop
