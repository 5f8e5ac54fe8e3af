// The backend the session type picks: an X11 session its X server, a Wayland session its
// compositor (GNOME's own service when it is on the bus, else the portal when it has a screen
// cast, else none with the reason), never Xwayland; each probe asked only where it decides.

#include "platform/desktop/desktop_backend.h"

#include <gtest/gtest.h>

#include <stdexcept>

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
        const char* asked;  // the probes asked, in order: m(utter), p(ortal), x(wayland)
        bool xwayland = false;
    };
    const Case cases[] = {
        {"X11 session", "x11", S(), ":0", false, false, Kind::x11, "x"},
        {"X11 session with a nested compositor's display", "x11", "wayland-1", ":0", true, true, Kind::x11, "x"},
        {"no session type, only DISPLAY", S(), S(), ":0", false, false, Kind::x11, "x"},
        {"tty session type, only DISPLAY", "tty", S(), ":0", false, false, Kind::x11, "x"},
        {"GNOME on Wayland with Xwayland", "wayland", "wayland-0", ":0", true, true, Kind::mutter, "m"},
        {"other compositor with Xwayland", "wayland", "wayland-0", ":0", false, true, Kind::portal, "mp"},
        {"no session type, a Wayland display", S(), "wayland-0", ":1", false, true, Kind::portal, "mp"},
        {"empty session type, a Wayland display", "", "wayland-0", ":1", true, false, Kind::mutter, "m"},
        {"Wayland session without its display", "wayland", S(), ":0", true, true, Kind::none, ""},
        {"Wayland session with an empty display", "wayland", "", ":0", false, true, Kind::none, ""},
        {"nothing", S(), S(), S(), false, false, Kind::none, ""},
        {"empty DISPLAY", "x11", S(), "", false, true, Kind::none, ""},
        {"GNOME and a portal: GNOME's own service", "wayland", "wayland-0", S(), true, true, Kind::mutter, "m"},
        {"other compositor, portal without a screen cast", "wayland", "wayland-0", ":0", false, false, Kind::none,
         "mp"},
        {"no session type, a Wayland display, no portal", S(), "wayland-0", ":1", false, false, Kind::none, "mp"},
        // A program started without the session's Wayland variables meets only Xwayland.
        {"Xwayland alone", S(), S(), ":0", true, true, Kind::none, "x", true},
        {"Xwayland in a session said to be X11", "x11", S(), ":0", true, true, Kind::none, "x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string asked;
        DesktopBackendProbes probes;
        probes.mutterOnBus = [&] {
            asked += 'm';
            return c.mutterOnBus;
        };
        probes.portal = [&] {
            asked += 'p';
            PortalFeatures features;
            features.screenCast = c.portal;
            features.cursorModes = 2;
            return features;
        };
        probes.xwayland = [&](const std::string& display) {
            asked += 'x';
            EXPECT_EQ(display, c.x11Display);
            return c.xwayland;
        };
        DesktopSessionEnvironment environment{c.sessionType, c.waylandDisplay, c.x11Display};
        const auto choice = chooseDesktopBackend(environment, probes);
        EXPECT_EQ(choice.kind, c.expected);
        EXPECT_EQ(choice.reason.empty(), c.expected != Kind::none);
        EXPECT_EQ(asked, c.asked);
        if (c.xwayland) {
            EXPECT_NE(choice.reason.find("Xwayland"), std::string::npos) << choice.reason;
        }
        // What the portal offers goes with the choice: the portal desktop is made from it.
        if (c.expected == Kind::portal) {
            EXPECT_EQ(choice.portal.cursorModes, 2u);
        }
    }
}

// An X display that cannot be reached is no backend, with the reason.
TEST(DesktopBackendChoice, AnXDisplayThatCannotBeAskedIsNone) {
    DesktopBackendProbes probes;
    probes.xwayland = [](const std::string&) -> bool { throw std::runtime_error("no answer"); };
    const auto choice = chooseDesktopBackend(DesktopSessionEnvironment{"x11", std::nullopt, ":7"}, probes);
    EXPECT_EQ(choice.kind, DesktopBackendKind::none);
    EXPECT_EQ(choice.reason, "the X display :7 cannot be used: no answer");
}

// Qt's platform: Xwayland's where a Wayland session has one, so that the sharing indicator is a
// window the compositor places and keeps on top; the compositor's own elsewhere.
TEST(DesktopBackendChoice, QtRunsOnXwaylandWhereAWaylandSessionHasOne) {
    using S = std::optional<std::string>;
    enum class X { xwayland, other, unreachable };
    struct Case {
        const char* name;
        S sessionType, waylandDisplay, x11Display;
        X server;
        S expected;
        bool asked;
    };
    const Case cases[] = {
        {"GNOME on Wayland with Xwayland", "wayland", "wayland-0", ":0", X::xwayland, "xcb", true},
        {"no session type, a Wayland display and Xwayland", S(), "wayland-0", ":1", X::xwayland, "xcb", true},
        {"Wayland without Xwayland", "wayland", "wayland-0", S(), X::xwayland, S(), false},
        {"Wayland with an empty DISPLAY", "wayland", "wayland-0", "", X::xwayland, S(), false},
        {"Wayland whose X display does not answer", "wayland", "wayland-0", ":0", X::unreachable, S(), true},
        // Not in the compositor's picture: nothing shown there would protect anything.
        {"Wayland with an X server that is not Xwayland", "wayland", "wayland-0", ":5", X::other, S(), true},
        {"X11 session: Qt's own choice", "x11", S(), ":0", X::other, S(), false},
        {"X11 session with a nested compositor", "x11", "wayland-1", ":0", X::other, S(), false},
        {"nothing", S(), S(), S(), X::other, S(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool asked = false;
        DesktopBackendProbes probes;
        probes.xwayland = [&](const std::string& display) {
            asked = true;
            EXPECT_EQ(display, c.x11Display);
            if (c.server == X::unreachable) throw std::runtime_error("no answer");
            return c.server == X::xwayland;
        };
        EXPECT_EQ(qtPlatformFor(DesktopSessionEnvironment{c.sessionType, c.waylandDisplay, c.x11Display}, probes),
                  c.expected);
        EXPECT_EQ(asked, c.asked);
    }
}

}  // namespace
}  // namespace tovrelin::desktop
