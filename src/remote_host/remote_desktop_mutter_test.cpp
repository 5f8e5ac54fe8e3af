// The screen service on a GNOME Wayland desktop, end to end: a real headless mutter with PipeWire
// and WirePlumber, the GNOME backend the app picks there, a Wayland application of the test's
// (a fullscreen window with a known picture that records its input) and the test viewer as the
// device. The picture the viewer decodes, the input the window gets, the clipboard between them
// and the pointer the viewer is told about.

#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <turbojpeg.h>

#include <xcb/xcb.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "base/log.h"
#include "base/testing/scoped_env.h"
#include "platform/desktop/mutter_desktop.h"
#include "platform/desktop/testing/gnome_shell_test_session.h"
#include "platform/desktop/testing/mutter_test_session.h"
#include "platform/desktop/remote_input_shield.h"
#include "remote/remote_video_decoder.h"
#include "remote_host/testing/remote_desktop_live_fixture.h"
#include "wayland_client/wayland_test_client.h"

namespace tovrelin::remote_host::testing {
namespace {

using Kind = RemoteDesktopMessage::Kind;
using remote::RemoteDesktopInput;
using wayland_client::kQuadrants;
using wayland_client::PointerEvent;
using wayland_client::Rgb;
using wayland_client::WaylandTestClient;

constexpr int kWidth = 1280, kHeight = 800;

// A JPEG still as BGRA.
media::PixelBuffer decodeJpeg(const Bytes& jpeg) {
    tjhandle handle = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colourspace);
    media::PixelBuffer picture(media::PixelFormat::bgra, std::max(width, 2), std::max(height, 2));
    tjDecompress2(handle, jpeg.data(), jpeg.size(), picture.plane(0), width, static_cast<int>(picture.stride(0)),
                  height, TJPF_BGRA, 0);
    tjDestroy(handle);
    return picture;
}

Rgb bgraAt(const media::PixelBuffer& bgra, int x, int y) {
    const std::uint8_t* p = bgra.plane(0) + y * bgra.stride(0) + x * 4;
    return {p[2], p[1], p[0]};
}

// Each quadrant's inside, away from the edges where compression blends neighbours, and two corners.
struct PatternPoint {
    double x, y;  // of the picture's size
    int quadrant;
};
constexpr PatternPoint kPatternPoints[] = {{0.25, 0.25, 0}, {0.75, 0.25, 1}, {0.25, 0.75, 2},
                                           {0.75, 0.75, 3}, {0.01, 0.01, 0}, {0.99, 0.99, 3}};

bool near(Rgb got, Rgb expected, int tolerance) {
    return std::abs(got.r - expected.r) <= tolerance && std::abs(got.g - expected.g) <= tolerance &&
           std::abs(got.b - expected.b) <= tolerance;
}

bool showsQuadrants(const media::PixelBuffer& picture) {
    for (const auto& point : kPatternPoints) {
        const int x = static_cast<int>(point.x * (picture.width() - 1)),
                  y = static_cast<int>(point.y * (picture.height() - 1));
        if (!near(bgraAt(picture, x, y), kQuadrants[point.quadrant], 12)) return false;
    }
    return true;
}

// A GNOME desktop (`Desktop`: mutter alone, or GNOME Shell), the window on it and the service over
// the GNOME backend, with control and the clipboard allowed once `start` ran.
template <class Desktop>
class GnomeServiceFixture : public LiveServiceFixture {
public:
    template <class... Arguments>
    explicit GnomeServiceFixture(Arguments&&... arguments)
        : desktop(kWidth, kHeight, std::forward<Arguments>(arguments)...),
          window(desktop.waylandDisplay()),
          wayland("WAYLAND_DISPLAY", desktop.waylandDisplay()) {}
    ~GnomeServiceFixture() { service.reset(); }

    void start() {
        EXPECT_TRUE(window.waitShown());
        startService([this] { return desktop::makeMutterDesktopPlatform(loop); });
        service->setControl(true);
        service->setClipboard(true);
    }

    std::unique_ptr<ScreenViewer> controllingSession(HelloOptions hello = {}) {
        hello.control = true;
        return session(hello);
    }

    // A still picture, which also admits input on its geometry.
    std::optional<RemoteDesktopMessage> still(ScreenViewer& viewer) {
        RemoteDesktopMessage request(Kind::frameRequest, Uuid::random());
        request.maximumEdge = 3840;
        viewer.send(request);
        return nextOf(viewer, Kind::frame);
    }

    // Waits until still pictures show the window's pattern whole: the compositor shows a new window
    // with an animation, and a capture started during it may get one picture from its middle and
    // none after it until the next change (seen with mutter 43).
    bool settled(ScreenViewer& viewer) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            // Painted again: new damage makes the compositor send the window as it is now.
            if (!window.fill(std::nullopt)) return false;
            auto frame = still(viewer);
            if (!frame) return false;
            if (frame->image && showsQuadrants(decodeJpeg(*frame->image))) return true;
            loop.runFor(std::chrono::milliseconds(100));
        }
        return false;
    }

    // Sends the input and waits for its ack.
    bool inject(ScreenViewer& viewer, const RemoteDesktopInput& input) {
        RemoteDesktopMessage message(Kind::input, Uuid::random());
        message.input = input;
        viewer.send(message);
        auto reply = nextOf(viewer, Kind::ack);
        return reply && reply->id == message.id;
    }

    // Runs the service's loop while waiting for the window to see something.
    bool windowSees(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return loop.runUntil(ready, limit);
    }

    Desktop desktop;
    WaylandTestClient window;
    // The session's Wayland display, as a GNOME session sets it.
    tovrelin::testing::ScopedEnv wayland;
};

