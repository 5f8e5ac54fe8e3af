#pragma once
// Points and rectangles in global display coordinates (pixels of the X screen, origin top left).

namespace tovrelin::desktop {

struct DesktopPoint {
    double x = 0;
    double y = 0;
    bool operator==(const DesktopPoint&) const = default;
};

struct DesktopRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double minX() const { return x; }
    double minY() const { return y; }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    bool contains(DesktopPoint point) const {
        return point.x >= x && point.y >= y && point.x < maxX() && point.y < maxY();
    }
    bool operator==(const DesktopRect&) const = default;
};

}  // namespace tovrelin::desktop
