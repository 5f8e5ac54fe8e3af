// The stream loop and still frames against the fake desktop on a manual clock: a frame of the
// wrong size does not make the loop spin, and stills reuse a stream's running capture instead of
// replacing it back and forth.

#include <png.h>
#include <time.h>

#include "remote/remote_video_flow.h"
#include "remote/testing/remote_test_pictures.h"
#include "remote_host/remote_desktop_media.h"
#include "remote_host/remote_desktop_video_stream.h"
#include "remote_host/testing/remote_desktop_test_fixture.h"

#include <condition_variable>
#include <mutex>

namespace tovrelin::remote_host::testing {
namespace {

using Kind = RemoteDesktopMessage::Kind;

HelloOptions streamingHello(ScreenServiceFixture& fixture) {
    HelloOptions hello;
    hello.token = fixture.deviceToken();
    hello.videoCodecs = std::vector<std::string>{"h264"};
    return hello;
}

desktop::CapturedFrame completeFrame(int width, int height) {
    desktop::CapturedFrame frame;
    frame.picture = std::make_shared<const media::PixelBuffer>(remote::testing::makeNv12(width, height, [](int x, int) {
        return remote::testing::Rgb{static_cast<double>(x % 255), 80, 120};
    }));
    return frame;
}

// Share of the test thread's time spent running the service's loop for a while: close to 1 when
// something keeps it busy (a loop that spins), small when it waits.
double busyShare(MainLoop& loop) {
    auto threadSeconds = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    };
    const double before = threadSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    loop.runFor(std::chrono::milliseconds(300));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    return (threadSeconds() - before) / wall;
}

std::size_t videoFrames(ScreenViewer& viewer) {
    viewer.pump();
    std::size_t count = 0;
    while (auto message = viewer.take()) count += message->kind == Kind::videoFrame;
    return count;
}

// Starts the viewer's stream; the capture it opened, or none.
desktop::FakeScreenCaptureSession* startStream(ScreenServiceFixture& fixture, ScreenViewer& viewer) {
    viewer.send(RemoteDesktopMessage(Kind::streamStart, Uuid::random()));
    auto started = fixture.next(viewer);
    EXPECT_TRUE(started && started->kind == Kind::streamStarted);
    if (!fixture.loop.runUntil([&] { return !fixture.desktop.capture->sessions.empty(); })) return nullptr;
    return fixture.desktop.capture->sessions.back();
}

TEST(RemoteDesktopStream, FrameOfTheWrongSizeIsSkippedWithoutSpinning) {
    ScreenServiceFixture fixture;
    fixture.start();
    auto viewer = fixture.session(streamingHello(fixture));
    auto* session = startStream(fixture, *viewer);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->key.width, 1440);  // the fake display's size fits the default edge
    EXPECT_EQ(session->key.height, 900);

    session->callbacks.frame(completeFrame(640, 360));
    EXPECT_LT(busyShare(fixture.loop), 0.5) << "the loop keeps taking the skipped frame";
    EXPECT_EQ(videoFrames(*viewer), 0u);

    session->callbacks.frame(completeFrame(1440, 900));
    ASSERT_TRUE(fixture.loop.runUntil([&] { return (viewer->pump(), !viewer->messages().empty()); }));
    EXPECT_EQ(videoFrames(*viewer), 1u);
}

// A frame that arrives just before the service ends leaves its callback queued on the main loop,
// holding the stream's opened encoder; the loop ending after the service lets go of it last.
TEST(RemoteDesktopStream, EncoderLetGoAfterTheServiceEndedIsClosed) {
    ScreenServiceFixture fixture;
    fixture.start();
    auto viewer = fixture.session(streamingHello(fixture));
    auto* session = startStream(fixture, *viewer);
    ASSERT_TRUE(session);
    session->callbacks.frame(completeFrame(1440, 900));  // opens the encoder
    auto first = fixture.next(*viewer);
    ASSERT_TRUE(first && first->kind == Kind::videoFrame);
    fixture.loop.runFor(std::chrono::milliseconds(50));
    session->callbacks.frame(completeFrame(1440, 900));  // its callback waits for the loop
    fixture.service.reset();
}

