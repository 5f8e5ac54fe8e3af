/*
 * Maps each error case to the fixed text that RemoteDesktopError hands its base class.
 */
#include "remote/remote_desktop_error.h"

namespace tovrelin::remote {

const char* remoteDesktopErrorName(RemoteDesktopErrorCase errorCase) {
    switch (errorCase) {
        case RemoteDesktopErrorCase::invalid: return "invalid";
        case RemoteDesktopErrorCase::disconnected: return "disconnected";
        case RemoteDesktopErrorCase::unavailable: return "unavailable";
    }
    // Reached only for a value outside the enum.
    return "invalid";
}

}  // namespace tovrelin::remote
