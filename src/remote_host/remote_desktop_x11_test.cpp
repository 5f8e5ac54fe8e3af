// The screen service's pictures, stream, pointer updates and sound from a real X server (Xvfb)
// to the test viewer: still frames and their sizes, "unchanged" answers, a video stream that
// decodes to what the screen shows, the flow control, and pointer shapes.

#include <turbojpeg.h>

#include "base/process.h"
#include "platform/audio/pulse_audio_capture.h"
#include "platform/audio/testing/pulse_test_server.h"
#include "remote/remote_audio_codec.h"
#include "remote/remote_video_decoder.h"
#include "remote_host/testing/remote_desktop_x11_fixture.h"

namespace tovrelin::remote_host::testing {
namespace {

using Kind = RemoteDesktopMessage::Kind;

struct Rgb {
    int r, g, b;
};

// The pattern on the screen: four coloured quadrants.
constexpr Rgb kQuadrants[] = {{220, 40, 40}, {40, 190, 60}, {50, 70, 220}, {240, 240, 240}};

unsigned long pixel(Rgb c) {
    return static_cast<unsigned long>(c.r) << 16 | static_cast<unsigned long>(c.g) << 8 |
           static_cast<unsigned long>(c.b);
}

void paintQuadrants(desktop::testing::RootPainter& painter, int width, int height) {
    painter.fill(0, 0, width / 2, height / 2, pixel(kQuadrants[0]));
    painter.fill(width / 2, 0, width - width / 2, height / 2, pixel(kQuadrants[1]));
    painter.fill(0, height / 2, width / 2, height - height / 2, pixel(kQuadrants[2]));
    painter.fill(width / 2, height / 2, width - width / 2, height - height / 2, pixel(kQuadrants[3]));
}

struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    Rgb at(int x, int y) const {
        const auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
        return {p[0], p[1], p[2]};
    }
};

Picture decodeJpeg(const Bytes& jpeg) {
    Picture picture;
    tjhandle handle = tjInitDecompress();
    int subsampling = 0, colourspace = 0;
    EXPECT_EQ(tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &picture.width, &picture.height, &subsampling,
                                  &colourspace),
              0);
    picture.rgb.resize(static_cast<std::size_t>(picture.width) * picture.height * 3);
    EXPECT_EQ(tjDecompress2(handle, jpeg.data(), jpeg.size(), picture.rgb.data(), picture.width, 0, picture.height,
                            TJPF_RGB, 0),
              0);
    tjDestroy(handle);
    return picture;
}

// The quadrants' centres match the pattern, within what compression and colour conversion change.
void expectQuadrants(const Picture& picture) {
    const int w = picture.width, h = picture.height;
    const std::pair<int, int> centres[] = {
        {w / 4, h / 4}, {3 * w / 4, h / 4}, {w / 4, 3 * h / 4}, {3 * w / 4, 3 * h / 4}};
    for (int i = 0; i < 4; ++i) {
        const Rgb got = picture.at(centres[i].first, centres[i].second);
        EXPECT_NEAR(got.r, kQuadrants[i].r, 12) << "quadrant " << i;
        EXPECT_NEAR(got.g, kQuadrants[i].g, 12) << "quadrant " << i;
        EXPECT_NEAR(got.b, kQuadrants[i].b, 12) << "quadrant " << i;
    }
}

RemoteDesktopMessage frameRequest(std::optional<std::int64_t> edge = std::nullopt) {
    RemoteDesktopMessage request(Kind::frameRequest, Uuid::random());
    request.maximumEdge = edge;
    return request;
}

