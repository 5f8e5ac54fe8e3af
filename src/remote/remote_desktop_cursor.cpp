/*
 * Converts the pointer report and a display entry to and from JSON, and checks their ranges.
 * Reading and checking are separate steps: fromJson tests the form and does not apply the limits
 * below, so a caller that relies on them must call valid or validate afterwards. The cursor check
 * answers with a bool, while the display check throws.
 */
#include "remote/remote_desktop_cursor.h"

#include <cmath>
#include <limits>

#include "base/base64.h"
#include "remote/remote_desktop_error.h"
#include "remote/remote_json.h"

namespace tovrelin::remote {

namespace {

// One bound for width, height and both hotspot coordinates.
constexpr double kMaximumCursorExtent = 512;
constexpr std::size_t kMaximumDisplayNameBytes = 256;
constexpr std::int64_t kMaximumDisplayExtent = 32768;

// An absent value passes, and both ends of the range, 0 and 512, are allowed.
bool extentValid(const std::optional<double>& value) {
    return !value || (std::isfinite(*value) && *value >= 0 && *value <= kMaximumCursorExtent);
}

}  // namespace

bool RemoteDesktopCursor::valid() const {
    if (position && !position->valid()) return false;
    // Only the byte count matters here: an empty image passes, and the content is not examined as
    // PNG.
    if (image && image->size() > static_cast<std::size_t>(maximumImageBytes)) return false;
    // Each number is judged alone, so a hotspot at 300 with a width of 16 is still valid.
    return extentValid(width) && extentValid(height) && extentValid(hotspotX) && extentValid(hotspotY);
}

Json RemoteDesktopCursor::toJson() const {
    Json json = Json::object();
    if (position) json["position"] = position->toJson();
    json["shape"] = shape;
    if (image) json["image"] = base64Encode(*image);
    // JSON has no form for NaN or infinity, so such a number throws instead of being written.
    if (width) json["width"] = finiteNumberJson(*width, "cursor.width");
    if (height) json["height"] = finiteNumberJson(*height, "cursor.height");
    if (hotspotX) json["hotspotX"] = finiteNumberJson(*hotspotX, "cursor.hotspotX");
    if (hotspotY) json["hotspotY"] = finiteNumberJson(*hotspotY, "cursor.hotspotY");
    return json;
}

RemoteDesktopCursor RemoteDesktopCursor::fromJson(const Json& json) {
    JsonObjectReader reader(json, "cursor");
    RemoteDesktopCursor cursor;
    if (const Json* value = reader.optionalValue("position")) cursor.position = RemoteDesktopPoint::fromJson(*value);
    // The one required field: without it reading throws, whereas a missing or null image or width
    // is simply absent.
    cursor.shape = reader.integer("shape");
    cursor.image = reader.optionalBase64("image");
    cursor.width = reader.optionalNumber("width");
    cursor.height = reader.optionalNumber("height");
    cursor.hotspotX = reader.optionalNumber("hotspotX");
    cursor.hotspotY = reader.optionalNumber("hotspotY");
    return cursor;
}

void RemoteDesktopDisplay::validate() const {
    // The name is measured in bytes, not characters.
    bool ok = id != 0 && !name.empty() && name.size() <= kMaximumDisplayNameBytes && width >= 1 &&
              width <= kMaximumDisplayExtent && height >= 1 && height <= kMaximumDisplayExtent;
    if (!ok) throw RemoteDesktopError::invalid();
}

Json RemoteDesktopDisplay::toJson() const {
    Json json = Json::object();
    json["id"] = id;
    json["name"] = name;
    json["width"] = width;
    json["height"] = height;
    return json;
}

RemoteDesktopDisplay RemoteDesktopDisplay::fromJson(const Json& json) {
    JsonObjectReader reader(json, "display");
    RemoteDesktopDisplay display;
    // The bound is enforced before the cast, so 4,294,967,296 throws instead of wrapping to 0. An
    // id of 0 is accepted here and refused by validate.
    display.id = static_cast<std::uint32_t>(
        jsonUnsigned(reader.value("id"), std::numeric_limits<std::uint32_t>::max(), "display.id"));
    display.name = reader.string("name");
    display.width = reader.integer("width");
    display.height = reader.integer("height");
    return display;
}

}  // namespace tovrelin::remote
