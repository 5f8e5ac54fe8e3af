// The X11 backends against a real Xvfb: the display list, captured frames that follow what is
// drawn (and only when something changed), the screenshot, and the pointer image.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/main_loop.h"
#include "base/process.h"
#include "platform/desktop/desktop_error.h"
#include "platform/desktop/x11_capture.h"
#include "platform/desktop/x11_cursor.h"
#include "platform/desktop/x11_displays.h"
#include "platform/desktop/x11_test_server.h"

namespace tovrelin::desktop {
namespace {

using testing::RootPainter;
using testing::XvfbServer;

// Frames as the capture thread hands them over.
struct FrameLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<CapturedFrame> frames;

    ScreenCaptureCallbacks callbacks() {
        ScreenCaptureCallbacks result;
        result.frame = [this](CapturedFrame frame) {
            std::lock_guard lock(mutex);
            frames.push_back(std::move(frame));
            changed.notify_all();
        };
        return result;
    }
    std::size_t complete() {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), [](auto& f) {
            return f.status == CaptureFrameStatus::complete;
        }));
    }
    bool waitForComplete(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] {
            return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), [](auto& f) {
                       return f.status == CaptureFrameStatus::complete;
                   })) >= count;
        });
    }
    std::shared_ptr<const media::PixelBuffer> last() {
        std::lock_guard lock(mutex);
        for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
            if (it->picture) return it->picture;
        }
        return nullptr;
    }
};

// Limited-range luma of an NV12 picture at (x, y).
int luma(const media::PixelBuffer& nv12, int x, int y) { return nv12.plane(0)[y * nv12.stride(0) + x]; }

TEST(X11Desktop, DisplaysCaptureAndScreenshotFollowTheScreen) {
    XvfbServer server(1280, 800);
    MainLoop loop;
    X11DesktopDisplays displays(loop, server.name());
    auto list = displays.displays();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].bounds, (DesktopRect{0, 0, 1280, 800}));
    EXPECT_EQ(displays.mainDisplayID(), list[0].id);
    const auto id = list[0].id;

    RootPainter painter(server.name());
    painter.fill(0, 0, 1280, 800, 0x000000);
    painter.fill(0, 0, 640, 800, 0xffffff);  // left half white

    X11ScreenCapture capture(server.name());
    FrameLog log;
    auto session = capture.open({id, 640, 400, std::nullopt, false, false}, log.callbacks());
    session->start();
    ASSERT_TRUE(log.waitForComplete(1));
    auto first = log.last();
    ASSERT_EQ(first->format(), media::PixelFormat::nv12);
    ASSERT_EQ(first->width(), 640);
    EXPECT_NEAR(luma(*first, 100, 200), 235, 3);  // white, limited range
    EXPECT_NEAR(luma(*first, 500, 200), 16, 3);   // black

    // Nothing drawn: no new complete frame.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(log.complete(), 1u);

    painter.fill(1000, 600, 100, 100, 0xffffff);
    ASSERT_TRUE(log.waitForComplete(2));
    auto second = log.last();
    EXPECT_NEAR(luma(*second, 525, 325), 235, 3);
    {
        std::lock_guard lock(log.mutex);
        auto& frame = log.frames.back();
        ASSERT_FALSE(frame.dirtyRects.empty());
        EXPECT_EQ(frame.dirtyRects.front(), (DesktopRect{500, 300, 50, 50}));  // in the frame's pixels
    }
    session->stop();
    session->stop();

    auto shot = capture.screenshot(id);
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->format(), media::PixelFormat::bgra);
    EXPECT_EQ(shot->width(), 1280);
    EXPECT_EQ(shot->plane(0)[600 * shot->stride(0) + 1050 * 4], 0xff);
    EXPECT_FALSE(capture.screenshot(id + 12345));
    EXPECT_THROW(capture.open({id + 12345, 640, 400}, {})->start(), DesktopError);
}

TEST(X11Desktop, PointerImageChangesWithTheRootCursor) {
    XvfbServer server(640, 480);
    X11CursorSource cursor(server.name());
    auto before = cursor.current();
    ASSERT_TRUE(before);

    ProcessOptions options;
    options.executable = "/usr/bin/xsetroot";
    options.arguments = {"-cursor_name", "xterm"};
    options.environment = {{"DISPLAY", server.name()}};
    ASSERT_EQ(runProcess(options).status(), 0);
    auto after = cursor.current();
    ASSERT_TRUE(after);
    EXPECT_NE(after->serial, before->serial);
    EXPECT_NE(after->argb, before->argb);
    EXPECT_EQ(after->argb.size(), static_cast<std::size_t>(after->width * after->height * 4));
    EXPECT_GT(after->width, 0);
}

TEST(X11DesktopTest, CompositeBlendsPremultipliedAndClips) {
    media::PixelBuffer picture(media::PixelFormat::bgra, 4, 2);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 4; ++x) std::memcpy(picture.plane(0) + y * picture.stride(0) + x * 4, "\x00\x00\xc8\xff", 4);
    }
    // Opaque white, half-transparent black (premultiplied: 0), fully transparent.
    const std::uint8_t argb[] = {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0x80, 0xff, 0xff, 0xff, 0};
    compositeArgb(picture, argb, 3, 1, 2, 1);  // the third pixel falls outside
    const std::uint8_t* row = picture.plane(0) + picture.stride(0);
    EXPECT_EQ(row[2 * 4 + 2], 0xff);
    EXPECT_EQ(row[3 * 4 + 2], 100);  // 200 * (255 - 128) / 255
    EXPECT_EQ(picture.plane(0)[2 * 4 + 2], 200);  // the row above untouched
    compositeArgb(picture, argb, 3, 1, -10, -10);  // wholly outside: nothing happens
}

}  // namespace
}  // namespace tovrelin::desktop
