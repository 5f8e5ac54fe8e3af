// Input of a controlling viewer as the desktop receives it, and the checks that refuse it.

#include <gmock/gmock.h>

#include "base/log.h"
#include "remote_host/testing/remote_desktop_control_fixture.h"

namespace tovrelin::remote_host::testing {
namespace {

using desktop::DesktopPoint;
using desktop::InputEvent;
using Type = InputEvent::Type;

// Events are compared whole, so the defaults have to match what the code under test fills in:
// click state 1 and the left button, even for a plain move.
InputEvent pointerEvent(Type type, DesktopPoint at, std::int64_t clickState = 1,
                        desktop::MouseButton button = desktop::MouseButton::left) {
    InputEvent event;
    event.type = type;
    event.location = at;
    event.clickState = clickState;
    event.button = button;
    return event;
}

InputEvent keyEvent(Type type, std::uint16_t code, std::uint32_t flags) {
    InputEvent event;
    event.type = type;
    event.keyCode = code;
    event.flags = flags;
    return event;
}

// Every test here starts with a controlling viewer that has already been given a picture, since
// pointer input is mapped to a picture and has to name its geometry.
class RemoteDesktopInputInjection : public ::testing::Test {
protected:
    void SetUp() override {
        viewer = controllingSession(fixture);
        geometry = givePicture(fixture);
    }
    // What the desktop received for one input.
    std::vector<InputEvent> postedFor(const RemoteDesktopInput& input) {
        // The fake desktop keeps all events of the test, so the count taken before marks where
        // this input's events begin.
        const auto before = fixture.desktop.input->posted().size();
        // An EXPECT because the ASSERT macros cannot be used in a function that returns a value.
        EXPECT_TRUE(injected(fixture, *viewer, input));
        auto all = fixture.desktop.input->posted();
        return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
    }

