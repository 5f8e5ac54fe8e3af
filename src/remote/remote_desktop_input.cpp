/*
 * Turns viewer input events into JSON and back, and decides which of them are acceptable. Decoding
 * and validation are separate steps: fromJson() checks names, types and required fields, but not
 * point ranges, scroll limits or which fields suit the kind. Code that decodes an event has to
 * call validate() before acting on it. Encoding does not validate either; it only refuses
 * non-finite numbers.
 */
#include "remote/remote_desktop_input.h"

#include <cmath>
#include <limits>

#include "remote/remote_desktop_error.h"
#include "remote/remote_json.h"

namespace tovrelin::remote {

namespace {

// Holds for every kind, even for those that make no use of points.
constexpr std::size_t kMaximumPoints = 32;
constexpr std::size_t kMaximumTextUnits = 256;

void require(bool condition) {
    if (!condition) throw RemoteDesktopError::invalid();
}

// Both signs are allowed and the limit is included: -1200 and 1200 pass, 1200.5, NaN and infinity
// do not.
bool deltaInRange(double delta) {
    return std::isfinite(delta) && std::fabs(delta) <= RemoteDesktopInput::maximumScrollDelta;
}

}  // namespace

// Counts by the first byte of each character and expects valid UTF-8. "é" (C3 A9) counts 1, as A9
// is skipped; U+1F600 (F0 9F 98 80) counts 2.
std::size_t utf16Length(std::string_view utf8) {
    std::size_t units = 0;
    for (char c : utf8) {
        auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xc0) == 0x80) continue;  // continuation byte
        units += byte >= 0xf0 ? 2 : 1;        // four-byte sequences need a surrogate pair
    }
    return units;
}

// --- RemoteDesktopPoint ---

bool RemoteDesktopPoint::valid() const {
    // Both edges belong to the display, and -0.0 passes because it compares equal to 0.
    return std::isfinite(x) && std::isfinite(y) && x >= 0 && x <= 1 && y >= 0 && y <= 1;
}

Json RemoteDesktopPoint::toJson() const {
    Json json = Json::object();
    json["x"] = finiteNumberJson(x, "point.x");
    json["y"] = finiteNumberJson(y, "point.y");
    return json;
}

RemoteDesktopPoint RemoteDesktopPoint::fromJson(const Json& json) {
    JsonObjectReader reader(json, "point");
    return RemoteDesktopPoint{reader.number("x"), reader.number("y")};
}

// --- phases ---

bool RemoteDesktopInput::mergeable(ScrollPhase phase) {
    // Only the repeating middle phases qualify. Merging a start or an end would lose the mark that
    // opens or closes a gesture.
    return phase == ScrollPhase::changed || phase == ScrollPhase::momentum;
}

// At most one of the two numbers is nonzero, so an event is never in both sequences. The end is 4
// for a scroll but 3 for momentum, so one table cannot serve both.
RemoteDesktopInput::EventPhases RemoteDesktopInput::eventPhases(ScrollPhase phase) {
    switch (phase) {
        case ScrollPhase::began: return {1, 0};
        case ScrollPhase::changed: return {2, 0};
        case ScrollPhase::ended: return {4, 0};
        case ScrollPhase::momentumBegan: return {0, 1};
        case ScrollPhase::momentum: return {0, 2};
        case ScrollPhase::momentumEnded: return {0, 3};
    }
    // Reached only for a value outside the enum, such as one made by a cast.
    return {0, 0};
}

// --- KeyChord ---

Json RemoteDesktopInput::KeyChord::toJson() const {
    Json json = Json::object();
    json["keyCode"] = keyCode;
    json["command"] = command;
    json["option"] = option;
    json["control"] = control;
    json["shift"] = shift;
    return json;
}

RemoteDesktopInput::KeyChord RemoteDesktopInput::KeyChord::fromJson(const Json& json) {
    JsonObjectReader reader(json, "chord");
    KeyChord chord;
    // The range keeps the cast from cutting off bits. It is wider than what validate() allows: 200
    // is decoded here and refused there.
    chord.keyCode = static_cast<std::uint16_t>(reader.integer("keyCode", 0, std::numeric_limits<std::uint16_t>::max()));
    chord.command = reader.boolean("command");
    chord.option = reader.boolean("option");
    chord.control = reader.boolean("control");
    chord.shift = reader.boolean("shift");
    return chord;
}

// --- RemoteDesktopInput ---

