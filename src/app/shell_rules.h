#pragma once
// The small decisions of the shell and its views, kept apart from any widget so they can be
// checked one case at a time. Rectangles are in screen coordinates with y running down.

#include <optional>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "pairing/device_access.h"
#include "host_store/host_state.h"
#include "pairing/pairing_request.h"

namespace tovrelin::app {

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    double left() const { return x; }
    double top() const { return y; }
    double right() const { return x + width; }
    double bottom() const { return y + height; }
    double midX() const { return x + width / 2; }
    bool operator==(const Rect&) const = default;
};

struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

inline constexpr double kPanelGap = 4;

// Where the panel opens for a tray icon at `button` on a screen whose usable area is `visible`:
// centred under the icon, kept inside the screen horizontally (right edges line up when the panel
// is wider), 4 points below it. A tray at the bottom of the screen has no room below, so there the
// panel opens 4 points above the icon instead, never above the screen's top.
Point panelOrigin(const Rect& button, const Rect& visible, double width, double height);

// The panel's new frame when its content reports `width` x `height`, or nothing when the report
// is ignored (an empty size, or a change of 0.5 points or less). A visible panel keeps its top
// edge, moving up only as far as needed to stay above the bottom of the screen.
std::optional<Rect> resizedPanel(const Rect& frame, double width, double height, bool visible,
                                 const std::optional<Rect>& visibleFrame);

enum class StatusIcon { idle, active, connected };
// A connected viewer wins over sharing.
StatusIcon statusIcon(bool sharing, bool screenConnected);

enum class RegistrationStep { invitation, request, waiting, completed };
RegistrationStep registrationStep(bool lastPaired, bool pending, bool approved);

// The paired device whose key made the pending request, if any.
// Pointers, not optionals: the result points into `state`, which must outlive it.
const host_store::DirectRegisteredDevice* existingDevice(const host_store::DirectHostState* state,
                                                         const pairing::DirectPairingRequest* pending);
// The access offered for a new request: the paired device's own, else screen control.
pairing::DirectDeviceAccess defaultAccess(const host_store::DirectRegisteredDevice* existing);
// The picker's options in order; "paused" only for a paired device that is paused.
std::vector<pairing::DirectDeviceAccess> accessOptions(const host_store::DirectRegisteredDevice* existing);

// What a device's access with control needs besides: the person's own "Allow Keyboard & Mouse
// Control" (Settings > Access, off by default). While that is off such a device gets no control,
// and where an access is approved or shown this Korean text says so; nothing otherwise.
std::optional<std::string_view> controlSwitchNote(pairing::DirectDeviceAccess access, bool controlAllowed);

// Whether the first-run window opens at launch.
bool shouldShowOnboarding(const std::optional<host_store::DirectHostState>& state, bool onboardingFinished);

}  // namespace tovrelin::app
