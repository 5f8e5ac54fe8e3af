// XTest input against a real X server, seen by an X client the way applications see it.

#include "platform/desktop/x11_input.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <future>
#include <thread>

#include "base/testing/expect.h"
#include "platform/desktop/testing/input_event_support.h"
#include "platform/desktop/testing/x11_test_support.h"

namespace tovrelin::desktop {
namespace {

using testing::EventRecorder;
using testing::key;
using testing::pointer;
using testing::RecordedEvent;
using testing::XvfbServer;
using Type = InputEvent::Type;
using Recorded = RecordedEvent::Type;

class X11Input : public ::testing::Test {
protected:
    // Waits until the recorder holds `count` events matching `filter`.
    std::vector<RecordedEvent> waitFor(std::size_t count, const std::function<bool(const RecordedEvent&)>& filter) {
        std::vector<RecordedEvent> matching;
        tovrelin::testing::eventually(
            [&] {
                matching.clear();
                for (auto& event : recorder.events()) {
                    if (filter(event)) matching.push_back(event);
                }
                return matching.size() >= count;
            },
            std::chrono::seconds(5));
        return matching;
    }
    static bool buttons(const RecordedEvent& event) {
        return event.type == Recorded::press || event.type == Recorded::release;
    }
    static bool keys(const RecordedEvent& event) {
        return event.type == Recorded::keyPress || event.type == Recorded::keyRelease;
    }

    XvfbServer server;
    EventRecorder recorder{server.name()};
    X11InputInjector input{server.name()};
};

TEST_F(X11Input, ClickLandsOnThePixelAndOutOfRangePointsStayOnScreen) {
    ASSERT_TRUE(input.post(pointer(Type::mouseMoved, 719.5, 449.5)));
    input.post(pointer(Type::mouseDown, 719.5, 449.5));
    input.post(pointer(Type::mouseUp, 719.5, 449.5));
    input.post(pointer(Type::mouseDown, 5000, -40, MouseButton::right));
    input.post(pointer(Type::mouseUp, 5000, -40, MouseButton::right));
    auto seen = waitFor(4, buttons);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], (RecordedEvent{Recorded::press, 720, 450, 1, 0}));
    EXPECT_EQ(seen[1].type, Recorded::release);
    EXPECT_EQ(seen[1].button, 1u);
    EXPECT_EQ(seen[2].x, 1439);
    EXPECT_EQ(seen[2].y, 0);
    EXPECT_EQ(seen[2].button, 3u);
    auto where = input.pointerLocation();
    ASSERT_TRUE(where);
    EXPECT_EQ(*where, (DesktopPoint{1439, 0}));
}

// Events posted in a batch wait in the connection until the outermost batch ends, and then all
// arrive; a long batch leaves in shares of 16 while it is being made, so the server can start on it.
TEST_F(X11Input, EventsOfABatchLeaveWhenTheOutermostBatchEndsOrAShareIsFull) {
    struct Case {
        std::size_t events;
        std::size_t sentBefore;  // before the batch ends
    };
    for (const Case c : {Case{2, 0}, Case{16, 16}, Case{18, 16}}) {
        SCOPED_TRACE(c.events);
        recorder.clear();
        input.beginBatch();
        input.beginBatch();
        for (std::size_t i = 0; i < c.events; ++i) ASSERT_TRUE(input.post(key(i % 2 ? Type::keyUp : Type::keyDown, 0)));
        input.endBatch();
        if (c.sentBefore > 0) waitFor(c.sentBefore, keys);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::size_t before = 0;
        for (auto& event : recorder.events()) before += keys(event) ? 1 : 0;
        EXPECT_EQ(before, c.sentBefore) << "sent before the batch ended";
        input.endBatch();
        EXPECT_EQ(waitFor(c.events, keys).size(), c.events);
    }
}

