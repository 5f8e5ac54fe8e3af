#pragma once
// The display list a viewer asks for: every record checked before it is sent.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "platform/desktop/desktop_displays.h"
#include "remote/remote_desktop_cursor.h"
#include "remote/remote_desktop_message.h"
#include "remote_host/remote_desktop_viewers.h"

namespace tovrelin::remote_host {

// The display list that pictures, streams and input work from, cached for 5 s: every input and every
// stream pass asks, and a fresh answer may cost a round trip to the display server where the
// desktop does not keep the list itself. A display change drops it. Held by the service; main loop
// only.
class RemoteDesktopDisplayCache {
public:
    static constexpr double kSeconds = 5;

    RemoteDesktopDisplayCache(std::shared_ptr<desktop::DesktopDisplays> displays, const Clock& clock)
        : displays_(std::move(displays)), clock_(clock) {}

    // The list, fetched afresh when forced, stale, or missing the wanted display.
    std::vector<desktop::DesktopDisplay> current(std::optional<std::uint32_t> containing, bool forceRefresh);
    std::optional<desktop::DesktopDisplay> display(std::uint32_t displayID);
    // Kept with the list and dropped with it.
    std::uint32_t mainDisplayID();
    // The display a request captures from `content`: the requested one when listed, else the main
    // display.
    std::optional<desktop::DesktopDisplay> captured(const std::vector<desktop::DesktopDisplay>& content,
                                                    std::uint32_t requested);
    void drop();

private:
    std::shared_ptr<desktop::DesktopDisplays> displays_;
    const Clock& clock_;
    std::optional<std::vector<desktop::DesktopDisplay>> content_;
    double fetchedAt_ = -std::numeric_limits<double>::infinity();
    std::optional<std::uint32_t> mainDisplay_;
};

// A viewer's displaysRequest: remote_desktop_displays', held by the service, on the main loop. Its
// only state is the service's display cache, which a fresh request drops.
class RemoteDesktopDisplayRequests {
public:
    RemoteDesktopDisplayRequests(RemoteDesktopDisplayCache& cache, std::shared_ptr<desktop::DesktopDisplays> displays,
                                 ViewerReplies& replies, const ViewerAccess& access)
        : cache_(cache), displays_(std::move(displays)), replies_(replies), access_(access) {}

    void handle(const remote::RemoteDesktopMessage& message, const ClientRef& client, RequestDone done);

private:
    RemoteDesktopDisplayCache& cache_;
    std::shared_ptr<desktop::DesktopDisplays> displays_;
    ViewerReplies& replies_;
    const ViewerAccess& access_;
};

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
