#pragma once
// The displays of the desktop: their numbers, bounds, names and refresh rates, which one is the
// main display, and a notice when the arrangement changes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/published.h"
#include "platform/desktop/desktop_geometry.h"

namespace tovrelin::desktop {

struct DesktopDisplay {
    std::uint32_t id = 0;    // stable for the life of the output
    std::string name;        // what the user calls it ("DP-1", a monitor's name)
    DesktopRect bounds;      // global coordinates
    bool active = true;      // switched on and part of the desktop
    double refreshRate = 0;  // Hz; 0 when unknown

    bool operator==(const DesktopDisplay&) const = default;
};

class DesktopDisplays {
public:
    virtual ~DesktopDisplays() = default;

    virtual std::vector<DesktopDisplay> displays() const = 0;
    virtual std::uint32_t mainDisplayID() const = 0;

    std::optional<DesktopDisplay> display(std::uint32_t id) const {
        for (auto& display : displays()) {
            if (display.id == id) return display;
        }
        return std::nullopt;
    }
    bool isActive(std::uint32_t id) const {
        auto found = display(id);
        return found && found->active;
    }

    // Called on the caller's loop after the arrangement or a mode changed. The subscription ends
    // with the returned token.
    [[nodiscard]] virtual Subscription onChange(std::function<void()> observer) = 0;
};

}  // namespace tovrelin::desktop