// The pointer lands on the nearest pixel of the screen as it is now: after a RandR change made the
// screen larger than it was when the injector started, and for the mapped positions that fall a
// hair short of their column.
TEST(X11InputScreen, PositionsFollowTheScreenSizeAndRoundToTheNearestPixel) {
    XvfbServer server(1920, 1080);
    testing::shrinkScreen(server.name(), 1280, 720);
    X11InputInjector input(server.name());
    ProcessOptions xrandr;
    xrandr.executable = "/usr/bin/xrandr";
    xrandr.arguments = {"-display", server.name(), "--fb", "1920x1080", "--output", "screen", "--mode", "1920x1080"};
    xrandr.output = ProcessOptions::Output::Discard;
    xrandr.timeout = std::chrono::seconds(10);
    const auto grown = runProcess(xrandr);
    ASSERT_TRUE(grown.exited && grown.exitCode == 0);

    // Viewer positions map 0...1 onto 0...width - 1; a column c comes as c / 1919 * 1919.
    auto mapped = [](int pixel, int edge) { return pixel / static_cast<double>(edge - 1) * (edge - 1); };
    struct Case {
        double x, y;
        int expectedX, expectedY;
    };
    std::vector<Case> cases{
        {1919, 1079, 1919, 1079},     // the new corner, beyond the old screen
        {1500.49, 900.5, 1500, 901},  // nearest, halves up
        {2500, 5000, 1919, 1079},     // beyond the screen: its edge
        {-3, -0.4, 0, 0},
    };
    int short_ = 0;
    for (int column = 0; column < 1920; ++column) {
        if (mapped(column, 1920) < column) {
            cases.push_back({mapped(column, 1920), mapped(column * 1079 / 1919, 1080), column, column * 1079 / 1919});
            ++short_;
        }
    }
    ASSERT_GT(short_, 0);
    for (auto& entry : cases) {
        InputEvent move;
        move.type = Type::mouseMoved;
        move.location = {entry.x, entry.y};
        ASSERT_TRUE(input.post(move));
        input.sync();
        EXPECT_EQ(input.pointerLocation(),
                  (DesktopPoint{static_cast<double>(entry.expectedX), static_cast<double>(entry.expectedY)}))
            << entry.x << ", " << entry.y;
    }
}

// Injection runs on the main loop while a worker asks where the pointer is, a round trip that a
// busy server answers late. Held up here by another client's grab, the question must not hold up
// the injection; both are answered once the grab ends.
TEST_F(X11Input, InjectionNeverWaitsBehindAPointerQuestion) {
    auto grabber = x11::openDisplay(server.name());
    XGrabServer(grabber.get());
    XSync(grabber.get(), False);
    auto asked = std::async(std::launch::async, [&] { return input.pointerLocation(); });
    // Time for the question to be on its way; without it the case below proves nothing, never wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto injected = std::async(std::launch::async, [&] {
        input.beginBatch();
        input.post(pointer(Type::mouseMoved, 40, 30));
        input.endBatch();
    });
    const bool injectedMeanwhile = injected.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    XUngrabServer(grabber.get());
    XSync(grabber.get(), False);
    EXPECT_TRUE(injectedMeanwhile) << "the injection waited for the pointer question";
    injected.get();
    EXPECT_TRUE(asked.get());
    EXPECT_FALSE(waitFor(1, [](const RecordedEvent& event) { return event.x == 40 && event.y == 30; }).empty());
}

// A screen-change notice waiting on the injector's connection is taken in by the next post, on the
// main loop: that must cost no round trip. Another client's grab holds any round trip of ours.
TEST(X11InputScreen, ANoticeOfAScreenChangeIsTakenInWithoutWaitingForTheServer) {
    XvfbServer server(1280, 800);
    X11InputInjector input(server.name());
    testing::shrinkScreen(server.name(), 1024, 768);
    auto grabber = x11::openDisplay(server.name());
    XGrabServer(grabber.get());
    XSync(grabber.get(), False);
    auto posted = std::async(std::launch::async, [&] { return input.post(pointer(Type::mouseMoved, 2000, 2000)); });
    const bool postedMeanwhile = posted.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    XUngrabServer(grabber.get());
    XSync(grabber.get(), False);
    EXPECT_TRUE(postedMeanwhile) << "the post waited for the server";
    EXPECT_TRUE(posted.get());
    input.sync();
    EXPECT_EQ(input.pointerLocation(), (DesktopPoint{1023, 767}));  // the new screen's corner
}