TEST(X11RemoteDesktop, StillFramesAreTheDownscaledScreenAndThenUnchanged) {
    X11ServiceFixture fixture(2880, 1800);
    paintQuadrants(fixture.painter, 2880, 1800);
    HelloOptions hello;
    hello.acceptsUnchangedFrames = true;
    auto viewer = fixture.session(hello);

    struct Case {
        std::optional<std::int64_t> edge;
        std::int64_t width, height;
    };
    // Without an edge the picture is 1600 wide; with 3840 the screen's own size.
    const Case cases[] = {{std::nullopt, 1600, 1000}, {2048, 2048, 1280}, {3840, 2880, 1800}};
    std::optional<Uuid> geometry;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        auto request = frameRequest(c.edge);
        viewer->send(request);
        auto frame = fixture.nextOf(*viewer, Kind::frame);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->id, request.id);
        EXPECT_EQ(frame->width, c.width);
        EXPECT_EQ(frame->height, c.height);
        EXPECT_EQ(frame->selectedDisplayID, fixture.displayID());
        ASSERT_TRUE(frame->image);
        auto picture = decodeJpeg(*frame->image);
        EXPECT_EQ(picture.width, c.width);
        EXPECT_EQ(picture.height, c.height);
        expectQuadrants(picture);
        if (geometry) {
            EXPECT_EQ(frame->geometryID, geometry);
        }
        geometry = frame->geometryID;
    }

    // Nothing changed since the last picture: "unchanged", without a picture. On a loaded machine
    // the capture's first frame can miss its wait, and the pictures above were then screenshots:
    // "unchanged" is only ever said of the capture's own last picture, which comes first, whole.
    std::optional<RemoteDesktopMessage> unchanged;
    for (int attempt = 0; attempt < 5 && !unchanged; ++attempt) {
        viewer->send(frameRequest(3840));
        auto frame = fixture.nextOf(*viewer, Kind::frame);
        ASSERT_TRUE(frame);
        if (frame->unchanged == true) {
            unchanged = frame;
        } else {
            ASSERT_TRUE(frame->image);
            expectQuadrants(decodeJpeg(*frame->image));
        }
    }
    ASSERT_TRUE(unchanged);
    EXPECT_FALSE(unchanged->image);
    EXPECT_FALSE(unchanged->width);
    EXPECT_EQ(unchanged->geometryID, geometry);

    // A change on the screen gives a new picture, once the capture has seen it: until then a still
    // may still say "unchanged" (it waits only a moment for news), never show the old picture.
    fixture.painter.fill(0, 0, 1440, 900, pixel(kQuadrants[3]));
    std::optional<RemoteDesktopMessage> changed;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!changed && std::chrono::steady_clock::now() < until) {
        viewer->send(frameRequest(3840));
        auto frame = fixture.nextOf(*viewer, Kind::frame);
        ASSERT_TRUE(frame);
        if (frame->image) changed = frame;
    }
    ASSERT_TRUE(changed);
    auto picture = decodeJpeg(*changed->image);
    EXPECT_NEAR(picture.at(720, 450).r, 240, 12);
}

TEST(X11RemoteDesktop, ThirdOutstandingFrameRequestClosesTheViewer) {
    X11ServiceFixture fixture(640, 480);
    auto viewer = fixture.session({});
    for (int i = 0; i < 3; ++i) viewer->send(frameRequest());
    EXPECT_TRUE(fixture.loop.runUntil([&] { return (viewer->pump(), viewer->closed()); }, std::chrono::seconds(10)));
}

HelloOptions streamingHello() {
    HelloOptions hello;
    hello.videoCodecs = std::vector<std::string>{"h264"};
    return hello;
}

RemoteDesktopMessage streamStart(bool localCursor = false) {
    RemoteDesktopMessage start(Kind::streamStart, Uuid::random());
    if (localCursor) start.localCursor = true;
    return start;
}

void acknowledge(ScreenViewer& viewer, const RemoteDesktopMessage& frame) {
    RemoteDesktopMessage ack(Kind::streamAck, Uuid::random());
    ack.streamSequence = frame.streamSequence;
    viewer.send(ack);
}

Rgb bgraAt(const media::PixelBuffer& bgra, int x, int y) {
    const std::uint8_t* p = bgra.plane(0) + y * bgra.stride(0) + x * 4;
    return {p[2], p[1], p[0]};
}

