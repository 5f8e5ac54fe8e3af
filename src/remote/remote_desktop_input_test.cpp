/*
 * Checks the rules for viewer input events and their JSON form. One table runs validate() over
 * events that mostly differ from a valid one in a single respect, so a wrong verdict points at one
 * rule. Further tests cover paste detection, the phase numbers and the JSON round trip, where
 * broken input must raise JsonError rather than the invalid case that validate() reports. The two
 * errors mark two stages: an event may decode well and still be refused afterwards.
 */
#include "remote/remote_desktop_input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "remote/remote_desktop_error.h"

namespace tovrelin::remote {
namespace {

using Kind = RemoteDesktopInput::Kind;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

TEST(RemoteDesktopPointTest, Validity) {
    struct Case {
        double x, y;
        bool valid;
    };
    // The edges 0 and 1 are inside, and -0.0 counts as 0. The values just beyond each edge show
    // that nothing is rounded or clamped.
    const Case cases[] = {
        {0, 1, true},     {-0.0, 0.5, true},     {1, 1, true},           {1.0000001, 0.5, false},
        {kNaN, 0, false}, {0, kInfinity, false}, {-0.0000001, 0, false}, {0.5, -kInfinity, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        EXPECT_EQ((RemoteDesktopPoint{c.x, c.y}.valid()), c.valid);
    }
}

// One point in the middle of the display makes a complete click, secondary click, double click or
// move. The other kinds need further fields or another number of points, which the cases add.
RemoteDesktopInput input(Kind kind, std::size_t points = 1) {
    RemoteDesktopInput result;
    result.kind = kind;
    result.geometryID = Uuid::random();
    for (std::size_t i = 0; i < points; ++i) result.points.push_back({0.5, 0.5});
    return result;
}

// Counts units, not bytes: 128 emoji give 512 bytes but 256 UTF-16 units.
std::string repeat(std::string_view unit, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += unit;
    return text;
}

// The limits are tried on both sides where they can be: 32 and 33 points, 256 and 257 text units,
// click counts 0, 1, 3 and 4, key codes 127 and 128.
TEST(RemoteDesktopInputTest, ValidationTable) {
    using ScrollPhase = RemoteDesktopInput::ScrollPhase;
    using DragPhase = RemoteDesktopInput::DragPhase;
    struct Case {
        const char* name;
        RemoteDesktopInput input;
        bool valid;
    };
    // Takes the event by value, so the change is made to a copy and no case can affect another.
    auto with = [](RemoteDesktopInput value, auto change) {
        change(value);
        return value;
    };
    const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
    // Cases marked "not examined" pin down that a stray field is accepted, so tightening
    // validate() would have to change them on purpose. The NUL case gives std::string an explicit
    // length, as the text would otherwise end before the NUL.
    const Case cases[] = {
        {"click", input(Kind::click), true},
        {"click count 3", with(input(Kind::click), [](auto& i) { i.clickCount = 3; }), true},
        {"click count 1", with(input(Kind::click), [](auto& i) { i.clickCount = 1; }), true},
        {"click count 0", with(input(Kind::click), [](auto& i) { i.clickCount = 0; }), false},
        {"click count 4", with(input(Kind::click), [](auto& i) { i.clickCount = 4; }), false},
        {"click count -1", with(input(Kind::click), [](auto& i) { i.clickCount = -1; }), false},
        {"click two points", input(Kind::click, 2), false},
        {"click no point", input(Kind::click, 0), false},
        {"click with deltaY (not examined)", with(input(Kind::click), [](auto& i) { i.deltaY = 5; }), true},
        {"click with deltaX", with(input(Kind::click), [](auto& i) { i.deltaX = 5; }), false},
        {"click with drag phase", with(input(Kind::click), [](auto& i) { i.dragPhase = DragPhase::began; }), false},
        {"click with point outside", with(input(Kind::click), [](auto& i) { i.points[0].x = 1.5; }), false},
        {"double click with count 1", with(input(Kind::doubleClick), [](auto& i) { i.clickCount = 1; }), false},
        {"secondary click with count 1", with(input(Kind::secondaryClick), [](auto& i) { i.clickCount = 1; }), false},
        {"secondary click", input(Kind::secondaryClick), true},
        {"secondary click with chord",
         with(input(Kind::secondaryClick), [](auto& i) { i.chord = RemoteDesktopInput::KeyChord{1}; }), false},
        {"live drag one point", with(input(Kind::drag), [](auto& i) { i.dragPhase = DragPhase::changed; }), true},
        {"live drag two points", with(input(Kind::drag, 2), [](auto& i) { i.dragPhase = DragPhase::changed; }), false},
        {"path drag one point", input(Kind::drag, 1), false},
        {"path drag two points", input(Kind::drag, 2), true},
        {"path drag 32 points", input(Kind::drag, 32), true},
        {"path drag 33 points", input(Kind::drag, 33), false},
        {"drag with scroll phase", with(input(Kind::drag, 2), [](auto& i) { i.scrollPhase = ScrollPhase::began; }),
         false},
        {"scroll without deltaY but deltaX", with(input(Kind::scroll), [](auto& i) { i.deltaX = 3; }), false},
        {"scroll deltaY 0", with(input(Kind::scroll), [](auto& i) { i.deltaY = 0; }), true},
        {"scroll deltaY 1200", with(input(Kind::scroll), [](auto& i) { i.deltaY = 1200; }), true},
        {"scroll deltaY -1200", with(input(Kind::scroll), [](auto& i) { i.deltaY = -1200; }), true},
        {"scroll deltaY 1200.5", with(input(Kind::scroll), [](auto& i) { i.deltaY = 1200.5; }), false},
        {"scroll deltaY NaN", with(input(Kind::scroll), [](auto& i) { i.deltaY = kNaN; }), false},
        {"scroll deltaX 1200.5",
         with(input(Kind::scroll),
              [](auto& i) {
                  // deltaY is valid here, so the refusal can only come from deltaX being half a
                  // point over the limit.
                  i.deltaY = 1;
                  i.deltaX = 1200.5;
              }),
         false},
        {"scroll deltaX infinite",
         with(input(Kind::scroll),
              [](auto& i) {
                  // Again only deltaX is wrong; an infinite value has to fail as a number, not
                  // just as a large one.
                  i.deltaY = 1;
                  i.deltaX = kInfinity;
              }),
         false},
        {"scroll with momentum end",
         with(input(Kind::scroll),
              [](auto& i) {
                  // Negative deltas, a horizontal part and a phase may all appear together in one
                  // scroll.
                  i.deltaY = -3;
                  i.deltaX = 2;
                  i.scrollPhase = ScrollPhase::momentumEnded;
              }),
         true},
        {"scroll two points", with(input(Kind::scroll, 2), [](auto& i) { i.deltaY = 1; }), false},
        {"scroll with click count",
         with(input(Kind::scroll),
              [](auto& i) {
                  // The required deltaY is present, which leaves the click count, a field reserved
                  // for clicks, as the reason.
                  i.deltaY = 1;
                  i.clickCount = 1;
              }),
         false},
        {"text of 256 letters", with(input(Kind::text, 0), [](auto& i) { i.text = std::string(256, 'a'); }), true},
        {"text of 257 letters", with(input(Kind::text, 0), [](auto& i) { i.text = std::string(257, 'a'); }), false},
        {"text of 128 astral", with(input(Kind::text, 0), [&](auto& i) { i.text = repeat(emoji, 128); }), true},
        {"text of 129 astral", with(input(Kind::text, 0), [&](auto& i) { i.text = repeat(emoji, 129); }), false},
        {"text of 256 three-byte characters",
         with(input(Kind::text, 0), [](auto& i) { i.text = repeat("\xE2\x82\xAC", 256); }), true},
        {"text with NUL", with(input(Kind::text, 0), [](auto& i) { i.text = std::string("a\0", 2); }), false},
        {"empty text", with(input(Kind::text, 0), [](auto& i) { i.text = ""; }), false},
        {"text missing", input(Kind::text, 0), false},
        {"text with key and deltaY",
         with(input(Kind::text, 3),
              [](auto& i) {
                  // A text event ignores points, key and deltaY as long as the points themselves
                  // are valid, so all three may be set.
                  i.text = "hi";
                  i.key = RemoteDesktopInput::Key::enter;
                  i.deltaY = 4;
              }),
         true},
        {"key", with(input(Kind::key, 0), [](auto& i) { i.key = RemoteDesktopInput::Key::paste; }), true},
        {"key missing", input(Kind::key, 0), false},
        {"key with 33 points", with(input(Kind::key, 33), [](auto& i) { i.key = RemoteDesktopInput::Key::tab; }),
         false},
        {"chord code 127", with(input(Kind::keyChord, 0), [](auto& i) { i.chord = RemoteDesktopInput::KeyChord{127}; }),
         true},
        {"chord code 128", with(input(Kind::keyChord, 0), [](auto& i) { i.chord = RemoteDesktopInput::KeyChord{128}; }),
         false},
        {"chord with a point",
         with(input(Kind::keyChord, 1), [](auto& i) { i.chord = RemoteDesktopInput::KeyChord{1}; }), false},
        {"chord with key",
         with(input(Kind::keyChord, 0),
              [](auto& i) {
                  // The chord alone would pass, so it is the additional key that makes the event
                  // invalid.
                  i.chord = RemoteDesktopInput::KeyChord{1};
                  i.key = RemoteDesktopInput::Key::up;
              }),
         false},
        {"chord with text",
         with(input(Kind::keyChord, 0),
              [](auto& i) {
                  // The same for text: a chord may not carry characters to type as well.
                  i.chord = RemoteDesktopInput::KeyChord{1};
                  i.text = "a";
              }),
         false},
        {"chord with deltaY (not examined)",
         with(input(Kind::keyChord, 0),
              [](auto& i) {
                  // Unlike text and key, deltaY is not looked at for a chord.
                  i.chord = RemoteDesktopInput::KeyChord{1};
                  i.deltaY = 2;
              }),
         true},
        {"chord missing", input(Kind::keyChord, 0), false},
        {"move", input(Kind::move), true},
        {"move with deltaY 0", with(input(Kind::move), [](auto& i) { i.deltaY = 0; }), false},
        {"move with text", with(input(Kind::move), [](auto& i) { i.text = "a"; }), false},
        {"move with key", with(input(Kind::move), [](auto& i) { i.key = RemoteDesktopInput::Key::down; }), false},
    };
    for (const Case& c : cases) {
        // Names the failing row in the test output, as all rows share the same assertions.
        SCOPED_TRACE(c.name);
        if (c.valid) {
            EXPECT_NO_THROW(c.input.validate());
        } else {
            // A plain try block is used because the case inside the error matters too, not just
            // its type. An exception of another type is not caught here and fails the test.
            try {
                c.input.validate();
                // Reached only if validate() returned without throwing.
                ADD_FAILURE() << "accepted";
            } catch (const RemoteDesktopError& error) {
                EXPECT_EQ(error.errorCase(), RemoteDesktopErrorCase::invalid);
            }
        }
    }
}

TEST(RemoteDesktopInputTest, PasteChordsAndScrollPhases) {
    using KeyChord = RemoteDesktopInput::KeyChord;
    // The values stand for key code, command, option, control and shift. Key code 9 with command
    // is a paste whichever other modifiers are held, so command and shift together count too.
    EXPECT_TRUE((KeyChord{9, true, false, false, true}.isPaste()));
    EXPECT_TRUE((KeyChord{9, true, true, true, true}.isPaste()));
    // All modifiers except command are held, and that is not enough.
    EXPECT_FALSE((KeyChord{9, false, true, true, true}.isPaste()));
    // Command with the neighbouring key code is no paste.
    EXPECT_FALSE((KeyChord{8, true}.isPaste()));

    using Phase = RemoteDesktopInput::ScrollPhase;
    using Phases = RemoteDesktopInput::EventPhases;
    struct Case {
        Phase phase;
        bool mergeable;
        Phases phases;
    };
    // Lists all six phases. Only the two middle ones may be merged, and in each row one of the two
    // numbers is zero.
    const Case cases[] = {
        {Phase::began, false, {1, 0}},         {Phase::changed, true, {2, 0}},  {Phase::ended, false, {4, 0}},
        {Phase::momentumBegan, false, {0, 1}}, {Phase::momentum, true, {0, 2}}, {Phase::momentumEnded, false, {0, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(rawValue(c.phase));
        EXPECT_EQ(RemoteDesktopInput::mergeable(c.phase), c.mergeable);
        EXPECT_EQ(RemoteDesktopInput::eventPhases(c.phase), c.phases);
    }
}

TEST(RemoteDesktopInputTest, JsonForm) {
    // The id is in lower case on purpose: it is read in either case and written back in upper
    // case, as the expected text below shows.
    const char* scroll =
        R"({"kind":"scroll","geometryID":"0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0","points":[{"x":0.25,"y":1}],"deltaY":-12})";
    RemoteDesktopInput decoded = RemoteDesktopInput::fromJson(parseJson(scroll));
    EXPECT_EQ(decoded.kind, Kind::scroll);
    EXPECT_EQ(decoded.geometryID.string(), "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0");
    ASSERT_EQ(decoded.points.size(), 1u);
    EXPECT_EQ(decoded.points[0], (RemoteDesktopPoint{0.25, 1}));
    EXPECT_EQ(decoded.deltaY, -12);
    // Fields missing from the JSON must stay unset rather than take a default such as 0 or an
    // empty string.
    EXPECT_FALSE(decoded.text || decoded.key || decoded.deltaX || decoded.scrollPhase || decoded.chord ||
                 decoded.dragPhase || decoded.clickCount);
    EXPECT_NO_THROW(decoded.validate());
    // The keys come out in alphabetical order whatever order they were read in, whole numbers are
    // written without a fraction, and unset fields leave no key behind.
    EXPECT_EQ(
        writeJson(decoded.toJson()),
        R"({"deltaY":-12,"geometryID":"0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0","kind":"scroll","points":[{"x":0.25,"y":1}]})");

    // Sets fields that validate() would refuse together, because encoding treats each one by
    // itself. This way a single event exercises nearly all optional fields.
    RemoteDesktopInput full = input(Kind::keyChord, 0);
    full.chord = RemoteDesktopInput::KeyChord{9, true, false, true, false};
    // The slash shows whether the text survives writing and reading with a character that some
    // JSON writers escape.
    full.text = "a/b";
    full.key = RemoteDesktopInput::Key::interrupt;
    full.deltaX = 0.5;
    full.scrollPhase = RemoteDesktopInput::ScrollPhase::momentum;
    full.dragPhase = RemoteDesktopInput::DragPhase::ended;
    full.clickCount = 2;
    Json encoded = full.toJson();
    // Compares parsed values rather than text, so the order of the keys does not matter here.
    EXPECT_EQ(encoded["chord"],
              parseJson(R"({"keyCode":9,"command":true,"option":false,"control":true,"shift":false})"));
    EXPECT_EQ(encoded["key"], "interrupt");
    EXPECT_EQ(encoded["scrollPhase"], "momentum");
    EXPECT_EQ(encoded["dragPhase"], "ended");
    // Goes through text, parser, decoder and encoder once more. Any field lost or changed on the
    // way makes the two texts differ.
    EXPECT_EQ(writeJson(RemoteDesktopInput::fromJson(parseJson(writeJson(encoded))).toJson()), writeJson(encoded));

    struct Case {
        const char* name;
        const char* json;
    };
    // Every text is well-formed JSON, so the error has to come from decoding the event. Names must
    // match exactly, including their case. The key code 65536 is one more than 16 bits hold; a
    // code such as 128 would decode and be refused only by validate().
    const Case failures[] = {
        {"points missing", R"({"kind":"scroll","geometryID":"0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0","deltaY":-12})"},
        {"unknown kind", R"({"kind":"tap","geometryID":"0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0","points":[]})"},
        {"kind in other case", R"({"kind":"Scroll","geometryID":"0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0","points":[]})"},
        {"geometry not a UUID", R"({"kind":"move","geometryID":"0f1e2d3c","points":[]})"},
        {"unknown key name",
         R"({"kind":"key","geometryID":"0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0","points":[],"key":"home"})"},
        {"unknown scroll phase",
         R"({"kind":"scroll","geometryID":"0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0","points":[],"scrollPhase":"stopped"})"},
        {"point without y",
         R"({"kind":"move","geometryID":"0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0","points":[{"x":1}]})"},
        {"point as text",
         R"({"kind":"move","geometryID":"0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0","points":[{"x":"1","y":0}]})"},
        {"fractional click count",
         R"({"kind":"click","geometryID":"0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0","points":[],"clickCount":1.5})"},
        {"chord without shift",
         R"({"kind":"keyChord","geometryID":"0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0","points":[],"chord":{"keyCode":1,"command":true,"option":false,"control":false}})"},
        {"chord key code above 16 bits",
         R"({"kind":"keyChord","geometryID":"0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0","points":[],"chord":{"keyCode":65536,"command":true,"option":false,"control":false,"shift":false}})"},
        {"deltaY as text",
         R"({"kind":"scroll","geometryID":"0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0","points":[],"deltaY":"1"})"},
    };
    for (const Case& c : failures) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(RemoteDesktopInput::fromJson(parseJson(c.json)), JsonError);
    }
    // Null reads as absent for the optional fields.
    RemoteDesktopInput nulls = RemoteDesktopInput::fromJson(parseJson(
        R"({"kind":"move","geometryID":"0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0","points":[],"deltaY":null,"key":null,"chord":null})"));
    EXPECT_FALSE(nulls.deltaY || nulls.key || nulls.chord);
}

TEST(RemoteDesktopInputTest, NonFiniteNumbersCannotBeEncoded) {
    // Apart from the value set below, this event is complete, so NaN is the only thing toJson()
    // can object to.
    RemoteDesktopInput scroll = input(Kind::scroll);
    scroll.deltaY = kNaN;
    EXPECT_THROW(scroll.toJson(), JsonError);
    RemoteDesktopInput move = input(Kind::move);
    // The coordinate sits one level deeper, so the error has to come up through the encoding of
    // the point.
    move.points[0].x = kInfinity;
    EXPECT_THROW(move.toJson(), JsonError);
}

}  // namespace
}  // namespace tovrelin::remote