    ScreenServiceFixture fixture;
    std::unique_ptr<ScreenViewer> viewer;
    Uuid geometry;
};

TEST_F(RemoteDesktopInputInjection, PointerKindsPostTheirEventsAtTheMappedPoint) {
    // The display is 1440x900 at the origin and fractions are scaled by size minus one: 1 gives
    // 1439 and 899, 0.5 gives 719.5 and 449.5.
    const DesktopPoint corner{1439, 899};
    const DesktopPoint middle{719.5, 449.5};
    auto move = inputOf(RemoteDesktopInput::Kind::move, geometry, {{1, 1}});
    EXPECT_EQ(postedFor(move), (std::vector{pointerEvent(Type::mouseMoved, corner)}));

    auto click = inputOf(RemoteDesktopInput::Kind::click, geometry);
    // A count of 2 stands for the second click of a pair, so no move is expected before it; the
    // same input with count 1 does get one.
    click.clickCount = 2;
    EXPECT_EQ(postedFor(click),
              (std::vector{pointerEvent(Type::mouseDown, middle, 2), pointerEvent(Type::mouseUp, middle, 2)}));
    click.clickCount = 1;
    EXPECT_EQ(postedFor(click),
              (std::vector{pointerEvent(Type::mouseMoved, middle), pointerEvent(Type::mouseDown, middle),
                           pointerEvent(Type::mouseUp, middle)}));

    auto doubleClick = inputOf(RemoteDesktopInput::Kind::doubleClick, geometry);
    EXPECT_EQ(postedFor(doubleClick),
              (std::vector{pointerEvent(Type::mouseMoved, middle), pointerEvent(Type::mouseDown, middle, 1),
                           pointerEvent(Type::mouseUp, middle, 1), pointerEvent(Type::mouseDown, middle, 2),
                           pointerEvent(Type::mouseUp, middle, 2)}));

    const auto right = desktop::MouseButton::right;
    auto secondary = inputOf(RemoteDesktopInput::Kind::secondaryClick, geometry);
    EXPECT_EQ(postedFor(secondary),
              (std::vector{pointerEvent(Type::mouseMoved, middle), pointerEvent(Type::mouseDown, middle, 1, right),
                           pointerEvent(Type::mouseUp, middle, 1, right)}));
}

// Input that arrives in one read is posted as one batch and acknowledged together, yet every
// reply keeps its place: an acknowledgement never overtakes or trails a reply sent after it.
TEST_F(RemoteDesktopInputInjection, InputOfOneReadIsAcknowledgedInOrderWithOtherReplies) {
    std::vector<Uuid> ids;
    Bytes together;
    for (int n = 0; n < 3; ++n) {
        RemoteDesktopMessage message(Kind::input, Uuid::random());
        message.input = inputOf(RemoteDesktopInput::Kind::move, geometry, {{0.1 * n, 0.5}});
        // The middle message becomes a state request, so an acknowledgement is due on either side
        // of another kind of reply.
        if (n == 1) message = RemoteDesktopMessage(Kind::hostStateRequest, Uuid::random());
        ids.push_back(message.id);
        append(together, message.frame());
    }
    // All three frames go out in a single write so that the host can read them together.
    ASSERT_TRUE(viewer->sendRaw(together));
    for (std::size_t n = 0; n < ids.size(); ++n) {
        auto reply = fixture.next(*viewer);
        ASSERT_TRUE(reply) << n;
        EXPECT_EQ(reply->kind, n == 1 ? Kind::hostState : Kind::ack) << n;
        EXPECT_EQ(reply->id, ids[n]) << n;
    }
    // Two of the three messages were moves. No batch may remain open once the replies are out.
    EXPECT_EQ(fixture.desktop.input->posted().size(), 2u);
    EXPECT_EQ(fixture.desktop.input->openBatches(), 0);
}

TEST_F(RemoteDesktopInputInjection, LiveDragIsReleasedByAnyOtherInputAndStrayStepsPostNothing) {
    // A changed step with no began before it: the request is acknowledged, yet the desktop sees
    // nothing.
    auto step = inputOf(RemoteDesktopInput::Kind::drag, geometry, {{0, 0}});
    step.dragPhase = RemoteDesktopInput::DragPhase::changed;
    EXPECT_TRUE(postedFor(step).empty());

    auto began = inputOf(RemoteDesktopInput::Kind::drag, geometry, {{0, 0}});
    began.dragPhase = RemoteDesktopInput::DragPhase::began;
    postedFor(began);
    step.points = {{1, 0}};
    EXPECT_EQ(postedFor(step), (std::vector{pointerEvent(Type::mouseDragged, {1439, 0})}));
    auto move = inputOf(RemoteDesktopInput::Kind::move, geometry, {{0, 1}});
    // The release comes first and at the last drag point, {1439, 0}; only then does the pointer
    // move to {0, 899}.
    EXPECT_EQ(postedFor(move),
              (std::vector{pointerEvent(Type::mouseUp, {1439, 0}), pointerEvent(Type::mouseMoved, {0, 899})}));

    // A viewer that leaves in the middle of a drag lets the button go.
    postedFor(began);
    // Dropping the viewer ends its connection; the host notices on its loop, so the test runs that
    // until no viewer is left.
    viewer.reset();
    ASSERT_TRUE(fixture.loop.runUntil([&] { return fixture.service->viewers().empty(); }));
    // The interrupted drag had only its began step, at {0, 0}, so that is where the button is
    // released.
    EXPECT_EQ(fixture.desktop.input->posted().back(), pointerEvent(Type::mouseUp, {0, 0}));
}

TEST_F(RemoteDesktopInputInjection, PacedDragStepsEvery16ms) {
    auto path = inputOf(RemoteDesktopInput::Kind::drag, geometry, {{0, 0}, {0.5, 0}, {1, 0}});
    const auto before = fixture.desktop.input->posted().size();
    const auto id = sendInput(*viewer, path);
    // The press has to be seen before the clock moves: the first step is timed from the moment the
    // drag starts, so advancing earlier would not count towards it.
    fixture.loop.runUntil([&] { return fixture.desktop.input->posted().size() > before; });
    // Two advances for the two points after the press. The release needs no third, because it goes
    // out together with the last point, and the acknowledgement follows it.
    fixture.advance(0.016);
    fixture.advance(0.016);
    auto reply = fixture.next(*viewer);
    ASSERT_TRUE(reply && reply->kind == Kind::ack && reply->id == id);
    auto all = fixture.desktop.input->posted();
    EXPECT_EQ(std::vector<InputEvent>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
              (std::vector{pointerEvent(Type::mouseDown, {0, 0}), pointerEvent(Type::mouseDragged, {719.5, 0}),
                           pointerEvent(Type::mouseDragged, {1439, 0}), pointerEvent(Type::mouseUp, {1439, 0})}));
}

// Whatever takes the viewer's input away after the first step, the button goes up where the drag
// had got to and nothing more of it reaches the desktop (a locked screen least of all).
TEST(RemoteDesktopPacedDrag, StopsWithTheButtonUpWhenInputIsTakenAway) {
    // Each case takes away a different thing that inputAllowed depends on, and the drag has to end
    // the same way for all of them.
    const std::pair<const char*, std::function<void(ScreenServiceFixture&)>> cases[] = {
        {"control switched off", [](auto& fixture) { fixture.service->setControl(false); }},
        {"screen locked", [](auto& fixture) { fixture.desktop.lock->set(desktop::ScreenLockState::locked); }},
        {"capture withdrawn", [](auto& fixture) { fixture.desktop.permissions->capture = false; }},
        {"the desktop's control withdrawn", [](auto& fixture) { fixture.desktop.permissions->control = false; }},
        {"input not allowed", [](auto& fixture) { fixture.service->impl().inputPermitted = [] { return false; }; }},
    };
    for (const auto& [name, takeAway] : cases) {
        SCOPED_TRACE(name);
        // A new fixture per case, because the host closes the viewer and the withdrawn right stays
        // withdrawn.
        ScreenServiceFixture fixture;
        auto viewer = controllingSession(fixture);
        const auto geometry = givePicture(fixture);
        const auto before = fixture.desktop.input->posted().size();
        sendInput(*viewer, inputOf(RemoteDesktopInput::Kind::drag, geometry, {{0, 0}, {0.5, 0}, {1, 0}}));
        fixture.loop.runUntil([&] { return fixture.desktop.input->posted().size() > before; });
        // The first step runs while input is still allowed and brings the drag to 719.5, half of
        // 1439.
        fixture.advance(0.016);
        takeAway(fixture);
        // The second step is due now and finds input refused, so it releases at 719.5 and the
        // point at 1439 is not posted.
        fixture.advance(0.016);
        EXPECT_TRUE(fixture.closedByHost(*viewer));
        auto all = fixture.desktop.input->posted();
        EXPECT_EQ(std::vector<InputEvent>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
                  (std::vector{pointerEvent(Type::mouseDown, {0, 0}), pointerEvent(Type::mouseDragged, {719.5, 0}),
                               pointerEvent(Type::mouseUp, {719.5, 0})}));
    }
}

// Covers rounding, the move that precedes some scrolls, and how one phase of the input is split
// into a scroll phase and a momentum phase on the event.
TEST_F(RemoteDesktopInputInjection, ScrollRoundsHalvesAwayFromZeroAndCarriesPhases) {
    struct Case {
        double deltaY;
        std::optional<double> deltaX;
        std::optional<RemoteDesktopInput::ScrollPhase> phase;
        std::int32_t vertical, horizontal;
        bool moveFirst;
        std::int64_t scrollPhase, momentumPhase;
    };
    using Phase = RemoteDesktopInput::ScrollPhase;
    // Halves go away from zero (2.5 to 3, -2.5 to -3) and -7.4 goes to -7. The move is expected
    // without a phase and with began, but not with changed or momentum. A missing horizontal delta
    // counts as 0.
    const Case cases[] = {
        {2.5, std::nullopt, std::nullopt, 3, 0, true, 0, 0},   {-2.5, -7.4, std::nullopt, -3, -7, true, 0, 0},
        {4, std::nullopt, Phase::began, 4, 0, true, 1, 0},     {-1200, 1200, Phase::changed, -1200, 1200, false, 2, 0},
        {1, std::nullopt, Phase::momentum, 1, 0, false, 0, 2},
    };
    for (const auto& c : cases) {
        auto scroll = inputOf(RemoteDesktopInput::Kind::scroll, geometry);
        scroll.deltaY = c.deltaY;
        scroll.deltaX = c.deltaX;
        scroll.scrollPhase = c.phase;
        auto posted = postedFor(scroll);
        // An ASSERT, since front and back below need at least one event.
        ASSERT_EQ(posted.size(), c.moveFirst ? 2u : 1u) << c.deltaY;
        if (c.moveFirst) {
            EXPECT_EQ(posted.front(), pointerEvent(Type::mouseMoved, {719.5, 449.5}));
        }
        const auto& wheel = posted.back();
        EXPECT_EQ(wheel.type, Type::scrollWheel);
        EXPECT_EQ(wheel.wheelVertical, c.vertical);
        EXPECT_EQ(wheel.wheelHorizontal, c.horizontal);
        // Only a scroll with a phase is marked continuous.
        EXPECT_EQ(wheel.continuous, c.phase.has_value());
        EXPECT_EQ(wheel.scrollPhase, c.scrollPhase);
        EXPECT_EQ(wheel.momentumPhase, c.momentumPhase);
    }
}

TEST_F(RemoteDesktopInputInjection, ScrollGestureIsLoggedOnceAtItsEnd) {
    // Has to exist before the first scroll so that it sees every line.
    LogCapture capture;
    using Phase = RemoteDesktopInput::ScrollPhase;
    std::vector<Phase> phases{Phase::began};
    // One began, ten changed and one ended make 12 events of 3 each, hence events=12 and dy=36 in
    // the single line expected.
    phases.insert(phases.end(), 10, Phase::changed);
    phases.push_back(Phase::ended);
    for (auto phase : phases) {
        auto scroll = inputOf(RemoteDesktopInput::Kind::scroll, geometry);
        scroll.deltaY = 3;
        scroll.scrollPhase = phase;
        ASSERT_TRUE(injected(fixture, *viewer, scroll));
    }
    auto plain = inputOf(RemoteDesktopInput::Kind::scroll, geometry);
    // Has no phase, so it is logged on its own. The log drops the fraction and shows -7, whereas
    // the wheel event is rounded to -8.
    plain.deltaY = -7.9;
    ASSERT_TRUE(injected(fixture, *viewer, plain));
    std::vector<std::string> lines;
    for (auto& entry : capture.entries()) {
        // Other parts of the host may log during the test, so only lines that start with "scroll"
        // are counted.
        if (entry.message.rfind("scroll", 0) == 0) lines.push_back(entry.message);
    }
    ASSERT_EQ(lines.size(), 2u);
    // The durations that follow depend on timing, so the comparison stops before them.
    EXPECT_THAT(lines[0], ::testing::StartsWith("scroll gesture events=12 dy=36 dx=0 ms="));
    EXPECT_THAT(lines[1], ::testing::StartsWith("scroll legacy dy=-7 wait="));
}

TEST_F(RemoteDesktopInputInjection, TextGoesInChunksOf20UnitsWithoutSplittingAPair) {
    // Text goes to the keyboard and has no place on the picture, so the list of points is empty.
    auto text = inputOf(RemoteDesktopInput::Kind::text, geometry, {});
    text.text = std::string(45, 'a');
    std::vector<std::size_t> sizes;
    for (auto& event : postedFor(text)) {
        // The key-up repeats the chunk's text; counting key-downs alone takes each chunk once.
        if (event.type == Type::keyDown) sizes.push_back(event.text->size());
    }
    // 45 units make two full chunks of 20 and a rest of 5.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{20, 20, 5}));

    const std::string emoji = "\xF0\x9F\x98\x80";
    // The emoji needs two units and only one is left after 19 letters, so the first chunk ends one
    // short and the emoji moves to the second together with "c".
    text.text = std::string(19, 'b') + emoji + "c";
    std::vector<std::string> chunks;
    for (auto& event : postedFor(text)) {
        if (event.type == Type::keyDown) chunks.push_back(*event.text);
    }
    EXPECT_EQ(chunks, (std::vector<std::string>{std::string(19, 'b'), emoji + "c"}));
}

TEST_F(RemoteDesktopInputInjection, KeysAndChordsCarryTheirFlagsInOrder) {
    auto key = inputOf(RemoteDesktopInput::Kind::key, geometry, {});
    // A named key with a modifier is one pair of events with the flag set; no control key goes
    // down or up by itself.
    key.key = RemoteDesktopInput::Key::interrupt;
    EXPECT_EQ(postedFor(key), (std::vector{keyEvent(Type::keyDown, 8, desktop::keyFlagControl),
                                           keyEvent(Type::keyUp, 8, desktop::keyFlagControl)}));

    auto chord = inputOf(RemoteDesktopInput::Kind::keyChord, geometry, {});
    // Key code 0 is an ordinary key here, not a missing one. The first and last switches are
    // command and shift.
    chord.chord = RemoteDesktopInput::KeyChord{0, true, false, false, true};
    const auto command = desktop::keyFlagCommand;
    const auto both = desktop::keyFlagCommand | desktop::keyFlagShift;
    // Modifiers go down in a fixed order and come up in reverse. Each key-up already lacks its own
    // flag, so the last one carries 0.
    EXPECT_EQ(postedFor(chord), (std::vector{keyEvent(Type::keyDown, 55, command), keyEvent(Type::keyDown, 56, both),
                                             keyEvent(Type::keyDown, 0, both), keyEvent(Type::keyUp, 0, both),
                                             keyEvent(Type::keyUp, 56, command), keyEvent(Type::keyUp, 55, 0)}));
}

// Each of these closes the connection without anything reaching the desktop.
TEST(RemoteDesktopInputAdmission, RefusedInputsCloseTheViewerAndPostNothing) {
    // The prepare function spoils one thing, either the state of the host or the input itself, and
    // leaves the rest valid.
    struct Case {
        const char* name;
        std::function<void(ScreenServiceFixture&, RemoteDesktopInput&)> prepare;
    };
    const Case cases[] = {
        {"geometry of an earlier picture", [](auto&, auto& input) { input.geometryID = Uuid::random(); }},
        {"no picture for 5 s", [](auto& fixture, auto&) { fixture.clock.advance(5); }},
        {"display moved",
         [](auto& fixture, auto&) {
             // Same display and same size, shifted 100 to the right: the picture's geometry no
             // longer matches, so the input is refused rather than posted at a shifted place.
             fixture.desktop.displays->set({{1, "Fake-1", {100, 0, 1440, 900}, true, 60}}, 1);
         }},
        {"chord key code 128",
         [](auto&, auto& input) {
             input.kind = RemoteDesktopInput::Kind::keyChord;
             // Cleared because a chord carries no points; otherwise the refusal might not be due
             // to the key code.
             input.points.clear();
             input.chord = RemoteDesktopInput::KeyChord{128};
         }},
        {"paste without the clipboard right",
         [](auto&, auto& input) {
             // The session below is opened without the clipboard right, so paste is refused
             // although other keys would be pressed.
             input.kind = RemoteDesktopInput::Kind::key;
             input.key = RemoteDesktopInput::Key::paste;
         }},
        {"point outside the display",
         [](auto&, auto& input) {
             // Just past the edge: the range ends at exactly 1, with no tolerance and no clamping.
             input.points = {{1.0000001, 0.5}};
         }},
        {"text of 257 units",
         [](auto&, auto& input) {
             input.kind = RemoteDesktopInput::Kind::text;
             // ASCII letters, so 257 bytes are also 257 UTF-16 units.
             input.text = std::string(257, 'x');
         }},
        {"accessibility withdrawn, as the hook says",
         [](auto& fixture, auto&) { fixture.service->hooks().controlAvailable = [] { return false; }; }},
        {"input not allowed",
         [](auto& fixture, auto&) { fixture.service->impl().inputPermitted = [] { return false; }; }},
        // Typed in part it would have been acknowledged as typed whole.
        {"text with a character the keyboard layout lacks",
         [](auto& fixture, auto& input) {
             fixture.desktop.input->setUntypeable({"\xE2\x9C\x93"});  // ✓
             input.kind = RemoteDesktopInput::Kind::text;
             // The character that cannot be typed stands in the middle. That nothing is posted
             // shows the whole text is judged before its beginning is typed.
             input.text = "caf\xC3\xA9 \xE2\x9C\x93 \xC3\xBC";  // café ✓ ü
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScreenServiceFixture fixture;
        auto viewer = controllingSession(fixture);
        // Starts as a valid move on a current picture, so that what prepare changes is the reason
        // for the refusal.
        auto input = inputOf(RemoteDesktopInput::Kind::move, givePicture(fixture));
        c.prepare(fixture, input);
        sendInput(*viewer, input);
        EXPECT_TRUE(fixture.closedByHost(*viewer));
        // The viewer gets neither an acknowledgement nor any other message before the close.
        EXPECT_TRUE(viewer->messages().empty());
        EXPECT_TRUE(fixture.desktop.input->posted().empty());
    }
}

TEST(RemoteDesktopInputAdmission, PasteWithTheClipboardRightIsPressed) {
    ScreenServiceFixture fixture;
    // The second argument gives the session the clipboard right, the one difference from the
    // refused paste above.
    auto viewer = controllingSession(fixture, true);
    auto paste = inputOf(RemoteDesktopInput::Kind::key, givePicture(fixture), {});
    paste.key = RemoteDesktopInput::Key::paste;
    ASSERT_TRUE(injected(fixture, *viewer, paste));
    // Paste is an ordinary key press with the command flag; the key-down comes first.
    EXPECT_EQ(fixture.desktop.input->posted().front(), keyEvent(Type::keyDown, 9, desktop::keyFlagCommand));
}

}  // namespace
}  // namespace tovrelin::remote_host::testing