// Mutter alone, as the GNOME backend's own tests run it.
class MutterServiceFixture : public GnomeServiceFixture<desktop::testing::MutterTestSession> {
public:
    // `ownXwayland`: the compositor runs its Xwayland, and the app finds it through DISPLAY.
    explicit MutterServiceFixture(bool ownXwayland = false)
        : GnomeServiceFixture(ownXwayland),
          xDisplay("DISPLAY", ownXwayland ? std::optional(desktop.xDisplay()) : std::nullopt),
          xAuthority("XAUTHORITY", ownXwayland ? std::optional(desktop.xAuthority()) : std::nullopt) {
        start();
    }

    // The session's X display, as a GNOME session sets it, or none.
    tovrelin::testing::ScopedEnv xDisplay;
    tovrelin::testing::ScopedEnv xAuthority;
};

// The normalised point that maps to the pixel (x, y) of the display.
remote::RemoteDesktopPoint at(int x, int y) {
    return {static_cast<double>(x) / (kWidth - 1), static_cast<double>(y) / (kHeight - 1)};
}

RemoteDesktopInput inputOf(RemoteDesktopInput::Kind kind, const Uuid& geometry,
                           std::vector<remote::RemoteDesktopPoint> points = {}) {
    RemoteDesktopInput input;
    input.kind = kind;
    input.geometryID = geometry;
    input.points = std::move(points);
    return input;
}

TEST(MutterRemoteDesktop, TheStreamDecodesToTheWindowAndFollowsItsChange) {
    MutterServiceFixture fixture;
    HelloOptions hello;
    hello.videoCodecs = std::vector<std::string>{"h264"};
    {
        // Another viewer's stills: the stream's first frame is then the settled window.
        auto watcher = fixture.session({});
        ASSERT_TRUE(fixture.settled(*watcher));
    }
    auto viewer = fixture.session(hello);
    viewer->send(RemoteDesktopMessage(Kind::streamStart, Uuid::random()));
    ASSERT_TRUE(fixture.nextOf(*viewer, Kind::streamStarted));

    remote::RemoteVideoDecoder decoder(false);
    auto first = fixture.nextOf(*viewer, Kind::videoFrame);
    ASSERT_TRUE(first && first->video);
    EXPECT_TRUE(first->video->keyframe);
    ASSERT_EQ(first->width, kWidth);
    ASSERT_EQ(first->height, kHeight);
    auto ack = [&](const RemoteDesktopMessage& frame) {
        RemoteDesktopMessage message(Kind::streamAck, Uuid::random());
        message.streamSequence = frame.streamSequence;
        viewer->send(message);
    };
    ack(*first);
    const auto picture = decoder.decode(*first->video);
    ASSERT_EQ(picture.width(), kWidth);
    EXPECT_TRUE(showsQuadrants(picture));

    // The window repaints black: frames follow until one shows it.
    ASSERT_TRUE(fixture.window.fill(Rgb{0, 0, 0}));
    media::PixelBuffer latest;
    for (int i = 0; i < 20; ++i) {
        auto next = fixture.nextOf(*viewer, Kind::videoFrame, std::chrono::milliseconds(3000));
        ASSERT_TRUE(next && next->video);
        ack(*next);
        latest = decoder.decode(*next->video);
        if (bgraAt(latest, kWidth / 4, kHeight / 4).r < 40) break;
    }
    for (const auto& point : kPatternPoints) {
        const int x = static_cast<int>(point.x * (kWidth - 1)), y = static_cast<int>(point.y * (kHeight - 1));
        EXPECT_TRUE(near(bgraAt(latest, x, y), Rgb{0, 0, 0}, 20)) << x << "," << y;
    }
}