// The stream shows the screen, follows a change, and is silent while nothing changes.
TEST(X11RemoteDesktop, StreamDecodesToTheScreenAndStaysQuietWhileItIsIdle) {
    X11ServiceFixture fixture(2880, 1800);
    paintQuadrants(fixture.painter, 2880, 1800);
    auto viewer = fixture.session(streamingHello());
    auto start = streamStart();
    viewer->send(start);
    auto started = fixture.nextOf(*viewer, Kind::streamStarted);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->id, start.id);

    remote::RemoteVideoDecoder decoder(false);
    auto first = fixture.nextOf(*viewer, Kind::videoFrame);
    ASSERT_TRUE(first && first->video);
    EXPECT_TRUE(first->video->keyframe);
    EXPECT_EQ(first->streamSequence, 1u);
    EXPECT_EQ(first->width, 1600);  // the default edge
    EXPECT_EQ(first->height, 1000);
    EXPECT_EQ(first->selectedDisplayID, fixture.displayID());
    acknowledge(*viewer, *first);
    auto picture = decoder.decode(*first->video);
    ASSERT_EQ(picture.width(), 1600);
    const std::pair<int, int> centres[] = {{400, 250}, {1200, 250}, {400, 750}, {1200, 750}};
    for (int i = 0; i < 4; ++i) {
        const Rgb got = bgraAt(picture, centres[i].first, centres[i].second);
        EXPECT_NEAR(got.r, kQuadrants[i].r, 12) << i;
        EXPECT_NEAR(got.g, kQuadrants[i].g, 12) << i;
        EXPECT_NEAR(got.b, kQuadrants[i].b, 12) << i;
    }

    // Idle: no frame for a second.
    EXPECT_FALSE(fixture.nextOf(*viewer, Kind::videoFrame, std::chrono::milliseconds(1000)));

    // A change: new frames that decode to the new content.
    fixture.painter.fill(1440, 900, 1440, 900, 0x000000);
    std::optional<RemoteDesktopMessage> next;
    media::PixelBuffer latest;
    for (int i = 0; i < 10; ++i) {
        // A frame comes within moments; how soon is the benchmarks' to say.
        next = fixture.nextOf(*viewer, Kind::videoFrame, std::chrono::seconds(10));
        ASSERT_TRUE(next && next->video);
        acknowledge(*viewer, *next);
        latest = decoder.decode(*next->video);
        if (bgraAt(latest, 1200, 750).r < 40) break;
    }
    EXPECT_NEAR(bgraAt(latest, 1200, 750).r, 16, 16);
    EXPECT_NEAR(bgraAt(latest, 400, 250).r, kQuadrants[0].r, 12);
    EXPECT_FALSE(next->video->keyframe);
    EXPECT_EQ(next->geometryID, first->geometryID);
}

// Without acknowledgements the flow stops the frames, and after 5 s of refusals the viewer goes.
TEST(X11RemoteDesktop, WithheldAcknowledgementsStopTheStreamAndCloseTheViewer) {
    X11ServiceFixture fixture(640, 480);
    auto viewer = fixture.session(streamingHello());
    viewer->send(streamStart());
    ASSERT_TRUE(fixture.nextOf(*viewer, Kind::streamStarted));

    int frames = 0;
    std::optional<std::chrono::steady_clock::time_point> lastFrameAt;
    auto lastPaint = std::chrono::steady_clock::now();
    unsigned long colour = 0;
    const bool closed = fixture.loop.runUntil(
        [&] {
            const auto now = std::chrono::steady_clock::now();
            if (now - lastPaint > std::chrono::milliseconds(20)) {  // the screen keeps changing
                fixture.painter.fill(0, 0, 640, 480, colour += 0x010203);
                lastPaint = now;
            }
            viewer->pump();
            while (auto message = viewer->take()) {
                if (message->kind == Kind::videoFrame) {
                    ++frames;
                    lastFrameAt = now;
                }
            }
            return viewer->closed();
        },
        std::chrono::seconds(20));
    ASSERT_TRUE(closed);
    const auto closedAt = std::chrono::steady_clock::now();
    EXPECT_GE(frames, 1);
    EXPECT_LE(frames, 32);
    ASSERT_TRUE(lastFrameAt);
    // The first refusal comes at the latest 0.25 s after the last frame; the close 5 s after it.
    EXPECT_GE(closedAt - *lastFrameAt, std::chrono::milliseconds(4900));
    EXPECT_LE(closedAt - *lastFrameAt, std::chrono::milliseconds(7000));
}

