#pragma once
// The display list a viewer asks for: every record checked before it is sent.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/desktop_displays.h"
#include "remote/remote_desktop_cursor.h"

namespace tovrelin::remote_host {

inline constexpr std::size_t kMaximumListedDisplays = 32;
inline constexpr std::size_t kMaximumDisplayNameCharacters = 64;
inline constexpr std::size_t kMaximumDisplayNameBytes = 256;  // what a display record may carry

// At most `characters` user-perceived characters and `bytes` bytes of UTF-8, cut only between
// characters. Malformed UTF-8 becomes U+FFFD first.
std::string cutDisplayName(std::string_view name, std::size_t characters = kMaximumDisplayNameCharacters,
                           std::size_t bytes = kMaximumDisplayNameBytes);

// The main display first, then the others by number, at most 32. Displays that are switched off,
// have no number, or whose size a record cannot carry (0, or over its limit) are left out; a
// display without a usable name is "Display <position>".
std::vector<remote::RemoteDesktopDisplay> displayRecords(const std::vector<desktop::DesktopDisplay>& displays,
                                                         std::uint32_t mainDisplayID);

}  // namespace tovrelin::remote_host
