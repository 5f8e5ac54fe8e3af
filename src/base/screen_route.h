#pragma once
// The two routes by which a paired device reaches this computer, and the command with which it
// reads what it may do on each. The SSH channel puts the command into the device's forced command
// and the screen host writes the file it reads: both need them, neither needs the other.

#include <array>
#include <string>
#include <string_view>

#include "base/uuid.h"

namespace tovrelin {

enum class ScreenRoute { lan, wan };
inline constexpr std::array<ScreenRoute, 2> allScreenRoutes{ScreenRoute::lan, ScreenRoute::wan};

// "lan" or "wan".
std::string_view screenRouteName(ScreenRoute route);

// cat "$HOME/Library/Application Support/Tovrelin/Direct/screen-<lower-case id>-<route>.json"
std::string screenDescriptorReadCommand(const Uuid& deviceID, ScreenRoute route);

}  // namespace tovrelin
