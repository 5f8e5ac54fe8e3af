#pragma once
// Whether this process may read the screen and post input. On X11 both come down to having a
// usable display connection with the needed extensions; a backend that needs the user's consent
// asks through the request calls.

#include <functional>
#include <optional>

#include "base/published.h"

namespace tovrelin::desktop {

// Why the desktop did not let its screen be recorded when it was last asked.
enum class CaptureRefusal {
    screenCastRefused,  // the desktop (its portal, or the user at its dialog) refused the screen cast
    noRenderNode,       // the portal cannot record without a graphics render node, and there is none
};

class DesktopPermissions {
public:
    virtual ~DesktopPermissions() = default;
    // Screen capture allowed now, without asking anyone.
    virtual bool captureAvailable() const = 0;
    // Asks for capture access where the platform has a prompt; answers the outcome.
    virtual bool requestCaptureAccess() = 0;
    // Posting input allowed now, without asking.
    virtual bool controlAvailable() const = 0;
    // The same, allowed to show the platform's prompt.
    virtual bool requestControlAccess() = 0;
    // The desktop can be shown but never controlled from here (the compositor offers no remote
    // input): asking again or granting a permission does not change that.
    virtual bool viewOnly() const { return false; }
    // Set while the desktop's last answer to a capture was a refusal; captureAvailable() answers
    // false meanwhile, and requestCaptureAccess() lets the next capture ask again.
    virtual std::optional<CaptureRefusal> captureRefusal() const { return std::nullopt; }
    // Runs `stopped` on the main loop when the person at the computer ends the sharing with the
    // desktop's own control (GNOME's stop in its top bar, the compositor closing a portal session).
    // From then captureAvailable() answers false and nothing is shared until requestCaptureAccess().
    // A desktop without such a control never calls it.
    [[nodiscard]] virtual Subscription onStoppedAtComputer(std::function<void()>) { return {}; }
};

}  // namespace tovrelin::desktop
