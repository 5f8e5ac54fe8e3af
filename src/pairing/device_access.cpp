/*
 * Converts access rights to and from their text, with fromText searching text() so each spelling
 * stands once.
 */
#include "pairing/device_access.h"

namespace tovrelin::pairing {

std::string_view DirectDeviceAccess::text() const {
    switch (value_) {
        case full: return "full";
        case screenControl: return "screenControl";
        case screenView: return "screenView";
        case paused: return "paused";
    }
    // Reached by a value outside the enum, which reads as no rights.
    return "paused";
}

std::optional<DirectDeviceAccess> DirectDeviceAccess::fromText(std::string_view text) {
    for (Value value : allCases) {
        if (DirectDeviceAccess(value).text() == text) return DirectDeviceAccess(value);
    }
    return std::nullopt;
}

}  // namespace tovrelin::pairing