// Once a stream's encoder is open, a new frame goes from the capture thread straight to the
// encoding queue, without waiting for the main loop to turn; the rules the main loop applies to a
// frame still hold there. The frame below arrives on the test's thread while the loop is not run.
TEST(RemoteDesktopStream, NextFrameIsEncodedBeforeTheMainLoopTurnsUnderTheSameRules) {
    enum class Before { nothing, keyframeAsked, streamStopped, frameInFlightTooOld, otherSize };
    struct Case {
        const char* name;
        Before before;
        bool encoded;  // without the main loop, and then at all
        bool keyframe;
    };
    const Case cases[] = {
        {"a plain change", Before::nothing, true, false},
        {"a key frame asked for while waiting", Before::keyframeAsked, true, true},
        {"the stream stopped while waiting", Before::streamStopped, false, false},
        {"the frame in flight older than the limit", Before::frameInFlightTooOld, false, false},
        {"a frame of another size", Before::otherSize, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScreenServiceFixture fixture;
        fixture.start();
        std::mutex mutex;
        std::condition_variable arrived;
        std::vector<bool> keyframes;  // of each encode, on the encoding queue
        mediaOf(*fixture.service).encodeFrame = [&](const media::PixelBuffer& picture, bool keyframe) {
            // Only the key frame flag matters here.
            remote::RemoteVideoPacket packet{Bytes{0, 0, 0, 1, 0x41}, keyframe, {}, picture.width(), picture.height()};
            std::lock_guard lock(mutex);
            keyframes.push_back(keyframe);
            arrived.notify_all();
            return packet;
        };
        auto encodes = [&] {
            std::lock_guard lock(mutex);
            return keyframes.size();
        };
        auto viewer = fixture.session(streamingHello(fixture));
        auto* session = startStream(fixture, *viewer);
        ASSERT_TRUE(session);
        // The first frame opens the encoder; the stream then waits for the next.
        session->callbacks.frame(completeFrame(1440, 900));
        auto first = fixture.next(*viewer);
        ASSERT_TRUE(first && first->kind == Kind::videoFrame);
        EXPECT_TRUE(first->video->keyframe);
        fixture.loop.runFor(std::chrono::milliseconds(50));

        switch (c.before) {
            case Before::nothing: break;
            case Before::keyframeAsked: viewer->send(RemoteDesktopMessage(Kind::streamKeyframe, Uuid::random())); break;
            case Before::streamStopped: viewer->send(RemoteDesktopMessage(Kind::streamStop, Uuid::random())); break;
            case Before::frameInFlightTooOld:
                fixture.clock.advance(remote::RemoteVideoFlow::maximumAge + 0.05);  // the first is not acknowledged
                break;
            case Before::otherSize: break;
        }
        fixture.loop.runFor(std::chrono::milliseconds(100));  // the viewer's message is handled
        ASSERT_EQ(encodes(), 1u);

        session->callbacks.frame(c.before == Before::otherSize ? completeFrame(640, 360) : completeFrame(1440, 900));
        if (c.encoded) {
            std::unique_lock lock(mutex);
            EXPECT_TRUE(arrived.wait_for(lock, std::chrono::seconds(5), [&] { return keyframes.size() == 2; }))
                << "the encode waited for the main loop";
        }
        fixture.loop.runFor(std::chrono::milliseconds(100));
        ASSERT_EQ(encodes(), c.encoded ? 2u : 1u);
        if (c.encoded) {
            EXPECT_EQ(keyframes[1], c.keyframe);
            auto next = fixture.next(*viewer);
            ASSERT_TRUE(next && next->kind == Kind::videoFrame);
            EXPECT_EQ(next->video->keyframe, c.keyframe);
        } else {
            EXPECT_EQ(videoFrames(*viewer), 0u);
        }
    }
}

// Stills beside a running stream come from its capture, whatever size they ask for: scaled down
// to that size, or at the capture's own size when it is smaller (never scaled up). Replacing the
// capture for a still and back for the stream restarted it twice per still and cut its sound.
TEST(RemoteDesktopStream, StillsBesideAStreamComeFromItsRunningCapture) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> maximumEdge;
        std::int64_t width, height;  // 0: the stream capture's own size
    };
    const Case cases[] = {
        {"default edge, smaller than the stream", std::nullopt, 1600, 1000},
        {"the stream's own size", 2048, 0, 0},
        {"larger than the stream", 3840, 0, 0},
    };
    ScreenServiceFixture fixture;
    fixture.desktop.displays->set({{1, "Fake-1", {0, 0, 2880, 1800}, true, 60}}, 1);
    fixture.start();
    auto viewer = fixture.session(streamingHello(fixture));
    RemoteDesktopMessage start(Kind::streamStart, Uuid::random());
    start.localCursor = true;  // the stream's capture leaves the pointer out; stills ask for it
    start.maximumEdge = 2048;
    viewer->send(start);
    ASSERT_TRUE(fixture.loop.runUntil([&] { return !fixture.desktop.capture->sessions.empty(); }));
    auto* session = fixture.desktop.capture->sessions.back();
    EXPECT_FALSE(session->key.cursor);
    const auto captureWidth = session->key.width, captureHeight = session->key.height;
    ASSERT_GT(captureWidth, 1600);
    ASSERT_LT(captureWidth, 2880);

    for (const auto& c : cases) {
        for (int i = 0; i < 2; ++i) {
            session->callbacks.frame(completeFrame(static_cast<int>(captureWidth), static_cast<int>(captureHeight)));
            RemoteDesktopMessage request(Kind::frameRequest, Uuid::random());
            request.maximumEdge = c.maximumEdge;
            viewer->send(request);
            // Stills are paced on the manual clock: move it along while waiting for the answer.
            std::optional<RemoteDesktopMessage> answer;
            for (int round = 0; round < 500 && !answer; ++round) {
                fixture.advance(0.01);
                fixture.loop.runFor(std::chrono::milliseconds(2));
                viewer->pump();
                for (auto& message : viewer->messages()) {
                    if (message.kind == Kind::frame && message.id == request.id) answer = message;
                }
            }
            ASSERT_TRUE(answer) << c.name;
            ASSERT_TRUE(answer->image) << c.name;
            EXPECT_EQ(answer->width, c.width ? c.width : captureWidth) << c.name;
            EXPECT_EQ(answer->height, c.height ? c.height : captureHeight) << c.name;
            while (viewer->take()) {
            }
        }
    }
    EXPECT_EQ(fixture.desktop.capture->sessions.size(), 1u);
    EXPECT_FALSE(session->stopped);
}

