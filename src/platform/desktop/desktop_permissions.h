#pragma once
// Whether this process may read the screen and post input. On X11 both come down to having a
// usable display connection with the needed extensions; a backend that needs the user's consent
// asks through the request calls.

namespace tovrelin::desktop {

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
};

}  // namespace tovrelin::desktop