TEST_F(X11Input, DragIsAPressMovesWithTheButtonHeldAndARelease) {
    input.post(pointer(Type::mouseDown, 100, 100));
    input.post(pointer(Type::mouseDragged, 150, 120));
    input.post(pointer(Type::mouseDragged, 200, 140));
    input.post(pointer(Type::mouseUp, 200, 140));
    auto seen = waitFor(1, [](auto& event) { return event.type == Recorded::release; });
    ASSERT_EQ(seen.size(), 1u);
    std::vector<RecordedEvent> drag;
    bool pressed = false;
    for (auto& event : recorder.events()) {
        if (event.type == Recorded::press) pressed = true;
        if (pressed) drag.push_back(event);
    }
    ASSERT_GE(drag.size(), 4u);
    EXPECT_EQ(drag.front(), (RecordedEvent{Recorded::press, 100, 100, 1, 0}));
    EXPECT_EQ(drag[1], (RecordedEvent{Recorded::motion, 150, 120, 0, Button1Mask}));
    EXPECT_EQ(drag[2], (RecordedEvent{Recorded::motion, 200, 140, 0, Button1Mask}));
    EXPECT_EQ(drag.back(), (RecordedEvent{Recorded::release, 200, 140, 1, Button1Mask}));
}

TEST_F(X11Input, TextArrivesIntactIncludingEmojiAndCharactersTheKeymapLacks) {
    const std::string text =
        "aA z\xC3\xA9\xED\x95\x9C\xF0\x9F\x98\x80\xF0\x9F\x91\x8D!\xF0\x9F\x98\x80";  // aA zé한😀👍!😀
    InputEvent down;
    down.type = Type::keyDown;
    down.text = text;
    InputEvent up = down;
    up.type = Type::keyUp;
    EXPECT_TRUE(input.post(down));
    EXPECT_TRUE(input.post(up));
    EXPECT_TRUE(tovrelin::testing::eventually([&] { return recorder.typed() == text; }, std::chrono::seconds(5)))
        << recorder.typed();
}

// The whole keymap as another client reads it.
std::vector<KeySym> keymap(const std::string& displayName) {
    const auto connection = x11::openDisplay(displayName);
    Display* display = connection.get();
    int minimum = 0, maximum = 0, perCode = 0;
    XDisplayKeycodes(display, &minimum, &maximum);
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(minimum), maximum - minimum + 1, &perCode);
    std::vector<KeySym> result(map, map + (maximum - minimum + 1) * perCode);
    XFree(map);
    return result;
}

// Characters typed through borrowed key codes do not stay readable in the keymap.
TEST_F(X11Input, BorrowedKeyCodesGetTheirEmptyMappingBackAfterTyping) {
    const auto before = keymap(server.name());
    const std::string text = "\xED\x95\x9C\xEA\xB8\x80 \xF0\x9F\x98\x80";  // 한글 😀
    InputEvent down;
    down.type = Type::keyDown;
    down.text = text;
    ASSERT_TRUE(input.post(down));
    ASSERT_TRUE(tovrelin::testing::eventually([&] { return recorder.typed() == text; }, std::chrono::seconds(5)))
        << recorder.typed();
    EXPECT_TRUE(
        tovrelin::testing::eventually([&] { return keymap(server.name()) == before; }, std::chrono::seconds(5)));
    // And the codes serve again afterwards.
    recorder.clear();
    ASSERT_TRUE(input.post(down));
    EXPECT_TRUE(tovrelin::testing::eventually([&] { return recorder.typed() == text; }, std::chrono::seconds(5)))
        << recorder.typed();
}