// A viewer that takes "unchanged" answers and streams at the same time: stills asked after a change
// show it, whether the stream's frames are acknowledged (and so keep going out) or held back (so
// that the flow control stops them). A stream frame is no still picture of the viewer's. Until the
// capture has the change a still may say "unchanged"; it never shows the picture before.
TEST(X11RemoteDesktop, StillsBesideAStreamShowEveryChange) {
    struct Case {
        const char* name;
        bool acknowledged;
    };
    const Case cases[] = {{"stream frames acknowledged", true}, {"stream held back by its flow control", false}};
    const Rgb colours[] = {{200, 30, 30}, {30, 200, 30}, {30, 30, 200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        X11ServiceFixture fixture(640, 480);
        fixture.painter.fill(0, 0, 640, 480, 0x000000);
        HelloOptions hello = streamingHello();
        hello.acceptsUnchangedFrames = true;
        auto viewer = fixture.session(hello);
        viewer->send(streamStart());
        ASSERT_TRUE(fixture.nextOf(*viewer, Kind::streamStarted));
        // Runs the loop for `limit`, acknowledging stream frames as they come (when the case does),
        // until the answer to `request` came.
        auto serve = [&](std::chrono::milliseconds limit, std::optional<Uuid> request = std::nullopt) {
            std::optional<RemoteDesktopMessage> answer;
            fixture.loop.runUntil(
                [&] {
                    viewer->pump();
                    while (auto message = viewer->take()) {
                        if (message->kind == Kind::videoFrame && c.acknowledged) acknowledge(*viewer, *message);
                        if (message->kind == Kind::frame && message->id == request) answer = message;
                    }
                    return answer.has_value() || viewer->closed();
                },
                limit);
            return answer;
        };
        auto still = [&] {
            auto request = frameRequest();
            viewer->send(request);
            return serve(std::chrono::seconds(10), request.id);
        };
        serve(std::chrono::milliseconds(500));
        ASSERT_TRUE(still());
        for (const Rgb& colour : colours) {
            fixture.painter.fill(0, 0, 640, 480, pixel(colour));
            serve(std::chrono::milliseconds(500));
            std::optional<RemoteDesktopMessage> frame;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            do {
                frame = still();
                ASSERT_TRUE(frame);
            } while (!frame->image && std::chrono::steady_clock::now() < until);
            ASSERT_TRUE(frame->image) << "answered unchanged for seconds after the screen changed";
            // Away from the centre, where the server's pointer is drawn.
            const Rgb got = decodeJpeg(*frame->image).at(160, 120);
            EXPECT_NEAR(got.r, colour.r, 12);
            EXPECT_NEAR(got.g, colour.g, 12);
            EXPECT_NEAR(got.b, colour.b, 12);
        }
        // Nothing changed since: now the viewer holds the newest picture.
        auto frame = still();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->unchanged, true);
        EXPECT_FALSE(viewer->closed());
    }
}

bool isPng(const Bytes& bytes) {
    static const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    return bytes.size() > 8 && std::equal(std::begin(signature), std::end(signature), bytes.begin());
}

