#pragma once
// Input through a Wayland compositor's remote-desktop calls (GNOME's own service, or the desktop
// portal's). Every call is a round trip on the session bus, and the first one of a session may
// start it: posting never waits for them. What can be refused without the compositor (a point
// outside every display, except a button's release, which lets go of the button there too; a key
// without meaning) is refused at once; the rest goes to the injector's own queue, in order, and a
// failure there is logged.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/desktop/desktop_displays.h"
#include "platform/desktop/display_wake.h"
#include "platform/desktop/input_injector.h"
#include "platform/desktop/viewer_input.h"

namespace tovrelin::desktop {

// One remote-desktop session's input calls. They may block; the injector makes them on its queue.
class CompositorInputTarget {
public:
    virtual ~CompositorInputTarget() = default;
    // Pointer at (x, y) in the display's own pixels.
    virtual bool pointerMotion(const DesktopDisplay& display, double x, double y) = 0;
    // evdev button codes (BTN_LEFT 0x110 …).
    virtual bool pointerButton(int evdevButton, bool pressed) = 0;
    // A wheel's turn (in pixels and in whole clicks), or a touchpad's gesture that `finish` ends.
    virtual bool pointerAxis(const ViewerScroll& scroll) = 0;
    virtual bool keysym(std::uint32_t keysym, bool pressed) = 0;
    // A pointer motion by nothing: the compositor counts it as the user's activity (its idle
    // time starts again and a blanked display comes back), and the pointer stays where it is.
    virtual bool nudgePointer() = 0;
};

struct CompositorInputOptions {
    std::string queueName;
    std::string logName;
    // The display under a point of the desktop; none outside every display.
    std::function<std::optional<DesktopDisplay>(DesktopPoint)> displayAt;
    // Where the pointer is now, and where a posted event put it.
    std::function<std::optional<DesktopPoint>()> pointer;
    std::function<void(DesktopPoint)> notePointer;
    // The session the events go to, made when there is none (on the queue; may throw). A new
    // session gets its first pointer move alone, a moment ahead of the rest.
    std::function<std::shared_ptr<CompositorInputTarget>()> target;
    // Told on the queue when input comes to hold a button or key pressed through a session `target`
    // gave (true, before the first press is sent) and when it holds none there any longer (false,
    // after the last release was sent, or once input went on through another session). The end of
    // a session releases what it pressed: its owner keeps it while input holds a press, so a drag
    // or a held key that pauses keeps its press.
    std::function<void(const std::shared_ptr<CompositorInputTarget>& session, bool holds)> holds;
    // Rectangles of the desktop (on the queue) whose presses never reach the desktop: the sharing
    // indicator's, which belongs to the local user.
    std::function<std::vector<DesktopRect>()> shielded;
    // Whether the compositor types all these key symbols; none when it is not known. Never waits.
    // A text with a character it cannot type is refused whole rather than typed in part: the
    // compositor would drop those characters without a word.
    std::function<std::optional<bool>(const std::vector<std::uint32_t>&)> types;
};

// The buttons (by evdev code) and key symbols input holds pressed, and the session they were pressed
// through, which keeps that session's object while any is down; the session's owner hears when input
// comes to hold a press there and when it holds none any longer (CompositorInputOptions::holds).
// Not locked: one queue's (the injector's).
class CompositorPresses {
public:
    using Holds = std::function<void(const std::shared_ptr<CompositorInputTarget>& session, bool holds)>;
    struct Press {
        bool button = false;
        std::uint32_t code = 0;  // a button's evdev code or a key symbol
        auto operator<=>(const Press&) const = default;
    };

    explicit CompositorPresses(Holds holds) : holds_(std::move(holds)) {}

    // Sends a press or a release of `press` through `session` with `call` (the compositor's call,
    // which answers whether it was taken). A press is held from before it is sent, so that the
    // session cannot end under it, and let go after its release was sent or once the compositor
    // refused it (no release follows a refused press), unless it was held already (a key's repeat). Input that goes on
    // through another session holds nothing through the last one any longer (its presses ended with it).
    bool send(const std::shared_ptr<CompositorInputTarget>& session, Press press, bool pressed,
              const std::function<bool()>& call);
    // Holds nothing any longer (input ends).
    void letGoOfAll();
    // The presses held, and the session they were pressed through.
    std::size_t held() const { return down_.size(); }
    const std::shared_ptr<CompositorInputTarget>& session() const { return session_; }

private:
    void hold(const std::shared_ptr<CompositorInputTarget>& session, Press press);
    void letGo(const std::shared_ptr<CompositorInputTarget>& session, Press press);

    Holds holds_;
    std::set<Press> down_;
    std::shared_ptr<CompositorInputTarget> session_;
};

std::shared_ptr<InputInjector> makeCompositorInputInjector(CompositorInputOptions options);

// Wakes the display as a moment of the user's activity, with a pointer nudge through the session
// `target` gives (made when there is none; it may throw). A Wayland desktop's screen saver offers
// no call for remote activity (GNOME Shell's org.gnome.ScreenSaver has Lock, GetActive, SetActive,
// GetActiveTime and the signals ActiveChanged and WakeUpScreen only), but input through its
// remote-desktop session counts as the user's. A session that cannot be had, or a nudge it
// refuses, is logged and refuses nothing: the display stays as it is, and the viewer meets
// whatever else is wrong at its first picture.
std::shared_ptr<DisplayWake> makeCompositorDisplayWake(std::function<std::shared_ptr<CompositorInputTarget>()> target,
                                                       std::string logName);

// A desktop that offers no way to wake its display from here (a compositor whose portal takes no
// remote input): declaring activity does nothing and refuses nothing; it is logged once.
std::shared_ptr<DisplayWake> makeAbsentDisplayWake(std::string logName);

}  // namespace tovrelin::desktop
