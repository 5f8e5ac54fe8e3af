// A viewer's input through the screen service into a real X server, as an application there sees
// it, and input that breaks the rules never reaching it.

#include <X11/keysym.h>

#include <filesystem>
#include <fstream>

#include "base/testing/expect.h"
#include "platform/desktop/testing/x11_test_support.h"
#include "platform/desktop/x11_input.h"
#include "remote_host/testing/remote_desktop_control_fixture.h"

namespace tovrelin::remote_host::testing {
namespace {

using desktop::testing::EventRecorder;
using desktop::testing::RecordedEvent;
using Recorded = RecordedEvent::Type;

// Each test sends one viewer input through a service whose injector is connected to an Xvfb
// server, then checks what a recorder on the same server observed. The fixture does the setup: it
// swaps in the real injector, rebuilds the service, opens a controlling session and gives the
// viewer a picture, whose geometry ID the inputs then carry. X events reach the recorder
// asynchronously, so tests poll for the last expected event before comparing earlier ones. The
// seed test builds its own service and viewer for each seed file, but shares one X server among
// them.
class X11ViewerInput : public ::testing::Test {
protected:
    void SetUp() override {
        auto platform = fixture.desktop.platform();
        platform.input = std::make_shared<desktop::X11InputInjector>(server.name());
        rebuildService(fixture, platform);
        viewer = controllingSession(fixture);
        geometry = givePicture(fixture);
    }
    // Copies the matching events in the order they were recorded. Each call reads the recorder
    // again, so it can be used inside a polling condition.
    std::vector<RecordedEvent> recorded(Recorded type) {
        std::vector<RecordedEvent> result;
        for (auto& event : recorder.events()) {
            if (event.type == type) result.push_back(event);
        }
        return result;
    }

