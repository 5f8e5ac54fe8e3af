// The backend the session type picks: an X11 session its X server, a Wayland session its
// compositor (GNOME's own service when it is on the bus, else the portal when it has a screen
// cast, else none with the reason), never Xwayland.

#include "platform/desktop/desktop_backend.h"

#include <gtest/gtest.h>

namespace tovrelin::desktop {
namespace {

TEST(DesktopBackendChoice, FollowsTheSessionTypeNotWhicheverDisplayAnswers) {
    using Kind = DesktopBackendKind;
    using S = std::optional<std::string>;
    struct Case {
        const char* name;
        S sessionType, waylandDisplay, x11Display;
        bool mutterOnBus;
        bool portal;
        Kind expected;
    };
    const Case cases[] = {
        {"X11 session", "x11", S(), ":0", false, false, Kind::x11},
        {"X11 session with a nested compositor's display", "x11", "wayland-1", ":0", true, true, Kind::x11},
        {"no session type, only DISPLAY", S(), S(), ":0", false, false, Kind::x11},
        {"tty session type, only DISPLAY", "tty", S(), ":0", false, false, Kind::x11},
        {"GNOME on Wayland with Xwayland", "wayland", "wayland-0", ":0", true, true, Kind::mutter},
        {"other compositor with Xwayland", "wayland", "wayland-0", ":0", false, true, Kind::portal},
        {"no session type, a Wayland display", S(), "wayland-0", ":1", false, true, Kind::portal},
        {"empty session type, a Wayland display", "", "wayland-0", ":1", true, false, Kind::mutter},
        {"Wayland session without its display", "wayland", S(), ":0", true, true, Kind::none},
        {"Wayland session with an empty display", "wayland", "", ":0", false, true, Kind::none},
        {"nothing", S(), S(), S(), false, false, Kind::none},
        {"empty DISPLAY", "x11", S(), "", false, true, Kind::none},
        {"GNOME and a portal: GNOME's own service", "wayland", "wayland-0", S(), true, true, Kind::mutter},
        {"other compositor, portal without a screen cast", "wayland", "wayland-0", ":0", false, false, Kind::none},
        {"no session type, a Wayland display, no portal", S(), "wayland-0", ":1", false, false, Kind::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopSessionEnvironment environment{c.sessionType, c.waylandDisplay, c.x11Display};
        const auto choice = chooseDesktopBackend(environment, c.mutterOnBus, c.portal);
        EXPECT_EQ(choice.kind, c.expected);
        EXPECT_EQ(choice.reason.empty(), c.expected != Kind::none);
    }
}

}  // namespace
}  // namespace tovrelin::desktop