// A viewer that takes "unchanged" answers and streams at the same time: stills asked after the
// window changed show the change, at the default edge and at 2048, whether the stream's frames are
// acknowledged or held back by the flow control. The stream's frames are no still picture of the
// viewer's. Until the capture has the change a still may say "unchanged" (it waits only a moment
// for news); it never shows the picture before.
TEST(MutterRemoteDesktop, StillsBesideAStreamShowEveryChange) {
    MutterServiceFixture fixture;
    {
        auto watcher = fixture.session({});
        ASSERT_TRUE(fixture.settled(*watcher));
    }
    struct Case {
        const char* name;
        bool acknowledged;
        int changes;  // held back, the stream closes the viewer 5 s after its first refusal
    };
    const Case cases[] = {{"stream frames acknowledged", true, 4}, {"stream held back by its flow control", false, 2}};
    const Rgb colours[] = {{200, 30, 30}, {30, 200, 30}, {30, 30, 200}, {230, 230, 40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HelloOptions hello;
        hello.acceptsUnchangedFrames = true;
        hello.videoCodecs = std::vector<std::string>{"h264"};
        auto viewer = fixture.session(hello);
        viewer->send(RemoteDesktopMessage(Kind::streamStart, Uuid::random()));
        ASSERT_TRUE(fixture.nextOf(*viewer, Kind::streamStarted));
        // Runs the loop for `limit`, acknowledging stream frames as they come (when the case does),
        // until the answer to `request` came.
        auto serve = [&](std::chrono::milliseconds limit, std::optional<Uuid> request = std::nullopt) {
            std::optional<RemoteDesktopMessage> answer;
            fixture.loop.runUntil(
                [&] {
                    viewer->pump();
                    while (auto message = viewer->take()) {
                        if (message->kind == Kind::videoFrame && c.acknowledged) {
                            RemoteDesktopMessage ack(Kind::streamAck, Uuid::random());
                            ack.streamSequence = message->streamSequence;
                            viewer->send(ack);
                        }
                        if (message->kind == Kind::frame && message->id == request) answer = message;
                    }
                    return answer.has_value() || viewer->closed();
                },
                limit);
            return answer;
        };
        auto still = [&](std::optional<std::int64_t> edge) {
            RemoteDesktopMessage request(Kind::frameRequest, Uuid::random());
            request.maximumEdge = edge;
            viewer->send(request);
            return serve(std::chrono::seconds(10), request.id);
        };
        serve(std::chrono::milliseconds(500));
        ASSERT_TRUE(still(std::nullopt));
        for (int change = 0; change < c.changes; ++change) {
            SCOPED_TRACE(change);
            const Rgb colour = colours[change];
            const auto edge = change % 2 ? std::optional<std::int64_t>(2048) : std::nullopt;
            ASSERT_TRUE(fixture.window.fill(colour));
            serve(std::chrono::milliseconds(500));
            std::optional<RemoteDesktopMessage> frame;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
            do {
                frame = still(edge);
                ASSERT_TRUE(frame);
            } while (!frame->image && std::chrono::steady_clock::now() < until);
            ASSERT_TRUE(frame->image) << "answered unchanged for seconds after the window changed";
            const auto picture = decodeJpeg(*frame->image);
            EXPECT_TRUE(near(bgraAt(picture, picture.width() / 4, picture.height() / 4), colour, 20));
        }
        EXPECT_FALSE(viewer->closed());
    }
}

TEST(MutterRemoteDesktop, ClicksLandOnTheExactPixelWithTheirButton) {
    MutterServiceFixture fixture;
    auto viewer = fixture.controllingSession();
    auto picture = fixture.still(*viewer);
    ASSERT_TRUE(picture && picture->geometryID);
    struct Case {
        const char* name;
        RemoteDesktopInput::Kind kind;
        int x, y;
        std::uint32_t button;
    };
    const Case cases[] = {
        {"inside", RemoteDesktopInput::Kind::click, 320, 600, BTN_LEFT},
        {"top left corner", RemoteDesktopInput::Kind::click, 0, 0, BTN_LEFT},
        {"bottom right corner", RemoteDesktopInput::Kind::click, kWidth - 1, kHeight - 1, BTN_LEFT},
        {"secondary", RemoteDesktopInput::Kind::secondaryClick, 1001, 77, BTN_RIGHT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture.window.clear();
        ASSERT_TRUE(fixture.inject(*viewer, inputOf(c.kind, *picture->geometryID, {at(c.x, c.y)})));
        auto released = [&] {
            for (const auto& event : fixture.window.pointerEvents()) {
                if (event.type == PointerEvent::Type::release) return true;
            }
            return false;
        };
        ASSERT_TRUE(fixture.windowSees(released));
        std::vector<PointerEvent> buttons;
        for (const auto& event : fixture.window.pointerEvents()) {
            if (event.type == PointerEvent::Type::press || event.type == PointerEvent::Type::release)
                buttons.push_back(event);
        }
        ASSERT_EQ(buttons.size(), 2u);
        EXPECT_EQ(buttons[0], (PointerEvent{PointerEvent::Type::press, double(c.x), double(c.y), c.button}));
        EXPECT_EQ(buttons[1], (PointerEvent{PointerEvent::Type::release, double(c.x), double(c.y), c.button}));
    }
}

// The sharing indicator on GNOME Wayland: an X window of the app's, marked as the X shield marks it,
// shown by mutter's own Xwayland above the application. A stand-in of it, unmanaged at a known
// place, records the presses that reach it.
class IndicatorStandIn {
public:
    IndicatorStandIn(const std::string& display, int x, int y, int width, int height) {
        connection_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(connection_)) throw std::runtime_error("no Xwayland");
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        const std::uint32_t values[] = {
            screen->white_pixel, 1,
            XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_EXPOSURE};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, static_cast<std::int16_t>(x),
                          static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        const char* name = desktop::kRemoteInputShield;
        auto* atom = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        const std::uint32_t one = 1;
        if (atom)
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, atom->atom, XCB_ATOM_CARDINAL, 32, 1,
                                &one);
        std::free(atom);
        xcb_map_window(connection_, window_);
        xcb_flush(connection_);
    }
    ~IndicatorStandIn() { xcb_disconnect(connection_); }
    IndicatorStandIn(const IndicatorStandIn&) = delete;
    IndicatorStandIn& operator=(const IndicatorStandIn&) = delete;

    // Waits until the window is shown (its first expose).
    bool waitShown() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            pump();
            if (exposed_) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Presses and releases that reached the window so far.
    int buttonEvents() {
        pump();
        return buttons_;
    }

private:
    void pump() {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            const auto type = event->response_type & 0x7f;
            if (type == XCB_EXPOSE) exposed_ = true;
            if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) ++buttons_;
            std::free(event);
        }
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t window_ = 0;
    bool exposed_ = false;
    int buttons_ = 0;
};

