#pragma once
// The desktop's current pointer image.

#include <cstdint>
#include <optional>

#include "base/bytes.h"

namespace tovrelin::desktop {

struct CursorImage {
    std::int64_t width = 0;  // pixels
    std::int64_t height = 0;
    double hotspotX = 0;
    double hotspotY = 0;
    Bytes argb;                // width × height premultiplied ARGB pixels, 4 bytes each, row by row
    std::uint64_t serial = 0;  // changes whenever the server's image changes; 0 when it cannot tell

    bool operator==(const CursorImage&) const = default;
};

class CursorSource {
public:
    virtual ~CursorSource() = default;
    // None when there is no pointer image to read now.
    virtual std::optional<CursorImage> current() = 0;
};

}  // namespace tovrelin::desktop
