#pragma once
// Declaring remote user activity, so that a sleeping or blanked display wakes; it stays on for the
// session's usual idle time after the declaration (or after the viewer's last input).

#include <cstdint>
#include <string>

namespace tovrelin::desktop {

class DisplayWake {
public:
    virtual ~DisplayWake() = default;
    // Declares activity under `name`, renewing the assertion `assertionID` names (0: none yet) and
    // storing the assertion's id there. False when the declaration failed.
    virtual bool declareActivity(const std::string& name, std::uint32_t& assertionID) = 0;
    // Releases the assertion and sets the id to 0; nothing when it is 0.
    virtual void release(std::uint32_t& assertionID) = 0;
};

}  // namespace tovrelin::desktop