// A viewer without a stream (stills only) drags and pauses mid-drag for longer than a session
// lingers after a use: the compositor keeps the session that pressed the button (its end would
// release it), the window feels one press held throughout, released once at the drag's end or,
// when the viewer leaves mid-drag, where it left the pointer. A press never keeps the session past
// its viewer: it goes soon after the viewer's leaving.
TEST(MutterRemoteDesktop, ADragThatPausesKeepsItsButtonUntilItEnds) {
    MutterServiceFixture fixture;
    using DragPhase = RemoteDesktopInput::DragPhase;
    struct Case {
        const char* what;
        bool leaves;  // the viewer leaves mid-drag instead of ending it
    };
    const Case cases[] = {{"ended by the viewer", false}, {"the viewer leaves mid-drag", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(
            fixture.loop.runUntil([] { return desktop::testing::compositorSessions() == 0; }, std::chrono::seconds(5)));
        auto viewer = fixture.controllingSession();
        auto drag = [&](DragPhase phase, int x, int y) {
            auto picture = fixture.still(*viewer);
            if (!picture || !picture->geometryID) return false;
            auto input = inputOf(RemoteDesktopInput::Kind::drag, *picture->geometryID, {at(x, y)});
            input.dragPhase = phase;
            return fixture.inject(*viewer, input);
        };
        fixture.window.clear();
        ASSERT_TRUE(drag(DragPhase::began, 200, 150));
        ASSERT_TRUE(fixture.windowSees([&] {
            const auto events = fixture.window.pointerEvents();
            return !events.empty() && events.back().type == PointerEvent::Type::press;
        }));
        const auto pressedIn = desktop::testing::remoteDesktopSessions();
        fixture.loop.runFor(std::chrono::milliseconds(1500));
        EXPECT_EQ(desktop::testing::remoteDesktopSessions(), pressedIn) << "the session that pressed, after a pause";
        ASSERT_TRUE(drag(DragPhase::changed, 700, 500));
        fixture.loop.runFor(std::chrono::milliseconds(1500));
        EXPECT_EQ(desktop::testing::remoteDesktopSessions(), pressedIn) << "the session that pressed, after a pause";
        std::optional<std::chrono::steady_clock::time_point> left;
        auto leave = [&] {
            viewer.reset();
            left = std::chrono::steady_clock::now();
        };
        if (c.leaves) {
            leave();
        } else {
            ASSERT_TRUE(drag(DragPhase::ended, 900, 600));
        }
        const PointerEvent end{PointerEvent::Type::release, c.leaves ? 700.0 : 900.0, c.leaves ? 500.0 : 600.0,
                               BTN_LEFT};
        EXPECT_TRUE(fixture.windowSees([&] {
            const auto events = fixture.window.pointerEvents();
            return !events.empty() && events.back() == end;
        })) << "released where the drag ended";
        std::vector<PointerEvent> buttons;
        for (const auto& event : fixture.window.pointerEvents()) {
            if (event.type == PointerEvent::Type::press || event.type == PointerEvent::Type::release)
                buttons.push_back(event);
        }
        EXPECT_EQ(buttons, (std::vector<PointerEvent>{{PointerEvent::Type::press, 200, 150, BTN_LEFT}, end}));
        if (!left) leave();
        EXPECT_TRUE(fixture.loop.runUntil([] { return desktop::testing::compositorSessions() == 0; },
                                          2 * desktop::testing::kSessionGoneBound));
        EXPECT_LT(std::chrono::steady_clock::now() - *left, desktop::testing::kSessionGoneBound);
    }
}

TEST(MutterRemoteDesktop, PressesOnTheSharingIndicatorNeverReachIt) {
    MutterServiceFixture fixture(true);
    IndicatorStandIn indicator(fixture.desktop.xDisplay(), 400, 300, 200, 80);
    ASSERT_TRUE(indicator.waitShown());
    auto viewer = fixture.controllingSession();
    auto picture = fixture.still(*viewer);
    ASSERT_TRUE(picture && picture->geometryID);
    auto pressesOnWindow = [&] {
        int count = 0;
        for (const auto& event : fixture.window.pointerEvents()) {
            if (event.type == PointerEvent::Type::press || event.type == PointerEvent::Type::release) ++count;
        }
        return count;
    };
    struct Case {
        const char* name;
        int x, y;
        bool inside;
    };
    const Case cases[] = {
        {"the indicator's middle", 500, 340, true}, {"its top left pixel", 400, 300, true},
        {"its bottom right pixel", 599, 379, true}, {"just left of it", 399, 340, false},
        {"just below it", 500, 380, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture.window.clear();
        const int before = indicator.buttonEvents();
        ASSERT_TRUE(
            fixture.inject(*viewer, inputOf(RemoteDesktopInput::Kind::click, *picture->geometryID, {at(c.x, c.y)})));
        if (c.inside) {
            // Time for a press to arrive anywhere: nothing may.
            fixture.loop.runFor(std::chrono::milliseconds(700));
            EXPECT_EQ(indicator.buttonEvents(), before);
            EXPECT_EQ(pressesOnWindow(), 0);
        } else {
            EXPECT_TRUE(fixture.windowSees([&] { return pressesOnWindow() == 2; }));
            EXPECT_EQ(indicator.buttonEvents(), before);
        }
    }
}

TEST(MutterRemoteDesktop, TypedTextAndAKeyChordReachTheWindow) {
    MutterServiceFixture fixture;
    auto viewer = fixture.controllingSession();
    auto picture = fixture.still(*viewer);
    ASSERT_TRUE(picture && picture->geometryID);

    // Capitals and punctuation need the shift level of their keys; the text arrives as it was.
    for (const std::string text : {"Hello, World! 1+2=3", "tab\there ~`{}|\"<>?"}) {
        SCOPED_TRACE(text);
        fixture.window.clear();
        auto typing = inputOf(RemoteDesktopInput::Kind::text, *picture->geometryID);
        typing.text = text;
        ASSERT_TRUE(fixture.inject(*viewer, typing));
        EXPECT_TRUE(fixture.windowSees([&] { return fixture.window.typed() == text; })) << fixture.window.typed();
        // The last key's release may still be on its way: the chord below counts from a quiet keyboard.
        EXPECT_TRUE(fixture.windowSees([&] {
            int held = 0;
            for (const auto& event : fixture.window.keyEvents()) held += event.pressed ? 1 : -1;
            return held == 0;
        }));
    }

    // command+option+shift+A: Control, Alt and Shift held around the A.
    fixture.window.clear();
    auto chord = inputOf(RemoteDesktopInput::Kind::keyChord, *picture->geometryID);
    chord.chord = RemoteDesktopInput::KeyChord{0, true, true, false, true};
    ASSERT_TRUE(fixture.inject(*viewer, chord));
    auto released = [&] {
        int releases = 0;
        for (const auto& event : fixture.window.keyEvents()) releases += !event.pressed;
        return releases == 4;
    };
    ASSERT_TRUE(fixture.windowSees(released));
    std::vector<std::pair<bool, std::uint32_t>> order;
    for (const auto& event : fixture.window.keyEvents()) {
        order.emplace_back(event.pressed, event.keysym);
        if (event.pressed && (event.keysym == XKB_KEY_A || event.keysym == XKB_KEY_a)) {
            EXPECT_TRUE(event.control && event.alt && event.shift && !event.logo);
        }
    }
    ASSERT_EQ(order.size(), 8u);
    EXPECT_EQ(order[0], std::make_pair(true, std::uint32_t{XKB_KEY_Control_L}));
    EXPECT_EQ(order[1], std::make_pair(true, std::uint32_t{XKB_KEY_Alt_L}));
    EXPECT_EQ(order[2], std::make_pair(true, std::uint32_t{XKB_KEY_Shift_L}));
    EXPECT_EQ(order[3], std::make_pair(true, std::uint32_t{XKB_KEY_A}));
    EXPECT_EQ(order[4].first, false);
    EXPECT_EQ(order[4].second, std::uint32_t{XKB_KEY_A});
}

TEST(MutterRemoteDesktop, TheClipboardCrossesBothWaysWithTheWindow) {
    MutterServiceFixture fixture;
    auto viewer = fixture.controllingSession();
    // The window has the keyboard once the sharing runs (the first picture starts it).
    ASSERT_TRUE(fixture.still(*viewer));
    ASSERT_TRUE(fixture.windowSees([&] { return fixture.window.keyboardFocus(); }));
    const std::string texts[] = {"from the device", "h\xC3\xA9llo \xF0\x9F\x98\x80\nsecond line",
                                 std::string(65536, 'x')};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 20));
        RemoteDesktopMessage write(Kind::clipboardWrite, Uuid::random());
        write.clipboardText = text;
        viewer->send(write);
        auto written = fixture.nextOf(*viewer, Kind::ack);
        ASSERT_TRUE(written) << "no answer to the write";
        std::optional<std::string> pasted;
        fixture.windowSees([&] {
            pasted = fixture.window.clipboard(std::chrono::milliseconds(2000));
            return pasted == text;
        });
        EXPECT_EQ(pasted, text);
    }

    for (const std::string& text : {std::string("copied in the window"), std::string("\xED\x95\x9C\xEA\xB8\x80 two")}) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(fixture.window.setClipboard(text));
        std::optional<std::string> read;
        for (int attempt = 0; attempt < 50 && read != text; ++attempt) {
            RemoteDesktopMessage request(Kind::clipboardRead, Uuid::random());
            viewer->send(request);
            auto reply = fixture.nextOf(*viewer, Kind::clipboardText);
            ASSERT_TRUE(reply);
            read = reply->clipboardText;
            if (read != text) fixture.loop.runFor(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(read, text);
    }
}

