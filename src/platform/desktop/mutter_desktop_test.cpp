// The GNOME Wayland desktop through a real headless mutter, PipeWire and WirePlumber, started by
// the test: the monitors it reports, its screen-cast stream read from PipeWire, the pointer moved
// through the remote-desktop session as the stream's cursor metadata shows it, and the platform
// the screen host gets from them.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <signal.h>

#include "base/main_loop.h"
#include "platform/desktop/mutter_desktop.h"
#include "platform/desktop/mutter_remote_desktop.h"
#include "platform/desktop/pipewire_stream.h"
#include "platform/desktop/testing/mutter_test_session.h"

namespace tovrelin::desktop {
namespace {

// What a stream delivered, for a test to wait on.
struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<media::PixelBuffer> frame;
    std::optional<PipeWireCursor> cursor;
    std::vector<CapturedFrame> captured;

    template <typename Ready>
    bool waitFor(Ready ready) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), ready);
    }

    // A capture's callbacks that keep what it delivers here.
    ScreenCaptureCallbacks callbacks() {
        ScreenCaptureCallbacks callbacks;
        callbacks.frame = [this](CapturedFrame frame) {
            std::lock_guard lock(mutex);
            captured.push_back(std::move(frame));
            changed.notify_all();
        };
        return callbacks;
    }
    bool waitForPicture() {
        return waitFor([&] {
            for (const auto& frame : captured) {
                if (frame.status == CaptureFrameStatus::complete) return true;
            }
            return false;
        });
    }
};

TEST(MutterRemoteDesktop, StreamsTheMonitorAndMovesThePointerThroughTheSharing) {
    testing::MutterTestSession session(1280, 800);
    MutterRemoteDesktop remote;
    std::uint32_t mainID = 0;
    const auto monitors = remote.readMonitors(mainID);
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(mainID, monitors[0].id);
    EXPECT_EQ(monitors[0].bounds, (DesktopRect{0, 0, 1280, 800}));

    auto sharing = remote.share(nullptr);
    const auto node = sharing->node(mainID);
    ASSERT_TRUE(node);
    Received received;
    PipeWireVideoStream::Callbacks callbacks;
    const auto cursorSeen = [&](const PipeWireCursor& cursor) {
        std::lock_guard lock(received.mutex);
        received.cursor = cursor;
        received.changed.notify_all();
    };
    callbacks.frame = [&](const PipeWireFrame& frame) {
        if (frame.cursor) cursorSeen(*frame.cursor);
        std::lock_guard lock(received.mutex);
        received.frame = copyPicture(frame.picture);
        received.changed.notify_all();
    };
    callbacks.cursor = cursorSeen;
    PipeWireVideoStream stream(*node, -1, callbacks);
    ASSERT_TRUE(received.waitFor([&] { return received.frame.has_value(); }));
    {
        std::lock_guard lock(received.mutex);
        EXPECT_EQ(received.frame->width(), 1280);
        EXPECT_EQ(received.frame->height(), 800);
    }

    // The pointer goes where the session puts it, as the compositor itself reports it.
    for (const auto& [x, y] : {std::pair{300.0, 200.0}, std::pair{1279.0, 799.0}, std::pair{0.0, 0.0}}) {
        SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
        ASSERT_TRUE(sharing->pointerMotion(mainID, x, y));
        EXPECT_TRUE(received.waitFor([&] {
            return received.cursor && received.cursor->visible != false && std::abs(received.cursor->x - x) < 1 &&
                   std::abs(received.cursor->y - y) < 1;
        }));
    }
    // A display that is not recorded has no stream to point into.
    EXPECT_FALSE(sharing->pointerMotion(mainID + 100, 1, 1));
}