    // Declaration order matters: the recorder's initializer needs the server's name, and
    // destruction runs in reverse, so the viewer goes before the fixture and the server goes last.
    desktop::testing::XvfbServer server;
    EventRecorder recorder{server.name()};
    ScreenServiceFixture fixture;
    std::unique_ptr<ScreenViewer> viewer;
    Uuid geometry;
};

TEST_F(X11ViewerInput, ClickLandsOnTheMappedPixel) {
    auto click = inputOf(RemoteDesktopInput::Kind::click, geometry, {{0.25, 0.75}});
    ASSERT_TRUE(injected(fixture, *viewer, click));
    // The release follows the press, so once it is recorded the press must be there too.
    ASSERT_TRUE(tovrelin::testing::eventually([&] { return recorded(Recorded::release).size() == 1; }));
    // Fractions scale to the last pixel index, not to the size: on 1440x900, 0.25 * 1439 = 359.75
    // gives 360 and 0.75 * 899 = 674.25 gives 674. Scaling by 900 would give 675.
    EXPECT_EQ(recorded(Recorded::press), (std::vector{RecordedEvent{Recorded::press, 360, 674, 1, 0}}));
}

TEST_F(X11ViewerInput, DragArrivesAsPressMovesOverTimeAndRelease) {
    auto path = inputOf(RemoteDesktopInput::Kind::drag, geometry, {{0.1, 0.1}, {0.2, 0.2}, {0.3, 0.3}});
    sendInput(*viewer, path);
    // The service runs on the fixture's loop, so the condition has to poll that loop as well as
    // look at the recorder.
    ASSERT_TRUE(
        tovrelin::testing::eventually([&] { return (fixture.loop.poll(), !recorded(Recorded::press).empty()); }));
    EXPECT_TRUE(recorded(Recorded::release).empty());
    // The drag moves on with the fixture's clock: this step reaches the second point, x = 0.2 *
    // 1439, rounded to 288, and the next one reaches the last point and releases.
    fixture.advance(0.016);
    ASSERT_TRUE(tovrelin::testing::eventually([&] {
        auto moves = recorded(Recorded::motion);
        return !moves.empty() && moves.back().x == 288;
    }));
    EXPECT_TRUE(recorded(Recorded::release).empty());  // still held between steps
    fixture.advance(0.016);
    auto ack = fixture.next(*viewer);
    ASSERT_TRUE(ack && ack->kind == Kind::ack);
    ASSERT_TRUE(tovrelin::testing::eventually([&] { return recorded(Recorded::release).size() == 1; }));
    EXPECT_EQ(recorded(Recorded::press).front(), (RecordedEvent{Recorded::press, 144, 90, 1, 0}));
    auto moves = recorded(Recorded::motion);
    moves.erase(std::unique(moves.begin(), moves.end()), moves.end());  // a repeated position says nothing
    // Guards the index size() - 2 below, which would wrap around with fewer than two moves.
    ASSERT_GE(moves.size(), 2u);
    EXPECT_EQ(moves[moves.size() - 2], (RecordedEvent{Recorded::motion, 288, 180, 0, Button1Mask}));
    EXPECT_EQ(moves.back(), (RecordedEvent{Recorded::motion, 432, 270, 0, Button1Mask}));
    // X reports the button state from just before an event, so the release still carries
    // Button1Mask while the press above has state 0.
    EXPECT_EQ(recorded(Recorded::release).front(), (RecordedEvent{Recorded::release, 432, 270, 1, Button1Mask}));
}

TEST_F(X11ViewerInput, EmojiTextAndTheLongestTextArriveIntact) {
    std::string smiles;
    for (int i = 0; i < 128; ++i) smiles += "\xF0\x9F\x98\x80";  // 256 UTF-16 units, the most allowed
    // The first text mixes UTF-8 sequences of one to four bytes; the second is 512 bytes long
    // although it is only 256 UTF-16 units.
    for (const std::string& text :
         {std::string("Hi \xF0\x9F\x91\x8B\xF0\x9F\x8F\xBD caf\xC3\xA9 \xED\x95\x9C"), smiles}) {
        // typed() must hold this text alone, without the one from the previous round.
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
    // Three modifiers and the letter make four releases.
    ASSERT_TRUE(tovrelin::testing::eventually([&] { return recorded(Recorded::keyRelease).size() == 4; }));
    std::vector<KeySym> order;
    // Presses and releases go into one list, so the check also covers their interleaving:
    // modifiers go down in order, and come up in reverse after the letter.
    for (auto& event : recorder.events()) {
        if (event.type == Recorded::keyPress || event.type == Recorded::keyRelease) order.push_back(event.keysym);
    }
    EXPECT_EQ(order, (std::vector<KeySym>{XK_Control_L, XK_Alt_L, XK_Shift_L, XK_A, XK_A, XK_Shift_L, XK_Alt_L,
                                          XK_Control_L}));
}

// The input seeds of the session fuzz target, replayed against the X server: out-of-range points,
// unknown key codes and texts over the limit close the viewer and never reach the server; the
// seeds at the limits are injected, and stay on the screen.
TEST(X11ViewerFuzzSeeds, RefusedInputNeverReachesTheServer) {
    const std::filesystem::path folder =
        std::filesystem::path(TOVRELIN_SOURCE_DIR) / "src/remote_host/fuzz_corpus/remote_desktop_session_fuzz";
    const std::string kToken = std::string(43, '@') + "=";
    const std::string kGeometry = "00000000-0000-0000-0000-00000000C0DE";
    desktop::testing::XvfbServer server;
    std::size_t seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const auto name = entry.path().filename().string();
        if (name.rfind("input-", 0) != 0) continue;
        ++seeds;
        SCOPED_TRACE(name);
        // Accepted seeds also start with "input-", so they pass the filter above and are told
        // apart only here.
        const bool accepted = name.rfind("input-accepted-", 0) == 0;
        std::ifstream file(entry.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::vector<std::string> frames;
        for (std::size_t at = 2; at + 4 <= bytes.size();) {  // after the two bytes of settings
            const auto* header = reinterpret_cast<const unsigned char*>(bytes.data() + at);
            // The length is big-endian: bytes 0, 0, 1, 2 mean 258. If it runs past the end of the
            // file, substr shortens the frame and the loop ends.
            const std::size_t length =
                (std::size_t{header[0]} << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
            frames.push_back(bytes.substr(at + 4, length));
            at += 4 + length;
        }
        // The hello, a still request (the picture is given directly here) and the input.
        ASSERT_EQ(frames.size(), 3u);

        EventRecorder recorder{server.name()};
        ScreenServiceFixture fixture;
        auto platform = fixture.desktop.platform();
        platform.input = std::make_shared<desktop::X11InputInjector>(server.name());
        rebuildService(fixture, platform);
        fixture.start();
        fixture.service->setControl(true);
        auto viewer = fixture.connect();
        // The length prefix is computed from the final text, since replacing the token or geometry
        // may change its size. Raw sending passes the seed's JSON on without parsing it into a
        // message first.
        auto send = [&](std::string json) {
            Bytes frame{static_cast<std::uint8_t>(json.size() >> 24), static_cast<std::uint8_t>(json.size() >> 16),
                        static_cast<std::uint8_t>(json.size() >> 8), static_cast<std::uint8_t>(json.size())};
            frame.insert(frame.end(), json.begin(), json.end());
            viewer->sendRaw(frame);
        };
        auto hello = frames.front();
        // If the seed lacks the token, find returns npos and replace throws, so the test fails
        // instead of sending an unchanged hello.
        hello.replace(hello.find(kToken), kToken.size(), fixture.deviceToken(true));
        send(hello);
        auto ready = fixture.next(*viewer);
        // Without this check, a refused hello would look like a refused input in the branch below.
        ASSERT_TRUE(ready && ready->kind == Kind::ready);
        auto input = frames.back();
        input.replace(input.find(kGeometry), kGeometry.size(), givePicture(fixture).string());
        send(input);
        if (accepted) {
            auto ack = fixture.next(*viewer);
            EXPECT_TRUE(ack && ack->kind == Kind::ack);
            EXPECT_TRUE(tovrelin::testing::eventually([&] { return !recorder.events().empty(); }));
            for (auto& event : recorder.events()) {
                EXPECT_TRUE(event.x >= 0 && event.x < 1440 && event.y >= 0 && event.y < 900);
            }
        } else {
            EXPECT_TRUE(fixture.closedByHost(*viewer));
            EXPECT_TRUE(viewer->messages().empty());
            // An absent event cannot be polled for, so a stray one gets 50 ms to show up before
            // the recorder is checked.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_TRUE(recorder.events().empty());
        }
    }
    // With no matching files the loop would check nothing and the test would still pass.
    EXPECT_GE(seeds, 1u);
}

}  // namespace
}  // namespace tovrelin::remote_host::testing