bool isPng(const Bytes& bytes) {
    static const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    return bytes.size() > 8 && std::equal(std::begin(signature), std::end(signature), bytes.begin());
}

// A viewer that draws the pointer itself gets its position as the window moves it and its shape
// as the window sets it.
TEST(MutterRemoteDesktop, ThePointersPositionAndShapeReachAViewerThatDrawsIt) {
    MutterServiceFixture fixture;
    HelloOptions hello;
    hello.videoCodecs = std::vector<std::string>{"h264"};
    auto viewer = fixture.controllingSession(hello);
    auto picture = fixture.still(*viewer);
    ASSERT_TRUE(picture && picture->geometryID);
    RemoteDesktopMessage start(Kind::streamStart, Uuid::random());
    start.localCursor = true;
    viewer->send(start);
    ASSERT_TRUE(fixture.nextOf(*viewer, Kind::streamStarted));

    auto cursorWhere = [&](const std::function<bool(const remote::RemoteDesktopCursor&)>& wanted) {
        std::optional<RemoteDesktopMessage> found;
        fixture.loop.runUntil(
            [&] {
                viewer->pump();
                while (auto message = viewer->take()) {
                    if (message->kind == Kind::videoFrame) {
                        RemoteDesktopMessage ack(Kind::streamAck, Uuid::random());
                        ack.streamSequence = message->streamSequence;
                        viewer->send(ack);
                    }
                    if (message->kind == Kind::cursor && message->cursor && wanted(*message->cursor)) found = message;
                }
                return found.has_value() || viewer->closed();
            },
            std::chrono::seconds(10));
        return found;
    };

    // The pointer moved by the device is where the viewer is told it is.
    ASSERT_TRUE(
        fixture.inject(*viewer, inputOf(RemoteDesktopInput::Kind::move, *picture->geometryID, {at(1279, 799)})));
    auto corner = cursorWhere([](const auto& cursor) {
        return cursor.position && std::abs(cursor.position->x - 1) < 1e-3 && std::abs(cursor.position->y - 1) < 1e-3;
    });
    ASSERT_TRUE(corner) << "no pointer at the bottom-right corner";
    ASSERT_TRUE(fixture.inject(*viewer, inputOf(RemoteDesktopInput::Kind::move, *picture->geometryID, {at(640, 400)})));
    ASSERT_TRUE(fixture.windowSees([&] {
        auto events = fixture.window.pointerEvents();
        return !events.empty() && events.back().x == 640 && events.back().y == 400;
    }));

    // The window sets shapes of its own, one after another: each is a new shape, with its picture,
    // whether or not the compositor showed its own pointer before (it names every image the same
    // pointer). Sizes no pointer theme has tell the window's shapes from the compositor's.
    struct Shape {
        int size;
        Rgb colour;
    };
    auto last = corner;
    for (const Shape shape : {Shape{20, Rgb{255, 0, 0}}, Shape{36, Rgb{0, 0, 255}}}) {
        SCOPED_TRACE(shape.size);
        fixture.window.setCursor(shape.size, shape.colour);
        auto shaped = cursorWhere([&](const auto& cursor) { return cursor.image && cursor.width == shape.size; });
        ASSERT_TRUE(shaped) << "no new pointer shape";
        EXPECT_TRUE(isPng(*shaped->cursor->image));
        EXPECT_EQ(shaped->cursor->height, shape.size);
        EXPECT_NE(shaped->cursor->shape, last->cursor->shape);
        if (last->cursor->image) {
            EXPECT_NE(*shaped->cursor->image, *last->cursor->image);
        }
        last = shaped;
    }
}