// Two sharings stand for the device and another program of the desktop: what one offers, the
// compositor fetches for the other when it reads, both ways, and a newer offer replaces an older.
TEST(MutterRemoteDesktop, TheClipboardCarriesTextBetweenSharingsBothWays) {
    testing::MutterTestSession session(640, 480);
    MutterRemoteDesktop first, second;
    auto one = first.share(nullptr);
    auto other = second.share(nullptr);
    struct Case {
        const char* name;
        MutterSharing* writer;
        MutterSharing* reader;
        std::string text;
    };
    const Case cases[] = {
        {"there", one.get(), other.get(), "plain text"},
        {"back", other.get(), one.get(), "h\xC3\xA9llo \xED\x95\x9C\xEA\xB8\x80\nsecond line"},
        {"there again", one.get(), other.get(), std::string(100000, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.writer->writeClipboard(c.text));
        std::optional<std::string> read;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (read != c.text && std::chrono::steady_clock::now() < deadline) {
            read = c.reader->readClipboard();
            if (read != c.text) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(read, c.text);
    }
}

TEST(MutterDesktopPlatform, CapturesNv12AtTheKeysSizeAndReportsThePointer) {
    testing::MutterTestSession session(1280, 800);
    MainLoop loop;
    auto platform = makeMutterDesktopPlatform(loop);
    ASSERT_TRUE(platform.complete());
    const auto displays = platform.displays->displays();
    ASSERT_EQ(displays.size(), 1u);
    const std::uint32_t id = platform.displays->mainDisplayID();

    struct Case {
        const char* name;
        std::int64_t width, height;
    };
    for (const Case& c : {Case{"own size", 1280, 800}, Case{"scaled", 640, 400}}) {
        SCOPED_TRACE(c.name);
        Received received;
        auto capture =
            platform.capture->open({id, c.width, c.height, std::nullopt, false, false}, received.callbacks());
        capture->start();
        ASSERT_TRUE(received.waitForPicture());
        std::lock_guard lock(received.mutex);
        for (const auto& frame : received.captured) {
            if (frame.status != CaptureFrameStatus::complete) continue;
            ASSERT_TRUE(frame.picture);
            EXPECT_EQ(frame.picture->format(), media::PixelFormat::nv12);
            EXPECT_EQ(frame.picture->width(), c.width);
            EXPECT_EQ(frame.picture->height(), c.height);
        }
    }

    // Input through the same sharing: the pointer's image comes from the stream's metadata.
    Received received;
    ScreenCaptureCallbacks callbacks;
    callbacks.frame = [](CapturedFrame) {};
    auto capture = platform.capture->open({id, 1280, 800, std::nullopt, false, false}, callbacks);
    capture->start();
    InputEvent move;
    move.type = InputEvent::Type::mouseMoved;
    move.location = {640, 400};
    EXPECT_TRUE(platform.input->post(move));
    move.location = {5000, 5000};
    EXPECT_FALSE(platform.input->post(move)) << "outside every display";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::optional<CursorImage> image;
    while (!image && std::chrono::steady_clock::now() < deadline) {
        move.location = {641, 401};
        platform.input->post(move);
        image = platform.cursor->current();
        if (!image) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(image);
    EXPECT_GT(image->width, 0);
    EXPECT_EQ(image->argb.size(), static_cast<std::size_t>(image->width * image->height * 4));
}

// Input is posted from the screen host's main loop: a compositor that does not answer (busy, or
// stopped here) must not hold it up. Each event is a call with a timeout of seconds; a few of them
// are taken in less than one such timeout.
TEST(MutterDesktopPlatform, PostingInputNeverWaitsForTheCompositor) {
    testing::MutterTestSession session(1280, 800);
    MainLoop loop;
    auto platform = makeMutterDesktopPlatform(loop);
    ASSERT_TRUE(platform.complete());
    Received received;
    auto capture = platform.capture->open({platform.displays->mainDisplayID(), 1280, 800, std::nullopt, false, false},
                                          received.callbacks());
    capture->start();
    ASSERT_TRUE(received.waitForPicture());

    ASSERT_EQ(::kill(session.compositorPid(), SIGSTOP), 0);
    const auto start = std::chrono::steady_clock::now();
    InputEvent move;
    move.type = InputEvent::Type::mouseMoved;
    for (int i = 0; i < 3; ++i) {
        move.location = {100.0 + i, 100.0 + i};
        EXPECT_TRUE(platform.input->post(move));
    }
    InputEvent typing;
    typing.type = InputEvent::Type::keyDown;
    typing.text = "a";
    EXPECT_TRUE(platform.input->post(typing));
    const auto taken = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(::kill(session.compositorPid(), SIGCONT), 0);
    EXPECT_LT(taken, std::chrono::seconds(4));
    EXPECT_EQ(platform.input->pointerLocation(), (DesktopPoint{102, 102}));
}

// The compositor sends nothing while the screen stays still: the capture says so itself, with an
// idle frame a second after the last picture, and says nothing more once stopped.
TEST(MutterDesktopPlatform, AStillScreenIsReportedIdleUntilTheCaptureStops) {
    testing::MutterTestSession session(1280, 800);
    MainLoop loop;
    auto platform = makeMutterDesktopPlatform(loop);
    ASSERT_TRUE(platform.complete());
    Received received;
    auto capture = platform.capture->open({platform.displays->mainDisplayID(), 1280, 800, std::nullopt, false, false},
                                          received.callbacks());
    capture->start();
    ASSERT_TRUE(received.waitForPicture());
    EXPECT_TRUE(received.waitFor([&] {
        for (const auto& frame : received.captured) {
            if (frame.status == CaptureFrameStatus::idle) return true;
        }
        return false;
    }));
    capture->stop();
    std::size_t frames = 0;
    {
        std::lock_guard lock(received.mutex);
        frames = received.captured.size();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::lock_guard lock(received.mutex);
    EXPECT_EQ(received.captured.size(), frames) << "nothing after the stop";
}

// Several readers of one monitor at once: two viewers capturing it at different sizes, and the
// still picture the screen host takes when a running capture has not delivered in time.
TEST(MutterDesktopPlatform, EveryReaderOfTheSameMonitorGetsPictures) {
    testing::MutterTestSession session(1280, 800);
    MainLoop loop;
    auto platform = makeMutterDesktopPlatform(loop);
    ASSERT_TRUE(platform.complete());
    const std::uint32_t id = platform.displays->mainDisplayID();
    auto expectScreenshot = [&] {
        const auto shot = platform.capture->screenshot(id);
        ASSERT_TRUE(shot);
        EXPECT_EQ(shot->width(), 1280);
        EXPECT_EQ(shot->height(), 800);
    };
    {
        SCOPED_TRACE("a screenshot alone");
        expectScreenshot();
    }

    Received first, second;
    auto one = platform.capture->open({id, 1280, 800, std::nullopt, false, false}, first.callbacks());
    one->start();
    ASSERT_TRUE(first.waitForPicture());
    auto two = platform.capture->open({id, 640, 400, std::nullopt, false, false}, second.callbacks());
    two->start();
    EXPECT_TRUE(second.waitForPicture()) << "a second capture of the monitor";
    {
        SCOPED_TRACE("a screenshot beside the captures");
        expectScreenshot();
    }

    // The first reader's end leaves the second's stream running, and a new capture reads again.
    one.reset();
    Received third;
    auto three = platform.capture->open({id, 1280, 800, std::nullopt, false, false}, third.callbacks());
    three->start();
    EXPECT_TRUE(third.waitForPicture()) << "a capture after the first ended";
}

// The sharing belongs to whatever uses it: a capture while it runs, input, the display wake, the
// clipboard and a still for a moment after each use. Once nothing uses it the compositor has no
// session of ours left soon after, however it was opened.
TEST(MutterDesktopPlatform, NoSessionOutlastsItsLastUse) {
    testing::MutterTestSession session(1280, 800);
    MainLoop loop;
    auto platform = makeMutterDesktopPlatform(loop);
    ASSERT_TRUE(platform.complete());
    const std::uint32_t id = platform.displays->mainDisplayID();
    InputEvent key;
    key.type = InputEvent::Type::keyDown;
    key.text = "a";
    InputEvent click;
    click.type = InputEvent::Type::mouseDown;
    click.location = {100, 100};
    InputEvent release = click;
    release.type = InputEvent::Type::mouseUp;

    struct Case {
        const char* what;
        std::function<void()> use;
    };
    const std::vector<Case> cases = {
        {"the display wake",
         [&] {
             std::uint32_t assertion = 0;
             EXPECT_TRUE(platform.wake->declareActivity("Tovrelin remote desktop connection", assertion));
         }},
        {"a typed key", [&] { EXPECT_TRUE(platform.input->post(key)); }},
        {"a click", [&] { EXPECT_TRUE(platform.input->post(click) && platform.input->post(release)); }},
        {"the clipboard", [&] { EXPECT_TRUE(platform.clipboard->writeText("offered")); }},
        {"a still", [&] { EXPECT_TRUE(platform.capture->screenshot(id)); }},
        {"a capture that ran",
         [&] {
             Received received;
             auto capture = platform.capture->open({id, 1280, 800, std::nullopt, false, false}, received.callbacks());
             capture->start();
             EXPECT_TRUE(received.waitForPicture());
         }},
        {"a wake, a key and a still, as a hello and its first moments",
         [&] {
             std::uint32_t assertion = 0;
             EXPECT_TRUE(platform.wake->declareActivity("Tovrelin remote desktop connection", assertion));
             EXPECT_TRUE(platform.input->post(key));
             EXPECT_TRUE(platform.capture->screenshot(id));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(testing::compositorSessions(), 0u);
        c.use();
        // Input reaches the compositor from its queue: the session is there once the queue got to it.
        const auto seenUntil = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::size_t seen = 0;
        while ((seen = testing::compositorSessions()) < 2 && std::chrono::steady_clock::now() < seenUntil) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(seen, 2u) << "one remote-desktop session with its screen cast";
        const auto used = std::chrono::steady_clock::now();
        while (testing::compositorSessions() != 0 &&
               std::chrono::steady_clock::now() - used < 2 * testing::kSessionGoneBound) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(testing::compositorSessions(), 0u);
        EXPECT_LT(std::chrono::steady_clock::now() - used, testing::kSessionGoneBound);
    }
}

// A button or key held down through the session keeps it for as long as it is held: ending a
// remote-desktop session releases what it pressed, so a drag or a held Shift that pauses would lose
// it. A still taken meanwhile (a viewer without a stream) changes nothing. After the release the
// session goes soon after, as after any use.
TEST(MutterDesktopPlatform, AHeldButtonOrKeyKeepsTheSessionUntilItsRelease) {
    testing::MutterTestSession session(1280, 800);
    MainLoop loop;
    auto platform = makeMutterDesktopPlatform(loop);
    ASSERT_TRUE(platform.complete());
    const std::uint32_t id = platform.displays->mainDisplayID();
    InputEvent press;
    press.type = InputEvent::Type::mouseDown;
    press.location = {100, 100};
    InputEvent drag = press;
    drag.type = InputEvent::Type::mouseDragged;
    drag.location = {300, 200};
    InputEvent release = drag;
    release.type = InputEvent::Type::mouseUp;
    InputEvent shift;
    shift.type = InputEvent::Type::keyDown;
    shift.keyCode = 56;  // the viewer's left Shift
    InputEvent shiftUp = shift;
    shiftUp.type = InputEvent::Type::keyUp;

    struct Case {
        const char* what;
        std::vector<InputEvent> down, up;
        bool stillMeanwhile;
    };
    const std::vector<Case> cases = {
        {"a drag that pauses", {press}, {drag, release}, false},
        {"a held Shift", {shift}, {shiftUp}, false},
        {"a drag while stills are taken", {press}, {drag, release}, true},
    };
    auto waitForSessions = [](std::size_t count, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (testing::compositorSessions() != count && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return testing::compositorSessions() == count;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(waitForSessions(0, 2 * testing::kSessionGoneBound));
        for (const auto& event : c.down) EXPECT_TRUE(platform.input->post(event));
        ASSERT_TRUE(waitForSessions(2, std::chrono::seconds(10))) << "one remote-desktop session with its screen cast";
        const auto pressedIn = testing::remoteDesktopSessions();
        // Each still's hold ends long before the pause does.
        if (c.stillMeanwhile) {
            EXPECT_TRUE(platform.capture->screenshot(id));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        if (c.stillMeanwhile) {
            EXPECT_TRUE(platform.capture->screenshot(id));
        }
        EXPECT_EQ(testing::remoteDesktopSessions(), pressedIn) << "the session that holds the press";
        const auto released = std::chrono::steady_clock::now();
        for (const auto& event : c.up) EXPECT_TRUE(platform.input->post(event));
        EXPECT_TRUE(waitForSessions(0, 2 * testing::kSessionGoneBound));
        EXPECT_LT(std::chrono::steady_clock::now() - released, testing::kSessionGoneBound);
    }
}

// Input that ends while it holds a press (its viewer's service went) holds the session no longer:
// the rest of the platform lives on, and the session goes soon after.
TEST(MutterDesktopPlatform, InputThatEndsMidPressLetsTheSessionGo) {
    testing::MutterTestSession session(1280, 800);
    MainLoop loop;
    auto platform = makeMutterDesktopPlatform(loop);
    ASSERT_TRUE(platform.complete());
    InputEvent press;
    press.type = InputEvent::Type::mouseDown;
    press.location = {100, 100};
    ASSERT_TRUE(platform.input->post(press));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (testing::compositorSessions() < 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(testing::compositorSessions(), 2u);
    platform.input.reset();
    const auto ended = std::chrono::steady_clock::now();
    while (testing::compositorSessions() != 0 &&
           std::chrono::steady_clock::now() - ended < 2 * testing::kSessionGoneBound) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(testing::compositorSessions(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - ended, testing::kSessionGoneBound);
}

}  // namespace
}  // namespace tovrelin::desktop