// "Unchanged" names the very picture the viewer got last: a still of the same frame at another
// size is a picture, and only the same size again is "unchanged".
TEST(RemoteDesktopStream, AStillOfTheSameFrameAtAnotherSizeIsAPicture) {
    ScreenServiceFixture fixture;
    fixture.desktop.displays->set({{1, "Fake-1", {0, 0, 2880, 1800}, true, 60}}, 1);
    fixture.start();
    HelloOptions hello = streamingHello(fixture);
    hello.acceptsUnchangedFrames = true;
    auto viewer = fixture.session(hello);
    RemoteDesktopMessage start(Kind::streamStart, Uuid::random());
    start.maximumEdge = 2048;
    viewer->send(start);
    ASSERT_TRUE(fixture.loop.runUntil([&] { return !fixture.desktop.capture->sessions.empty(); }));
    auto* session = fixture.desktop.capture->sessions.back();
    session->callbacks.frame(
        completeFrame(static_cast<int>(session->key.width), static_cast<int>(session->key.height)));
    struct Step {
        std::optional<std::int64_t> maximumEdge;
        bool unchanged;
    };
    const Step steps[] = {{std::nullopt, false}, {2048, false}, {2048, true}, {std::nullopt, false}};
    for (const auto& step : steps) {
        RemoteDesktopMessage request(Kind::frameRequest, Uuid::random());
        request.maximumEdge = step.maximumEdge;
        viewer->send(request);
        std::optional<RemoteDesktopMessage> answer;
        for (int round = 0; round < 500 && !answer; ++round) {
            fixture.advance(0.01);
            fixture.loop.runFor(std::chrono::milliseconds(2));
            viewer->pump();
            while (auto message = viewer->take()) {
                if (message->kind == Kind::frame && message->id == request.id) answer = message;
            }
        }
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->unchanged == true, step.unchanged) << step.maximumEdge.value_or(0);
        EXPECT_EQ(answer->image.has_value(), !step.unchanged);
    }
}