void RemoteDesktopInput::validate() const {
    // Comes first, so the loop below never runs over more than 32 points.
    require(points.size() <= kMaximumPoints);
    for (const RemoteDesktopPoint& point : points) require(point.valid());

    // Each field belongs to one kind; every other kind must leave it out.
    if (kind != Kind::click) require(!clickCount);
    if (kind != Kind::drag) require(!dragPhase);
    // deltaY, text and key are not guarded in this group: a click with a deltaY passes, and only
    // keyChord and move refuse some of these three below.
    if (kind != Kind::scroll) require(!scrollPhase && !deltaX);
    if (kind != Kind::keyChord) require(!chord);

    switch (kind) {
        case Kind::click:
            require(points.size() == 1);
            require(!clickCount || (*clickCount >= 1 && *clickCount <= 3));
            break;
        case Kind::secondaryClick:
        case Kind::doubleClick: require(points.size() == 1); break;
        case Kind::drag:
            // With a phase the event is one step of a live drag and carries just the current
            // point; without one it is a whole path, which needs a start and an end.
            if (dragPhase) {
                require(points.size() == 1);
            } else {
                require(points.size() >= 2);
            }
            break;
        case Kind::scroll:
            require(points.size() == 1);
            // Presence is tested before the value is read. A deltaY of 0 is valid, so a purely
            // horizontal scroll must still send it.
            require(deltaY && deltaInRange(*deltaY));
            require(!deltaX || deltaInRange(*deltaX));
            break;
        case Kind::text:
            // The limit counts UTF-16 units, not bytes: 128 emoji fill it although they take 512
            // bytes.
            require(text && !text->empty() && utf16Length(*text) <= kMaximumTextUnits &&
                    text->find('\0') == std::string::npos);
            break;
        case Kind::key: require(key.has_value()); break;
        case Kind::keyChord:
            require(points.empty() && !text && !key);
            require(chord && chord->keyCode <= KeyChord::maximumKeyCode);
            break;
        case Kind::move: require(points.size() == 1 && !deltaY && !text && !key); break;
    }
}

// Absent optionals are left out rather than written as null; points is written even when empty,
// because fromJson() requires it.
Json RemoteDesktopInput::toJson() const {
    Json json = Json::object();
    json["kind"] = rawValue(kind);
    json["geometryID"] = geometryID.string();
    Json pointArray = Json::array();
    for (const RemoteDesktopPoint& point : points) pointArray.push_back(point.toJson());
    json["points"] = std::move(pointArray);
    if (deltaY) json["deltaY"] = finiteNumberJson(*deltaY, "input.deltaY");
    if (text) json["text"] = *text;
    if (key) json["key"] = rawValue(*key);
    if (deltaX) json["deltaX"] = finiteNumberJson(*deltaX, "input.deltaX");
    if (scrollPhase) json["scrollPhase"] = rawValue(*scrollPhase);
    if (chord) json["chord"] = chord->toJson();
    if (dragPhase) json["dragPhase"] = rawValue(*dragPhase);
    if (clickCount) json["clickCount"] = *clickCount;
    return json;
}

// Unknown names and missing required fields throw JsonError, while an optional field that is null
// reads as absent.
RemoteDesktopInput RemoteDesktopInput::fromJson(const Json& json) {
    JsonObjectReader reader(json, "input");
    RemoteDesktopInput input;
    input.kind = jsonRawValue<Kind>(reader.value("kind"), "input.kind");
    input.geometryID = reader.uuid("geometryID");
    for (const Json& point : reader.array("points")) input.points.push_back(RemoteDesktopPoint::fromJson(point));
    input.deltaY = reader.optionalNumber("deltaY");
    input.text = reader.optionalString("text");
    if (const Json* value = reader.optionalValue("key")) input.key = jsonRawValue<Key>(*value, "input.key");
    input.deltaX = reader.optionalNumber("deltaX");
    if (const Json* value = reader.optionalValue("scrollPhase")) {
        input.scrollPhase = jsonRawValue<ScrollPhase>(*value, "input.scrollPhase");
    }
    if (const Json* value = reader.optionalValue("chord")) input.chord = KeyChord::fromJson(*value);
    if (const Json* value = reader.optionalValue("dragPhase")) {
        input.dragPhase = jsonRawValue<DragPhase>(*value, "input.dragPhase");
    }
    input.clickCount = reader.optionalInteger("clickCount");
    return input;
}

}  // namespace tovrelin::remote