// GNOME Shell itself, as a device meets it: the hello is let in (GNOME Shell's screen saver has no
// call for remote activity; the display is woken by a pointer nudge through the sharing, which the
// shell's idle monitor counts), then a still, the stream, a click and typed text.
TEST(GnomeShellRemoteDesktop, TheWholeRoadAsADeviceMeetsIt) {
    GnomeServiceFixture<desktop::testing::GnomeShellTestSession> fixture;
    fixture.start();
    // Nobody has used the desktop for a while.
    ASSERT_TRUE(fixture.loop.runUntil([&] { return fixture.desktop.idleTime().value_or(0) >= 1500; }));

    HelloOptions hello;
    hello.control = true;
    hello.videoCodecs = std::vector<std::string>{"h264"};
    const auto helloSent = std::chrono::steady_clock::now();
    auto viewer = fixture.session(hello);
    ASSERT_FALSE(viewer->closed());
    // The hello woke the display: the desktop has been idle for less than the time since it was sent.
    // The compositor takes the nudge on its input thread and counts it a little later, so this is
    // awaited; without the nudge the idle time only grows past the time since the hello.
    std::optional<std::uint64_t> idle;
    std::chrono::milliseconds sinceHello{0};
    EXPECT_TRUE(fixture.loop.runUntil(
        [&] {
            idle = fixture.desktop.idleTime();
            sinceHello =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - helloSent);
            return idle && *idle < static_cast<std::uint64_t>(sinceHello.count());
        },
        std::chrono::seconds(5)))
        << "idle " << idle.value_or(0) << " ms, " << sinceHello.count() << " ms after the hello";

    ASSERT_TRUE(fixture.settled(*viewer));
    auto picture = fixture.still(*viewer);
    ASSERT_TRUE(picture && picture->geometryID);

    fixture.window.clear();
    ASSERT_TRUE(
        fixture.inject(*viewer, inputOf(RemoteDesktopInput::Kind::click, *picture->geometryID, {at(320, 600)})));
    ASSERT_TRUE(fixture.windowSees([&] {
        for (const auto& event : fixture.window.pointerEvents()) {
            if (event.type == PointerEvent::Type::release) return true;
        }
        return false;
    }));
    bool pressedThere = false;
    for (const auto& event : fixture.window.pointerEvents()) {
        if (event.type == PointerEvent::Type::press)
            pressedThere = event == PointerEvent{PointerEvent::Type::press, 320, 600, BTN_LEFT};
    }
    EXPECT_TRUE(pressedThere);

    fixture.window.clear();
    auto typing = inputOf(RemoteDesktopInput::Kind::text, *picture->geometryID);
    typing.text = "Hello, Shell! 1+2=3";
    ASSERT_TRUE(fixture.inject(*viewer, typing));
    EXPECT_TRUE(fixture.windowSees([&] { return fixture.window.typed() == *typing.text; })) << fixture.window.typed();

    viewer->send(RemoteDesktopMessage(Kind::streamStart, Uuid::random()));
    ASSERT_TRUE(fixture.nextOf(*viewer, Kind::streamStarted));
    remote::RemoteVideoDecoder decoder(false);
    auto frame = fixture.nextOf(*viewer, Kind::videoFrame);
    ASSERT_TRUE(frame && frame->video);
    EXPECT_TRUE(frame->video->keyframe);
    EXPECT_TRUE(showsQuadrants(decoder.decode(*frame->video)));

    // The shell's keymap (a US layout) has no key for some of these: the text is refused whole and
    // the session ends, where it was acknowledged and typed as "caf  " before.
    LogCapture log;
    fixture.window.clear();
    RemoteDesktopMessage untypeable(Kind::input, Uuid::random());
    ASSERT_TRUE(frame->geometryID);
    untypeable.input = inputOf(RemoteDesktopInput::Kind::text, *frame->geometryID);
    untypeable.input->text = "caf\xC3\xA9 \xE2\x9C\x93 \xC3\xBC";  // café ✓ ü
    viewer->send(untypeable);
    EXPECT_FALSE(fixture.nextOf(*viewer, Kind::ack));
    EXPECT_TRUE(viewer->closed());
    fixture.loop.runFor(std::chrono::milliseconds(300));
    EXPECT_EQ(fixture.window.typed(), "");
    EXPECT_TRUE(log.contains("text refused: the desktop's keyboard layout has no key for a character of it"));
}

