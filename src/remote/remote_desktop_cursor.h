#pragma once
// The host's pointer report during a stream, and one entry of the host's display list.

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/json.h"
#include "remote/remote_desktop_input.h"

namespace tovrelin::remote {

struct RemoteDesktopCursor {
    static constexpr std::int64_t maximumImageBytes = 262144;

    std::optional<RemoteDesktopPoint> position;  // absent while the pointer is on another display
    std::int64_t shape = 0;                      // names the image; later cursors may reuse it
    std::optional<Bytes> image;                  // PNG
    std::optional<double> width;                 // points
    std::optional<double> height;
    std::optional<double> hotspotX;
    std::optional<double> hotspotY;

    bool valid() const;

    Json toJson() const;  // JsonError for a non-finite number
    static RemoteDesktopCursor fromJson(const Json& json);

    bool operator==(const RemoteDesktopCursor&) const = default;
};

struct RemoteDesktopDisplay {
    std::uint32_t id = 0;  // the system's display identifier
    std::string name;
    std::int64_t width = 0;   // points
    std::int64_t height = 0;  // points

    void validate() const;  // RemoteDesktopError::invalid

    Json toJson() const;
    static RemoteDesktopDisplay fromJson(const Json& json);

    bool operator==(const RemoteDesktopDisplay&) const = default;
};

}  // namespace tovrelin::remote
