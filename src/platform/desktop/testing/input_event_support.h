#pragma once
// Viewer input events as the tests of the input paths write them.

#include <cstdint>

#include "platform/desktop/input_injector.h"

namespace tovrelin::desktop::testing {

inline InputEvent pointer(InputEvent::Type type, double x, double y, MouseButton button = MouseButton::left) {
    InputEvent event;
    event.type = type;
    event.location = {x, y};
    event.button = button;
    return event;
}

inline InputEvent key(InputEvent::Type type, std::uint16_t code, std::uint32_t flags = 0) {
    InputEvent event;
    event.type = type;
    event.keyCode = code;
    event.flags = flags;
    return event;
}

}  // namespace tovrelin::desktop::testing