// A GNOME desktop's sessions are ours only while a viewer needs them: whatever a viewer did without
// a capture running (its hello's wake, a key after a still) or with one (a stream), the compositor
// has no session of ours left soon after its leaving, and GNOME's sharing sign goes with
// them.
TEST(GnomeShellRemoteDesktop, NoSessionOfOursOutlivesItsViewers) {
    GnomeServiceFixture<desktop::testing::GnomeShellTestSession> fixture;
    fixture.start();
    struct Case {
        const char* what;
        std::function<void(ScreenViewer&)> use;
    };
    const std::vector<Case> cases = {
        {"a hello alone", [](ScreenViewer&) {}},
        {"a still and then a key",
         [&](ScreenViewer& viewer) {
             auto picture = fixture.still(viewer);
             ASSERT_TRUE(picture && picture->geometryID);
             auto typing = inputOf(RemoteDesktopInput::Kind::text, *picture->geometryID);
             typing.text = "a";
             fixture.loop.runFor(std::chrono::milliseconds(700));  // the still's moment is over
             ASSERT_TRUE(fixture.inject(viewer, typing));
         }},
        {"a stream",
         [&](ScreenViewer& viewer) {
             viewer.send(RemoteDesktopMessage(Kind::streamStart, Uuid::random()));
             ASSERT_TRUE(fixture.nextOf(viewer, Kind::streamStarted));
             ASSERT_TRUE(fixture.nextOf(viewer, Kind::videoFrame));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(
            fixture.loop.runUntil([] { return desktop::testing::compositorSessions() == 0; }, std::chrono::seconds(5)));
        HelloOptions hello;
        hello.videoCodecs = std::vector<std::string>{"h264"};
        auto viewer = fixture.controllingSession(hello);
        ASSERT_FALSE(viewer->closed());
        c.use(*viewer);
        EXPECT_GT(desktop::testing::compositorSessions(), 0u) << "the viewer's session is there while it stays";
        viewer.reset();
        const auto left = std::chrono::steady_clock::now();
        EXPECT_TRUE(fixture.loop.runUntil([] { return desktop::testing::compositorSessions() == 0; },
                                          2 * desktop::testing::kSessionGoneBound));
        EXPECT_LT(std::chrono::steady_clock::now() - left, desktop::testing::kSessionGoneBound);
    }
}

// GNOME's own stop: the person at the computer presses the sharing sign in the shell's top bar
// (js/ui/status/remoteAccess.js, ScreenSharingIndicator: a press stops every remote-access handle,
// and mutter closes the sessions with the Closed signal). It is their stop, as our indicator's
// button is: the viewer's session ends, screen sharing is switched off and stays off, and nothing
// shares again until they switch it on.
TEST(GnomeShellRemoteDesktop, GnomesOwnStopEndsTheViewersSessionAndSharingStaysOff) {
    GnomeServiceFixture<desktop::testing::GnomeShellTestSession> fixture;
    fixture.start();
    HelloOptions hello;
    hello.videoCodecs = std::vector<std::string>{"h264"};
    auto viewer = fixture.controllingSession(hello);
    ASSERT_TRUE(fixture.settled(*viewer));
    viewer->send(RemoteDesktopMessage(Kind::streamStart, Uuid::random()));
    ASSERT_TRUE(fixture.nextOf(*viewer, Kind::streamStarted));
    ASSERT_TRUE(fixture.nextOf(*viewer, Kind::videoFrame));

    // A stranger on the session bus first says mutter closed our session (org.gnome.Mutter.RemoteDesktop.xml:
    // the session's signal Closed, no arguments), to everyone and to each connection of this
    // process: not sent by mutter, it ends nothing.
    const auto sessions = desktop::testing::remoteDesktopSessions();
    ASSERT_FALSE(sessions.empty());
    GDBusConnection* stranger = desktop::openSessionBus();
    ASSERT_TRUE(stranger);
    std::vector<std::string> ours = {""};
    // org.freedesktop.DBus: ListNames () -> as; GetConnectionUnixProcessID (s) -> u.
    GVariant* names = g_dbus_connection_call_sync(stranger, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_TRUE(names);
    GVariantIter* iter = nullptr;
    const gchar* name = nullptr;
    g_variant_get(names, "(as)", &iter);
    while (g_variant_iter_next(iter, "&s", &name)) {
        if (name[0] != ':') continue;
        GVariant* pid = g_dbus_connection_call_sync(stranger, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                    g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!pid) continue;
        guint32 number = 0;
        g_variant_get(pid, "(u)", &number);
        g_variant_unref(pid);
        if (number == static_cast<guint32>(::getpid())) ours.emplace_back(name);
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
    for (const auto& path : sessions) {
        for (const auto& to : ours) {
            EXPECT_TRUE(g_dbus_connection_emit_signal(stranger, to.empty() ? nullptr : to.c_str(), path.c_str(),
                                                      "org.gnome.Mutter.RemoteDesktop.Session", "Closed", nullptr,
                                                      nullptr));
        }
    }
    g_dbus_connection_flush_sync(stranger, nullptr, nullptr);
    g_dbus_connection_close_sync(stranger, nullptr, nullptr);
    g_object_unref(stranger);
    fixture.loop.runFor(std::chrono::milliseconds(500));
    ASSERT_FALSE(viewer->closed());
    // Input goes through the same sharing: none was made anew.
    auto picture = fixture.still(*viewer);
    ASSERT_TRUE(picture && picture->geometryID);
    auto typing = inputOf(RemoteDesktopInput::Kind::text, *picture->geometryID);
    typing.text = "a";
    ASSERT_TRUE(fixture.inject(*viewer, typing));
    fixture.loop.runFor(std::chrono::milliseconds(300));
    EXPECT_TRUE(*fixture.service->enabled);
    EXPECT_TRUE(fixture.service->deviceEndpoint(Uuid::random(), true));
    EXPECT_EQ(desktop::testing::remoteDesktopSessions(), sessions) << "the sharing goes on as it was";

    // The top bar shows in the overview; the sign is its button of the theme's #cd9309.
    ASSERT_TRUE(fixture.desktop.showOverview(true));
    std::optional<std::pair<int, int>> sign;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!sign && std::chrono::steady_clock::now() < until) {
        auto frame = fixture.still(*viewer);
        ASSERT_TRUE(frame && frame->image);
        const auto picture = decodeJpeg(*frame->image);
        long sumX = 0, sumY = 0, count = 0;
        for (int y = 0; y < 40 && y < picture.height(); ++y) {
            for (int x = 0; x < picture.width(); ++x) {
                if (near(bgraAt(picture, x, y), Rgb{205, 147, 9}, 40)) sumX += x, sumY += y, ++count;
            }
        }
        if (count >= 40)
            sign = std::pair{int(sumX / count), int(sumY / count)};
        else
            fixture.loop.runFor(std::chrono::milliseconds(300));
    }
    ASSERT_TRUE(sign) << "GNOME's sharing sign in the top bar";

    // The person's press, through a pointer of the test's own (a sharing of its own, which the
    // sign stops too).
    desktop::MutterRemoteDesktop person;
    std::uint32_t mainID = 0;
    person.readMonitors(mainID);
    auto hand = person.share(nullptr);
    ASSERT_TRUE(hand->pointerMotion(mainID, sign->first, sign->second));
    fixture.loop.runFor(std::chrono::milliseconds(200));
    ASSERT_TRUE(hand->pointerButton(BTN_LEFT, true));
    hand->pointerButton(BTN_LEFT, false);

    EXPECT_TRUE(fixture.loop.runUntil([&] { return (viewer->pump(), viewer->closed()); }, std::chrono::seconds(5)));
    EXPECT_FALSE(*fixture.service->enabled);
    EXPECT_FALSE(*fixture.service->viewAllowed) << "switched off as by our indicator's stop";
    EXPECT_FALSE(*fixture.service->activity) << "our indicator goes";
    EXPECT_FALSE(fixture.service->deviceEndpoint(Uuid::random(), true)) << "no device is let in";
    hand.reset();
    EXPECT_TRUE(
        fixture.loop.runUntil([] { return desktop::testing::compositorSessions() == 0; }, std::chrono::seconds(2)));
    fixture.loop.runFor(std::chrono::seconds(2));
    EXPECT_EQ(desktop::testing::compositorSessions(), 0u) << "nothing shares again on its own";

    // Switched on again by the person, the screen is shared again.
    ASSERT_TRUE(fixture.desktop.showOverview(false));
    fixture.service->enable();
    ASSERT_TRUE(fixture.loop.runUntil([&] { return fixture.service->connectionEndpoint().has_value(); }));
    auto next = fixture.controllingSession(hello);
    EXPECT_TRUE(fixture.settled(*next));
}

}  // namespace
}  // namespace tovrelin::remote_host::testing