// An application that reads the keymap only when it handles the key (Xlib's Xkb refresh, libxkbcommon)
// and falls a second behind its events still gets the characters typed through borrowed codes.
TEST_F(X11Input, AnApplicationBehindItsEventsStillReadsTheBorrowedCharacters) {
    const std::string text = "\xED\x95\x9C\xEA\xB8\x80 \xF0\x9F\x98\x80";  // 한글 😀
    InputEvent down;
    down.type = Type::keyDown;
    down.text = text;
    {
        auto busy = recorder.holdReading();
        ASSERT_TRUE(input.post(down));
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    EXPECT_TRUE(tovrelin::testing::eventually([&] { return recorder.typed() == text; }, std::chrono::seconds(5)))
        << recorder.typed();
}

TEST_F(X11Input, ChordsPressModifiersInOrderAndReleaseThemInReverse) {
    // command+shift+V as the service posts it: modifier keys carry the flags so far.
    input.post(key(Type::keyDown, 55, keyFlagCommand));
    input.post(key(Type::keyDown, 56, keyFlagCommand | keyFlagShift));
    input.post(key(Type::keyDown, 9, keyFlagCommand | keyFlagShift));
    input.post(key(Type::keyUp, 9, keyFlagCommand | keyFlagShift));
    input.post(key(Type::keyUp, 56, keyFlagCommand));
    input.post(key(Type::keyUp, 55, 0));
    // A key whose flags are not held yet gets its modifier pressed around it (interrupt: control+C).
    input.post(key(Type::keyDown, 8, keyFlagControl));
    input.post(key(Type::keyUp, 8, keyFlagControl));
    auto seen = waitFor(10, keys);
    ASSERT_EQ(seen.size(), 10u);
    const std::vector<std::pair<Recorded, KeySym>> expected{
        {Recorded::keyPress, XK_Control_L},   {Recorded::keyPress, XK_Shift_L},   {Recorded::keyPress, XK_V},
        {Recorded::keyRelease, XK_V},         {Recorded::keyRelease, XK_Shift_L}, {Recorded::keyRelease, XK_Control_L},
        {Recorded::keyPress, XK_Control_R},   {Recorded::keyPress, XK_c},         {Recorded::keyRelease, XK_c},
        {Recorded::keyRelease, XK_Control_R},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(seen[i].type, expected[i].first) << i;
        EXPECT_EQ(seen[i].keysym, expected[i].second) << i;
    }
    EXPECT_TRUE(seen[7].state & ControlMask);
}

TEST_F(X11Input, UnknownKeyCodesAreSkippedWithoutSendingAnything) {
    for (std::uint16_t code : {10, 52, 66, 127, 128, 65535}) {
        EXPECT_FALSE(input.post(key(Type::keyDown, code))) << code;
        EXPECT_FALSE(input.post(key(Type::keyUp, code))) << code;
    }
    input.post(key(Type::keyDown, 36));
    input.post(key(Type::keyUp, 36));
    auto seen = waitFor(2, keys);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].keysym, XK_Return);
}

TEST_F(X11Input, WheelPixelsBecomeClicksCarryingTheRemainder) {
    InputEvent scroll;
    scroll.type = Type::scrollWheel;
    scroll.wheelVertical = 120;  // 2 clicks up, 20 pixels carried
    input.post(scroll);
    scroll.wheelVertical = 30;  // 50 pixels: one more
    input.post(scroll);
    scroll.wheelVertical = -49;  // 1 carried... not a whole click
    input.post(scroll);
    scroll.continuous = true;  // a new gesture forgets what was carried
    scroll.scrollPhase = 1;
    scroll.wheelVertical = -60;
    scroll.wheelHorizontal = -100;
    input.post(scroll);
    auto seen = waitFor(6, [](auto& event) { return event.type == Recorded::press; });
    std::vector<unsigned> presses;
    for (auto& event : seen) presses.push_back(event.button);
    EXPECT_EQ(presses, (std::vector<unsigned>{4, 4, 4, 5, 7, 7}));
}

}  // namespace
}  // namespace tovrelin::desktop
