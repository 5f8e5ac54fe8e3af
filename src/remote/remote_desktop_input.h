#pragma once
// One input event of a viewer (click, drag, scroll, pointer move, text, key, key chord) and the
// rule that decides which events the host may inject.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/uuid.h"
#include "remote/remote_raw_values.h"

namespace tovrelin::remote {

// A position on the shared display: (0, 0) top left, (1, 1) bottom right.
struct RemoteDesktopPoint {
    double x = 0;
    double y = 0;

    bool valid() const;  // both finite and inside 0...1

    Json toJson() const;  // JsonError for a non-finite coordinate
    static RemoteDesktopPoint fromJson(const Json& json);

    bool operator==(const RemoteDesktopPoint&) const = default;
};

struct RemoteDesktopInput {
    enum class Kind { click, secondaryClick, doubleClick, drag, scroll, text, key, keyChord, move };
    enum class Key { enter, escape, tab, backspace, left, right, up, down, interrupt, paste };
    enum class ScrollPhase { began, changed, ended, momentumBegan, momentum, momentumEnded };
    enum class DragPhase { began, changed, ended };

    // The scroll and momentum phases written into the posted scroll event.
    struct EventPhases {
        std::int64_t scroll = 0;
        std::int64_t momentum = 0;
        bool operator==(const EventPhases&) const = default;
    };
    static bool mergeable(ScrollPhase phase);  // the viewer's queue may add such scrolls together
    static EventPhases eventPhases(ScrollPhase phase);

    struct KeyChord {
        static constexpr std::uint16_t maximumKeyCode = 127;

        std::uint16_t keyCode = 0;  // Mac virtual key code
        bool command = false;
        bool option = false;
        bool control = false;
        bool shift = false;

        bool isPaste() const { return keyCode == 9 && command; }

        Json toJson() const;
        static KeyChord fromJson(const Json& json);

        bool operator==(const KeyChord&) const = default;
    };

    static constexpr double maximumScrollDelta = 1200;

    Kind kind = Kind::click;
    Uuid geometryID;
    std::vector<RemoteDesktopPoint> points;
    std::optional<double> deltaY;
    std::optional<std::string> text;
    std::optional<Key> key;
    std::optional<double> deltaX;
    std::optional<ScrollPhase> scrollPhase;
    std::optional<KeyChord> chord;
    std::optional<DragPhase> dragPhase;
    std::optional<std::int64_t> clickCount;

    // Throws RemoteDesktopError::invalid at the first rule broken; never changes the input.
    void validate() const;

    Json toJson() const;  // JsonError for a non-finite number
    static RemoteDesktopInput fromJson(const Json& json);
};

template <>
struct RawValues<RemoteDesktopInput::Kind> {
    static constexpr std::array<std::string_view, 9> names{
        "click", "secondaryClick", "doubleClick", "drag", "scroll", "text", "key", "keyChord", "move"};
};
template <>
struct RawValues<RemoteDesktopInput::Key> {
    static constexpr std::array<std::string_view, 10> names{"enter", "escape", "tab",  "backspace", "left",
                                                            "right", "up",     "down", "interrupt", "paste"};
};
template <>
struct RawValues<RemoteDesktopInput::ScrollPhase> {
    static constexpr std::array<std::string_view, 6> names{"began",         "changed",  "ended",
                                                           "momentumBegan", "momentum", "momentumEnded"};
};
template <>
struct RawValues<RemoteDesktopInput::DragPhase> {
    static constexpr std::array<std::string_view, 3> names{"began", "changed", "ended"};
};

// Number of UTF-16 code units of a UTF-8 text: characters outside the Basic Multilingual Plane
// count twice.
std::size_t utf16Length(std::string_view utf8);

}  // namespace tovrelin::remote
