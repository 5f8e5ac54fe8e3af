#include "platform/desktop/x11_cursor.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <chrono>
#include <vector>

#include "platform/desktop/desktop_error.h"
#include "platform/desktop/x11_connection.h"

namespace tovrelin::desktop {

struct X11PointerReader::State {
    std::string name;
    x11::DisplayPtr display;
    std::chrono::steady_clock::time_point lastRefusal{};

    void connect() {
        auto opened = x11::openDisplay(name);
        int eventBase = 0, errorBase = 0, major = 6, minor = 0;
        if (!XFixesQueryExtension(opened.get(), &eventBase, &errorBase) ||
            !XFixesQueryVersion(opened.get(), &major, &minor)) {
            throw DesktopError::unavailable();
        }
        display = std::move(opened);
    }

    std::optional<PointerReading> readOnce() {
        if (!display || x11::lost(display.get())) return std::nullopt;
        XFixesCursorImage* cursor = XFixesGetCursorImage(display.get());
        if (!cursor) return std::nullopt;
        PointerReading reading;
        CursorImage& image = reading.image;
        image.width = cursor->width;
        image.height = cursor->height;
        image.hotspotX = cursor->xhot;
        image.hotspotY = cursor->yhot;
        image.serial = cursor->cursor_serial;
        const std::size_t count = static_cast<std::size_t>(cursor->width) * cursor->height;
        image.argb.resize(count * 4);
        for (std::size_t i = 0; i < count; ++i) {
            // XFixes hands out one pixel per long; the value fits 32 bits.
            const auto pixel = static_cast<std::uint32_t>(cursor->pixels[i]);
            image.argb[i * 4] = static_cast<std::uint8_t>(pixel);
            image.argb[i * 4 + 1] = static_cast<std::uint8_t>(pixel >> 8);
            image.argb[i * 4 + 2] = static_cast<std::uint8_t>(pixel >> 16);
            image.argb[i * 4 + 3] = static_cast<std::uint8_t>(pixel >> 24);
        }
        reading.position = {static_cast<double>(cursor->x), static_cast<double>(cursor->y)};
        XFree(cursor);
        return reading;
    }
};

X11PointerReader::X11PointerReader(std::string displayName) : state_(std::make_unique<State>()) {
    state_->name = std::move(displayName);
    state_->connect();
}

X11PointerReader::~X11PointerReader() = default;

std::optional<PointerReading> X11PointerReader::read() {
    if (auto reading = state_->readOnce()) return reading;
    // A server that refuses every connection is not asked again at once: the capture reads the
    // pointer at its frame rate.
    const auto now = std::chrono::steady_clock::now();
    if (now - state_->lastRefusal < std::chrono::seconds(1)) return std::nullopt;
    // The refusal follows the connection's client slot: new connections are opened while the
    // refused ones stay open (so each gets another slot) until one reads, and the others close.
    std::vector<x11::DisplayPtr> refused;
    refused.push_back(std::move(state_->display));
    for (int attempt = 0; attempt < kReconnectAttempts; ++attempt) {
        try {
            state_->connect();
        } catch (const DesktopError&) {
            return std::nullopt;
        }
        if (auto reading = state_->readOnce()) return reading;
        refused.push_back(std::move(state_->display));
    }
    state_->display = std::move(refused.front());
    state_->lastRefusal = now;
    return std::nullopt;
}

X11CursorSource::X11CursorSource(std::string displayName) : reader_(std::move(displayName)) {}

X11CursorSource::~X11CursorSource() = default;

std::optional<CursorImage> X11CursorSource::current() {
    std::lock_guard lock(mutex_);
    auto reading = reader_.read();
    if (!reading) return std::nullopt;
    return std::move(reading->image);
}

}  // namespace tovrelin::desktop
