#pragma once
// What the screen service and its concerns both use, kept here so that a concern needs nothing of
// the service's header: the performance log and the platform hooks.

#include <functional>
#include <string>

namespace tovrelin {
class Logger;
}

namespace tovrelin::remote_host {

// Timings of stills, stream frames, captures and input, at debug level.
const Logger& remoteDesktopPerformanceLog();

// Platform hooks; each defaults to the desktop layer's answer and may be replaced.
struct RemoteDesktopHooks {
    std::function<bool()> captureAvailable;
    std::function<bool()> controlAvailable;
    // Locked for access decisions (an unknown lock state counts as unlocked).
    std::function<bool()> locked;
    // Locked as the lock service positively says; the only basis for typing an unlock password.
    std::function<bool()> positivelyLocked;
    std::function<double()> tokenClock;
    std::function<bool()> wakeDisplay;
    std::function<void(const std::string&)> unlockInput;
};

}  // namespace tovrelin::remote_host