// A viewer that draws the pointer gets its shapes as PNG and its position on the display.
TEST(X11RemoteDesktop, PointerShapesAndPositionReachAViewerThatDrawsThePointer) {
    X11ServiceFixture fixture(1280, 800);
    fixture.fakes.input->setPointer(desktop::DesktopPoint{1279, 799});
    auto viewer = fixture.session(streamingHello());
    viewer->send(streamStart(true));
    ASSERT_TRUE(fixture.nextOf(*viewer, Kind::streamStarted));

    auto first = fixture.nextOf(*viewer, Kind::cursor);
    ASSERT_TRUE(first && first->cursor);
    EXPECT_EQ(first->cursor->shape, 1);
    ASSERT_TRUE(first->cursor->image);
    EXPECT_TRUE(isPng(*first->cursor->image));
    EXPECT_GT(first->cursor->width.value_or(0), 0);

    // Once the stream has chosen the display, the bottom-right pixel is (1, 1).
    std::optional<RemoteDesktopMessage> positioned = first;
    while (positioned && !positioned->cursor->position) positioned = fixture.nextOf(*viewer, Kind::cursor);
    ASSERT_TRUE(positioned);
    EXPECT_EQ(positioned->cursor->position, (remote::RemoteDesktopPoint{1, 1}));
    if (positioned->cursor->shape == first->cursor->shape && positioned->id != first->id) {
        EXPECT_FALSE(positioned->cursor->image);  // a known shape is named, not sent again
    }

    ProcessOptions xsetroot;
    xsetroot.executable = "/usr/bin/xsetroot";
    xsetroot.arguments = {"-cursor_name", "xterm"};
    xsetroot.environment = {{"DISPLAY", fixture.server.name()}};
    ASSERT_EQ(runProcess(xsetroot).status(), 0);
    auto changed = fixture.nextOf(*viewer, Kind::cursor);
    ASSERT_TRUE(changed && changed->cursor);
    EXPECT_EQ(changed->cursor->shape, 2);
    ASSERT_TRUE(changed->cursor->image);
    EXPECT_TRUE(isPng(*changed->cursor->image));
    EXPECT_NE(*changed->cursor->image, *first->cursor->image);

    // Stopping the stream stops the updates.
    viewer->send(RemoteDesktopMessage(Kind::streamStop, Uuid::random()));
    fixture.nextOf(*viewer, Kind::cursor, std::chrono::milliseconds(300));  // what was under way
    fixture.fakes.input->setPointer(desktop::DesktopPoint{10, 10});
    auto late = fixture.nextOf(*viewer, Kind::cursor, std::chrono::milliseconds(500));
    EXPECT_FALSE(late) << (late ? late->encodeJson() : std::string());
}

// Sound needs the X server too: it is captured together with the stream's pictures.
TEST(PulseRemoteDesktop, SineFromTheDefaultOutputArrivesAsNumberedAacPackets) {
    audio::testing::PulseServer pulse;
    ASSERT_TRUE(pulse.playSine(440));
    X11ServiceFixture fixture(640, 480, std::make_shared<audio::PulseAudioCapture>(pulse.address()));
    HelloOptions hello = streamingHello();
    hello.audioCodecs = std::vector<std::string>{"aac"};
    auto viewer = fixture.session(hello);
    viewer->send(RemoteDesktopMessage(Kind::audioStart, Uuid::random()));
    viewer->send(streamStart());

    remote::RemoteAudioDecoder decoder;
    std::vector<float> left;
    std::uint64_t expected = 1;
    while (expected <= 40) {
        auto frame = fixture.nextOf(*viewer, Kind::audioFrame);
        ASSERT_TRUE(frame && frame->audio) << "packet " << expected;
        EXPECT_EQ(frame->audio->sequence, expected);
        EXPECT_EQ(frame->audio->units.size(), 3u);
        for (auto& unit : frame->audio->units) {
            auto pcm = decoder.decode(unit);
            left.insert(left.end(), pcm.floatChannel(0), pcm.floatChannel(0) + pcm.frameLength());
        }
        ++expected;
    }
    ASSERT_GE(left.size(), 48000u);
    std::vector<float> tail(left.end() - 24000, left.end());
    EXPECT_NEAR(audio::testing::crossingFrequency(tail, 48000), 440, 8);

    // Switched off: no more packets once what was under way has arrived.
    viewer->send(RemoteDesktopMessage(Kind::audioStop, Uuid::random()));
    fixture.nextOf(*viewer, Kind::audioFrame, std::chrono::milliseconds(300));
    EXPECT_FALSE(fixture.nextOf(*viewer, Kind::audioFrame, std::chrono::milliseconds(500)));
}

}  // namespace
}  // namespace tovrelin::remote_host::testing