// A frame that went out as a still is still new to the viewer's stream: held back by its flow
// control while the still took the newest frame, the stream sends that frame once it may, instead
// of leaving the viewer's video on the picture before it until the screen changes again.
TEST(RemoteDesktopStream, AFrameSentAsAStillStillGoesToTheStream) {
    ScreenServiceFixture fixture;
    fixture.start();
    auto viewer = fixture.session(streamingHello(fixture));
    auto* session = startStream(fixture, *viewer);
    ASSERT_TRUE(session);
    // Moves the manual clock along, slower than real time (the flow's limits stay far), while
    // looking for a message.
    auto await = [&](const std::function<bool(const RemoteDesktopMessage&)>& wanted) {
        std::optional<RemoteDesktopMessage> found;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!found && std::chrono::steady_clock::now() < until) {
            fixture.advance(0.001);
            fixture.loop.runFor(std::chrono::milliseconds(2));
            viewer->pump();
            while (auto message = viewer->take()) {
                if (!found && wanted(*message)) found = message;
            }
        }
        return found;
    };
    session->callbacks.frame(completeFrame(1440, 900));
    auto first = await([](const RemoteDesktopMessage& m) { return m.kind == Kind::videoFrame; });
    ASSERT_TRUE(first);

    // Unacknowledged for longer than the flow allows: the next frame waits.
    fixture.advance(remote::RemoteVideoFlow::maximumAge + 0.05);
    session->callbacks.frame(completeFrame(1440, 900));
    RemoteDesktopMessage request(Kind::frameRequest, Uuid::random());
    viewer->send(request);
    auto still = await([&](const RemoteDesktopMessage& m) { return m.kind == Kind::frame && m.id == request.id; });
    ASSERT_TRUE(still && still->image);

    RemoteDesktopMessage ack(Kind::streamAck, Uuid::random());
    ack.streamSequence = first->streamSequence;
    viewer->send(ack);
    auto next = await([](const RemoteDesktopMessage& m) { return m.kind == Kind::videoFrame; });
    ASSERT_TRUE(next) << "the stream skipped the frame the still had sent";
    EXPECT_EQ(next->streamSequence, 2u);
}

desktop::CursorImage cursorImage(int width, int height, std::uint8_t shade, std::uint64_t serial) {
    desktop::CursorImage image;
    image.width = width;
    image.height = height;
    image.hotspotX = 1;
    image.hotspotY = 2;
    image.serial = serial;
    for (int i = 0; i < width * height; ++i) image.argb.insert(image.argb.end(), {shade, shade, shade, 0xff});
    return image;
}

// The pixels of a PNG as RGBA, with its size.
struct DecodedPng {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};
DecodedPng decodePng(const Bytes& bytes) {
    DecodedPng result;
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return result;
    png.format = PNG_FORMAT_RGBA;
    result.rgba.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, result.rgba.data(), 0, nullptr)) return {};
    result.width = png.width;
    result.height = png.height;
    return result;
}

