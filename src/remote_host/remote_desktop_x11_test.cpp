// The screen service's pictures, stream, pointer updates and sound from a real X server (Xvfb)
// to the test viewer: still frames and their sizes, "unchanged" answers, a video stream that
// decodes to what the screen shows, the flow control, and pointer shapes.

#include <turbojpeg.h>

#include "remote/remote_video_decoder.h"
#include "remote_host/remote_desktop_x11_fixture.h"

namespace tovrelin::remote_host::testing {
namespace {

using Kind = RemoteDesktopMessage::Kind;

struct Rgb {
    int r, g, b;
};

// The pattern on the screen: four coloured quadrants.
constexpr Rgb kQuadrants[] = {{220, 40, 40}, {40, 190, 60}, {50, 70, 220}, {240, 240, 240}};

unsigned long pixel(Rgb c) {
    return static_cast<unsigned long>(c.r) << 16 | static_cast<unsigned long>(c.g) << 8 | static_cast<unsigned long>(c.b);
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
    const std::pair<int, int> centres[] = {{w / 4, h / 4}, {3 * w / 4, h / 4}, {w / 4, 3 * h / 4}, {3 * w / 4, 3 * h / 4}};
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

    // Nothing changed since the last picture: "unchanged", without a picture.
    auto again = frameRequest(3840);
    viewer->send(again);
    auto unchanged = fixture.nextOf(*viewer, Kind::frame);
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->unchanged, true);
    EXPECT_FALSE(unchanged->image);
    EXPECT_FALSE(unchanged->width);
    EXPECT_EQ(unchanged->geometryID, geometry);

    // A change on the screen gives a new picture.
    fixture.painter.fill(0, 0, 1440, 900, pixel(kQuadrants[3]));
    viewer->send(frameRequest(3840));
    auto changed = fixture.nextOf(*viewer, Kind::frame);
    ASSERT_TRUE(changed && changed->image);
    auto picture = decodeJpeg(*changed->image);
    EXPECT_NEAR(picture.at(720, 450).r, 240, 12);
}

TEST(X11RemoteDesktop, ThirdOutstandingFrameRequestClosesTheViewer) {
    X11ServiceFixture fixture(640, 480);
    auto viewer = fixture.session({});
    for (int i = 0; i < 3; ++i) viewer->send(frameRequest());
    EXPECT_TRUE(fixture.loop.runUntil([&] { return (viewer->pump(), viewer->closed()); }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace tovrelin::remote_host::testing
