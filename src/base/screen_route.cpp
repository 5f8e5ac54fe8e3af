#include "base/screen_route.h"

namespace tovrelin {

std::string_view screenRouteName(ScreenRoute route) { return route == ScreenRoute::lan ? "lan" : "wan"; }

std::string screenDescriptorReadCommand(const Uuid& deviceID, ScreenRoute route) {
    std::string command = "cat \"$HOME/Library/Application Support/Tovrelin/Direct/screen-";
    command += deviceID.lowerString();
    command += "-";
    command += screenRouteName(route);
    command += ".json\"";
    return command;
}

}  // namespace tovrelin
