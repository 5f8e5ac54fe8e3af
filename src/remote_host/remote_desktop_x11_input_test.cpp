// A viewer's input through the screen service into a real X server, as an application there sees
// it, and input that breaks the rules never reaching it.

#include <X11/keysym.h>

#include "base/testing/expect.h"
#include "platform/desktop/x11_input.h"
#include "platform/desktop/x11_test_support.h"
#include "remote_host/remote_desktop_control_fixture.h"

namespace tovrelin::remote_host::testing {
namespace {

using desktop::testing::EventRecorder;
using desktop::testing::RecordedEvent;
using Recorded = RecordedEvent::Type;

class X11ViewerInput : public ::testing::Test {
protected:
    void SetUp() override {
        auto platform = fixture.desktop.platform();
        platform.input = std::make_shared<desktop::X11InputInjector>(server.name());
        rebuildService(fixture, platform);
        viewer = controllingSession(fixture);
        geometry = givePicture(fixture);
    }
    std::vector<RecordedEvent> recorded(Recorded type) {
        std::vector<RecordedEvent> result;
        for (auto& event : recorder.events()) {
            if (event.type == type) result.push_back(event);
        }
        return result;
    }

    desktop::testing::XvfbServer server;
    EventRecorder recorder{server.name()};
    ScreenServiceFixture fixture;
    std::unique_ptr<ScreenViewer> viewer;
    Uuid geometry;
};

TEST_F(X11ViewerInput, ClickLandsOnTheMappedPixel) {
    auto click = inputOf(RemoteDesktopInput::Kind::click, geometry, {{0.25, 0.75}});
    ASSERT_TRUE(injected(fixture, *viewer, click));
    ASSERT_TRUE(tovrelin::testing::eventually([&] { return recorded(Recorded::release).size() == 1; }));
    EXPECT_EQ(recorded(Recorded::press), (std::vector{RecordedEvent{Recorded::press, 359, 674, 1, 0}}));
}

TEST_F(X11ViewerInput, DragArrivesAsPressMovesOverTimeAndRelease) {
    auto path = inputOf(RemoteDesktopInput::Kind::drag, geometry, {{0.1, 0.1}, {0.2, 0.2}, {0.3, 0.3}});
    sendInput(*viewer, path);
    ASSERT_TRUE(tovrelin::testing::eventually([&] { return (fixture.loop.poll(), !recorded(Recorded::press).empty()); }));
    EXPECT_TRUE(recorded(Recorded::release).empty());
    fixture.advance(0.016);
    ASSERT_TRUE(tovrelin::testing::eventually([&] {
        auto moves = recorded(Recorded::motion);
        return !moves.empty() && moves.back().x == 287;
    }));
    EXPECT_TRUE(recorded(Recorded::release).empty());  // still held between steps
    fixture.advance(0.016);
    auto ack = fixture.next(*viewer);
    ASSERT_TRUE(ack && ack->kind == Kind::ack);
    ASSERT_TRUE(tovrelin::testing::eventually([&] { return recorded(Recorded::release).size() == 1; }));
    EXPECT_EQ(recorded(Recorded::press).front(), (RecordedEvent{Recorded::press, 143, 89, 1, 0}));
    auto moves = recorded(Recorded::motion);
    moves.erase(std::unique(moves.begin(), moves.end()), moves.end());  // a repeated position says nothing
    ASSERT_GE(moves.size(), 2u);
    EXPECT_EQ(moves[moves.size() - 2], (RecordedEvent{Recorded::motion, 287, 179, 0, Button1Mask}));
    EXPECT_EQ(moves.back(), (RecordedEvent{Recorded::motion, 431, 269, 0, Button1Mask}));
    EXPECT_EQ(recorded(Recorded::release).front(), (RecordedEvent{Recorded::release, 431, 269, 1, Button1Mask}));
}

TEST_F(X11ViewerInput, EmojiTextAndTheLongestTextArriveIntact) {
    std::string smiles;
    for (int i = 0; i < 128; ++i) smiles += "\xF0\x9F\x98\x80";  // 256 UTF-16 units, the most allowed
    for (const std::string& text : {std::string("Hi \xF0\x9F\x91\x8B\xF0\x9F\x8F\xBD caf\xC3\xA9 \xED\x95\x9C"), smiles}) {
        recorder.clear();
        auto typing = inputOf(RemoteDesktopInput::Kind::text, geometry, {});
        typing.text = text;
        ASSERT_TRUE(injected(fixture, *viewer, typing));
        EXPECT_TRUE(tovrelin::testing::eventually([&] { return recorder.typed() == text; })) << recorder.typed();
    }
}

TEST_F(X11ViewerInput, ChordPressesModifiersInOrder) {
    auto chord = inputOf(RemoteDesktopInput::Kind::keyChord, geometry, {});
    chord.chord = RemoteDesktopInput::KeyChord{0, true, true, false, true};  // command+option+shift+A
    ASSERT_TRUE(injected(fixture, *viewer, chord));
    ASSERT_TRUE(tovrelin::testing::eventually([&] { return recorded(Recorded::keyRelease).size() == 4; }));
    std::vector<KeySym> order;
    for (auto& event : recorder.events()) {
        if (event.type == Recorded::keyPress || event.type == Recorded::keyRelease) order.push_back(event.keysym);
    }
    EXPECT_EQ(order, (std::vector<KeySym>{XK_Control_L, XK_Alt_L, XK_Shift_L, XK_A, XK_A, XK_Shift_L, XK_Alt_L,
                                          XK_Control_L}));
}

// Out-of-range points, unknown key codes and texts over the limit close the viewer and never
// reach the server.
TEST(X11ViewerBadInput, IsRefusedBeforeTheServer) {
    desktop::testing::XvfbServer server;
    EventRecorder recorder{server.name()};
    const std::vector<std::string> bodies{
        R"({"kind":"move","geometryID":"@","points":[{"x":2,"y":-1}]})",
        R"({"kind":"click","geometryID":"@","points":[{"x":1e308,"y":0.5}]})",
        R"({"kind":"keyChord","geometryID":"@","points":[],"chord":{"keyCode":128,"command":true,"option":false,"control":false,"shift":false}})",
        R"({"kind":"keyChord","geometryID":"@","points":[],"chord":{"keyCode":70000,"command":false,"option":false,"control":false,"shift":false}})",
        R"({"kind":"key","geometryID":"@","points":[],"key":"F13"})",
        R"({"kind":"text","geometryID":"@","points":[],"text":")" + std::string(257, 'x') + R"("})",
        R"({"kind":"text","geometryID":"@","points":[],"text":")" + std::string(200'000, 'y') + R"("})",
        R"({"kind":"scroll","geometryID":"@","points":[{"x":0.5,"y":0.5}],"deltaY":1200.5})",
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body.substr(0, 80));
        ScreenServiceFixture fixture;
        auto platform = fixture.desktop.platform();
        platform.input = std::make_shared<desktop::X11InputInjector>(server.name());
        rebuildService(fixture, platform);
        auto viewer = controllingSession(fixture);
        const auto geometry = givePicture(fixture);
        std::string json = R"({"kind":"input","id":")" + Uuid::random().string() + R"(","input":)" + body + "}";
        json.replace(json.find('@'), 1, geometry.string());
        Bytes frame{static_cast<std::uint8_t>(json.size() >> 24), static_cast<std::uint8_t>(json.size() >> 16),
                    static_cast<std::uint8_t>(json.size() >> 8), static_cast<std::uint8_t>(json.size())};
        frame.insert(frame.end(), json.begin(), json.end());
        viewer->sendRaw(frame);
        EXPECT_TRUE(fixture.closedByHost(*viewer));
        EXPECT_TRUE(viewer->messages().empty());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(recorder.events().empty());
}

}  // namespace
}  // namespace tovrelin::remote_host::testing