// Shapes are numbered per run of the pointer loop; an image too large is never sent, a known
// image is named by its number, and a shape seen before gets a new number when it comes back.
TEST(RemoteDesktopStream, PointerShapesAreNumberedAndOversizedImagesAreNotSent) {
    ScreenServiceFixture fixture;
    fixture.start();
    fixture.desktop.cursor->image = cursorImage(300, 20, 10, 1);
    fixture.desktop.input->setPointer(desktop::DesktopPoint{1439, 899});
    auto viewer = fixture.session(streamingHello(fixture));
    RemoteDesktopMessage start(Kind::streamStart, Uuid::random());
    start.localCursor = true;
    viewer->send(start);

    std::vector<remote::RemoteDesktopCursor> cursors;
    auto collect = [&](std::size_t count) {
        for (int round = 0; round < 300 && cursors.size() < count; ++round) {
            fixture.advance(0.01);
            fixture.loop.runFor(std::chrono::milliseconds(1));
            viewer->pump();
            while (auto message = viewer->take()) {
                if (message->kind == Kind::cursor) cursors.push_back(*message->cursor);
            }
        }
        return cursors.size() >= count;
    };
    ASSERT_TRUE(collect(1));
    EXPECT_EQ(cursors[0].shape, 0);
    EXPECT_FALSE(cursors[0].image);

    const desktop::CursorImage arrow = cursorImage(16, 24, 200, 2), beam = cursorImage(8, 16, 60, 3);
    for (const auto& next : {arrow, beam, arrow}) {
        fixture.desktop.cursor->image = next;
        const auto before = cursors.size();
        // Updates for the position may come in between; the next one with a new shape counts.
        ASSERT_TRUE(collect(before + 1));
        for (int tries = 0; tries < 5 && cursors.back().shape == cursors[before - 1].shape; ++tries)
            collect(cursors.size() + 1);
    }
    std::vector<std::int64_t> shapes;
    for (auto& cursor : cursors) {
        if (shapes.empty() || shapes.back() != cursor.shape) shapes.push_back(cursor.shape);
        if (cursor.image) {
            // A 2x bitmap of the shape's size in points, every pixel the shape's own.
            const auto decoded = decodePng(*cursor.image);
            EXPECT_EQ(static_cast<double>(decoded.width), 2 * *cursor.width);
            EXPECT_EQ(static_cast<double>(decoded.height), 2 * *cursor.height);
            const std::uint8_t shade = *cursor.width == 16 ? 200 : 60;
            for (std::size_t i = 0; i < decoded.rgba.size(); i += 4) {
                ASSERT_EQ(decoded.rgba[i], shade) << i;
                ASSERT_EQ(decoded.rgba[i + 3], 0xff) << i;
            }
            EXPECT_EQ(cursor.hotspotY, 2);
        }
    }
    EXPECT_EQ(shapes, (std::vector<std::int64_t>{0, 1, 2, 3}));
    EXPECT_EQ(cursors.back().position, (remote::RemoteDesktopPoint{1, 1}));
}

// Pointer images of one size that differ in a pixel are each encoded from their own pixels, and
// the same image again gives the same bytes, whatever came in between.
TEST(RemoteDesktopStream, PointerImagesOfOneSizeKeepTheirOwnPixels) {
    auto oneDark = cursorImage(16, 24, 200, 4);
    std::fill_n(oneDark.argb.begin() + 4 * 37, 3, std::uint8_t{20});
    const desktop::CursorImage images[] = {cursorImage(16, 24, 200, 2), cursorImage(16, 24, 60, 3),
                                           cursorImage(16, 24, 200, 2), oneDark, cursorImage(16, 24, 200, 5)};
    std::optional<Bytes> first;
    for (const auto& image : images) {
        const auto png = cursorPNG(image);
        ASSERT_TRUE(png);
        const auto decoded = decodePng(*png);
        ASSERT_EQ(decoded.width, 32u);
        ASSERT_EQ(decoded.height, 48u);
        for (std::uint32_t y = 0; y < decoded.height; ++y) {
            for (std::uint32_t x = 0; x < decoded.width; ++x) {
                const std::size_t source = (y / 2 * 16 + x / 2) * 4;
                ASSERT_EQ(decoded.rgba[(y * decoded.width + x) * 4], image.argb[source + 2]) << x << "," << y;
            }
        }
        if (image.argb == images[0].argb) {
            if (!first) first = png;
            EXPECT_EQ(*png, *first);
        }
    }
}

}  // namespace
}  // namespace tovrelin::remote_host::testing
