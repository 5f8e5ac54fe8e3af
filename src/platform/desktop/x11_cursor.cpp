#include "platform/desktop/x11_cursor.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <xcb/xfixes.h>

#include <chrono>
#include <cstdlib>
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
        // xcb learns the extension's number once per connection; done here, not in a frame's time.
        xcb_get_extension_data(XGetXCBConnection(opened.get()), &xcb_xfixes_id);
        display = std::move(opened);
    }

    // The question goes out at once; its answer is read by collect(), so other round trips of
    // the caller's may happen in between.
    void ask() {
        if (pending && display) xcb_discard_reply(XGetXCBConnection(display.get()), pending->sequence);
        pending.reset();
        if (!display || x11::lost(display.get())) return;
        xcb_connection_t* connection = XGetXCBConnection(display.get());
        if (xcb_connection_has_error(connection)) return;
        pending = xcb_xfixes_get_cursor_image(connection);
        xcb_flush(connection);
    }

    std::optional<PointerReading> collect() {
        if (!pending) return std::nullopt;
        const auto cookie = *pending;
        pending.reset();
        xcb_generic_error_t* error = nullptr;
        xcb_xfixes_get_cursor_image_reply_t* reply =
            xcb_xfixes_get_cursor_image_reply(XGetXCBConnection(display.get()), cookie, &error);
        std::free(error);
        if (!reply) return std::nullopt;
        PointerReading reading;
        CursorImage& image = reading.image;
        image.width = reply->width;
        image.height = reply->height;
        image.hotspotX = reply->xhot;
        image.hotspotY = reply->yhot;
        image.serial = reply->cursor_serial;
        const std::size_t count = static_cast<std::size_t>(reply->width) * reply->height;
        if (static_cast<std::size_t>(xcb_xfixes_get_cursor_image_cursor_image_length(reply)) < count) {
            std::free(reply);
            return std::nullopt;
        }
        // 32-bit words in this machine's order: B G R A in memory on a little-endian machine, as
        // the rest of the desktop code keeps them.
        const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply);
        image.argb.resize(count * 4);
        for (std::size_t i = 0; i < count; ++i) {
            image.argb[i * 4] = static_cast<std::uint8_t>(pixels[i]);
            image.argb[i * 4 + 1] = static_cast<std::uint8_t>(pixels[i] >> 8);
            image.argb[i * 4 + 2] = static_cast<std::uint8_t>(pixels[i] >> 16);
            image.argb[i * 4 + 3] = static_cast<std::uint8_t>(pixels[i] >> 24);
        }
        reading.position = {static_cast<double>(reply->x), static_cast<double>(reply->y)};
        std::free(reply);
        return reading;
    }

    std::optional<PointerReading> readOnce() {
        ask();
        return collect();
    }

    std::optional<xcb_xfixes_get_cursor_image_cookie_t> pending;
};

X11PointerReader::X11PointerReader(std::string displayName) : state_(std::make_unique<State>()) {
    state_->name = std::move(displayName);
    state_->connect();
}

X11PointerReader::~X11PointerReader() = default;

std::optional<PointerReading> X11PointerReader::read() {
    ask();
    return answer();
}

void X11PointerReader::ask() { state_->ask(); }

std::optional<PointerReading> X11PointerReader::answer() {
    if (auto reading = state_->collect()) return reading;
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
