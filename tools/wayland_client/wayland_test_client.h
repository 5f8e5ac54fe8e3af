#pragma once
// An application of the user's on a Wayland desktop, for tests: one fullscreen window painted
// with a known picture (four coloured quadrants), which records the pointer and key events the
// compositor gives it and can offer and read the clipboard's text. Its own thread (joined with
// the object) talks to the compositor; the calls below are safe from any other thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovrelin::wayland_client {

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb&) const = default;
};

// The window's picture: top left, top right, bottom left, bottom right.
inline constexpr Rgb kQuadrants[4] = {{220, 40, 40}, {40, 190, 60}, {50, 70, 220}, {240, 240, 240}};

struct PointerEvent {
    enum class Type { enter, motion, press, release, axis };
    Type type;
    double x = 0, y = 0;       // surface pixels, where the pointer was at the event
    std::uint32_t button = 0;  // evdev code, for press and release
    bool operator==(const PointerEvent&) const = default;
};

struct KeyEvent {
    bool pressed = false;
    std::uint32_t keysym = 0;  // as the keymap and the modifiers in force give it
    std::string text;          // what a press types; empty for a release or a key without text
    bool shift = false, control = false, alt = false, logo = false;
};

class WaylandTestClient {
public:
    // Connects to the compositor's socket `display` (in XDG_RUNTIME_DIR) and maps the window.
    // Throws std::runtime_error when the compositor lacks what the window needs.
    explicit WaylandTestClient(const std::string& display);
    ~WaylandTestClient();
    WaylandTestClient(const WaylandTestClient&) = delete;
    WaylandTestClient& operator=(const WaylandTestClient&) = delete;

    // Waits until the window is fullscreen, painted and on the screen; false on timeout.
    bool waitShown(std::chrono::milliseconds limit = std::chrono::seconds(10));
    int width() const;
    int height() const;
    // Paints the whole window in one colour, or the quadrants again, and waits for it to show.
    bool fill(std::optional<Rgb> colour);
    // Paints rows [top, top + rows) in one colour and commits them, without waiting for the screen.
    void paintBand(int top, int rows, Rgb colour);

    // The window's own pointer image: a `size`-pixel square of `colour`, its hotspot at its centre.
    void setCursor(int size, Rgb colour);

    std::vector<PointerEvent> pointerEvents() const;
    std::vector<KeyEvent> keyEvents() const;
    // The text of every key press, in order.
    std::string typed() const;
    bool keyboardFocus() const;
    void clear();

    // Offers `text` as the clipboard's content, as a copy in the window does. False without the
    // keyboard focus the compositor asks for.
    bool setClipboard(const std::string& text);
    // The clipboard's text as a paste in the window reads it; none when it offers no text.
    std::optional<std::string> clipboard(std::chrono::milliseconds limit = std::chrono::seconds(5));

    // Waits until `ready` holds of the recorded events (checked after each event).
    bool waitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(10));

    struct Wayland;  // the compositor's objects, the client thread's own

private:
    // Runs `task` on the client thread and waits for it.
    void run(const std::function<void()>& task);
    void loop();

    std::unique_ptr<Wayland> wayland_;
    int wake_ = -1;  // eventfd: tasks are waiting, or the thread is to end
    std::thread thread_;
};

}  // namespace tovrelin::wayland_client
