// The X11 backends against a real Xvfb: the display list, captured frames that follow what is
// drawn (and only when something changed), the screenshot, and the pointer image.

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include <X11/cursorfont.h>
#include <X11/extensions/XTest.h>

#include <functional>
#include <future>

#include "base/main_loop.h"
#include "base/testing/expect.h"
#include "base/process.h"
#include "platform/desktop/desktop_error.h"
#include "platform/desktop/pixels.h"
#include "platform/desktop/x11_capture.h"
#include "platform/desktop/x11_cursor.h"
#include "platform/desktop/x11_displays.h"
#include "platform/desktop/testing/x11_test_server.h"
#include "platform/desktop/testing/x11_test_support.h"
#include "platform/media/picture_converter.h"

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
        return static_cast<std::size_t>(std::count_if(
            frames.begin(), frames.end(), [](auto& f) { return f.status == CaptureFrameStatus::complete; }));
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

// The list is asked for on the main loop (every input and stream pass): it must come without a
// round trip to the server, which may be slow to answer. A grab by another client holds every
// request of ours until it ends; the list must come meanwhile, and still follow a change of the
// arrangement once the server answers again.
TEST(X11Desktop, DisplayListComesWithoutWaitingForTheServer) {
    XvfbServer server(1280, 800);
    MainLoop loop;
    X11DesktopDisplays displays(loop, server.name());
    bool changed = false;
    auto subscription = displays.onChange([&] { changed = true; });
    {
        auto grabber = x11::openDisplay(server.name());
        XGrabServer(grabber.get());
        XSync(grabber.get(), False);
        auto asked = std::async(std::launch::async, [&] {
            return std::pair{displays.displays(), displays.mainDisplayID()};
        });
        const bool answered = asked.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        XUngrabServer(grabber.get());
        XSync(grabber.get(), False);
        ASSERT_TRUE(answered) << "the list waited for the server";
        const auto [list, mainID] = asked.get();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].bounds, (DesktopRect{0, 0, 1280, 800}));
        EXPECT_EQ(mainID, list[0].id);
    }
    testing::shrinkScreen(server.name(), 1024, 768);
    ASSERT_TRUE(tovrelin::testing::eventually([&] {
        loop.poll();
        return changed;
    }));
    const auto list = displays.displays();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].bounds, (DesktopRect{0, 0, 1024, 768}));
}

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

TEST(DesktopPixelsTest, CompositeBlendsPremultipliedAndClips) {
    media::PixelBuffer picture(media::PixelFormat::bgra, 4, 2);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 4; ++x)
            std::memcpy(picture.plane(0) + y * picture.stride(0) + x * 4, "\x00\x00\xc8\xff", 4);
    }
    // Opaque white, half-transparent black (premultiplied: 0), fully transparent.
    const std::uint8_t argb[] = {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0x80, 0xff, 0xff, 0xff, 0};
    compositeArgb(picture, argb, 3, 1, 2, 1);  // the third pixel falls outside
    const std::uint8_t* row = picture.plane(0) + picture.stride(0);
    EXPECT_EQ(row[2 * 4 + 2], 0xff);
    EXPECT_EQ(row[3 * 4 + 2], 100);               // 200 * (255 - 128) / 255
    EXPECT_EQ(picture.plane(0)[2 * 4 + 2], 200);  // the row above untouched
    // Wholly outside, also at either end of int: nothing happens.
    const media::PixelBuffer before = picture;
    for (const auto& [left, top] : {std::pair{-10, -10}, std::pair{INT_MIN, 0}, std::pair{0, INT_MIN},
                                    std::pair{INT_MAX, 0}, std::pair{0, INT_MAX}}) {
        compositeArgb(picture, argb, 3, 1, left, top);
        EXPECT_EQ(std::memcmp(picture.plane(0), before.plane(0), picture.stride(0) * 2), 0) << left << "," << top;
    }
}

// A 640x480 screen of one dark grey, with what the capture needs beside it.
struct SmallScreen {
    SmallScreen() { painter.fill(0, 0, 640, 480, 0x202020); }
    XvfbServer server{640, 480};
    MainLoop loop;
    X11DesktopDisplays displays{loop, server.name()};
    RootPainter painter{server.name()};

    // The screen as it is now, with the pointer drawn in where asked, converted whole: what a
    // frame of it must be byte for byte.
    // Frames of another size are the screen scaled whole.
    std::optional<media::PixelBuffer> expectedFrame(X11ScreenCapture& capture, bool pointer, int width = 640,
                                                    int height = 480) {
        auto shot = capture.screenshot(displays.mainDisplayID());
        if (!shot) return std::nullopt;
        if (pointer) {
            X11PointerReader reader(server.name());
            auto reading = reader.read();
            if (!reading) return std::nullopt;
            const auto& image = reading->image;
            compositeArgb(*shot, image.argb.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                          static_cast<int>(reading->position.x - image.hotspotX),
                          static_cast<int>(reading->position.y - image.hotspotY));
        }
        if (width != 640 || height != 480) {
            return media::PictureConverter().convert(*shot, media::PixelFormat::nv12, width, height);
        }
        media::PixelBuffer expected(media::PixelFormat::nv12, 640, 480);
        convertBgraToNv12(*shot, expected, 0, 0, 640, 480);
        return expected;
    }
};

bool samePicture(const media::PixelBuffer& a, const media::PixelBuffer& b) {
    if (a.width() != b.width() || a.height() != b.height()) return false;
    for (int plane = 0; plane < 2; ++plane) {
        for (int y = 0; y < (plane == 0 ? a.height() : a.height() / 2); ++y) {
            if (std::memcmp(a.plane(plane) + y * a.stride(plane), b.plane(plane) + y * b.stride(plane),
                            static_cast<std::size_t>(a.width())) != 0) {
                return false;
            }
        }
    }
    return true;
}

// At the screen's own size only changed parts are read and converted; every frame must still be
// the whole screen, with the pointer where it is now and not where it was.
TEST(X11Desktop, FramesAtTheScreensSizeStayWholeAcrossPartialUpdates) {
    SmallScreen screen;
    auto& [server, loop, displays, painter] = screen;
    XWarpPointer(painter.display(), None, DefaultRootWindow(painter.display()), 0, 0, 0, 0, 100, 100);
    XSync(painter.display(), False);

    X11ScreenCapture capture(server.name());
    FrameLog log;
    auto session = capture.open({displays.mainDisplayID(), 640, 480, std::nullopt, false, true}, log.callbacks());
    session->start();
    ASSERT_TRUE(log.waitForComplete(1));
    auto first = log.last();
    const int background = luma(*first, 600, 400);
    EXPECT_NE(luma(*first, 101, 101), background) << "the pointer is drawn in";

    // The pointer moves away and a small square appears elsewhere.
    XWarpPointer(painter.display(), None, DefaultRootWindow(painter.display()), 0, 0, 0, 0, 500, 50);
    XSync(painter.display(), False);
    painter.fill(300, 300, 20, 20, 0xffffff);
    std::shared_ptr<const media::PixelBuffer> latest;
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(log.waitForComplete(2 + i));
        latest = log.last();
        if (luma(*latest, 310, 310) > 200 && luma(*latest, 101, 101) == background) break;
    }
    EXPECT_GT(luma(*latest, 310, 310), 200);
    EXPECT_EQ(luma(*latest, 101, 101), background) << "the old pointer is gone";
    EXPECT_NE(luma(*latest, 501, 51), background) << "the pointer is at its new place";
    EXPECT_EQ(luma(*latest, 10, 470), background);
    EXPECT_EQ(luma(*first, 310, 310), background) << "frames handed out are not written again";
    session->stop();
}

// A consumer may be told that a frame is on its way, so that it is awake when the frame comes:
// only for a small change at the screen's own size, whose frame follows closely, and always
// before that frame.
TEST(X11Desktop, SmallChangesAreAnnouncedBeforeTheirFrames) {
    struct Case {
        const char* name;
        int frameWidth, frameHeight;
        int x, y, width, height;  // what is painted
        bool announced;
    };
    const Case cases[] = {
        {"a small change", 640, 480, 300, 300, 20, 20, true},
        {"most of the screen", 640, 480, 0, 0, 640, 400, false},
        {"a small change in scaled frames", 320, 240, 300, 300, 20, 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmallScreen screen;
        X11ScreenCapture capture(screen.server.name());
        std::mutex mutex;
        std::condition_variable changed;
        std::string told;  // 'c': a frame is coming; 'f': a complete frame
        ScreenCaptureCallbacks callbacks;
        callbacks.frame = [&](CapturedFrame frame) {
            if (frame.status != CaptureFrameStatus::complete) return;
            std::lock_guard lock(mutex);
            told += 'f';
            changed.notify_all();
        };
        callbacks.frameComing = [&] {
            std::lock_guard lock(mutex);
            told += 'c';
        };
        auto session = capture.open(
            {screen.displays.mainDisplayID(), c.frameWidth, c.frameHeight, std::nullopt, false, false}, callbacks);
        session->start();
        auto waitForFrame = [&] {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, std::chrono::seconds(10),
                                    [&] { return told.find('f') != std::string::npos; });
        };
        ASSERT_TRUE(waitForFrame());
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(told, "f") << "the first frame is the whole screen";
            told.clear();
        }
        screen.painter.fill(c.x, c.y, c.width, c.height, 0xffffff);
        ASSERT_TRUE(waitForFrame());
        session->stop();
        std::lock_guard lock(mutex);
        EXPECT_EQ(told.substr(0, told.find('f') + 1), c.announced ? "cf" : "f");
    }
}

// A consumer that keeps only the newest frame, as the stream does, lets the capture use its
// buffers again: each reused one must still come out as the whole screen, whatever changed while
// other buffers were out. With the pointer drawn in, it stays put for some changes (also over one)
// and moves with others. Changes are pairs of small squares drawn together, or (`bands`) rows half
// the screen wide or more, read as whole rows (tall ones in several bands), in turn with such
// squares. Scaled frames are made from the same picture of the screen, which the capture keeps up
// to date in the same way: each must be the whole screen scaled.
class X11DesktopReuse : public ::testing::TestWithParam<std::tuple<bool, bool, bool>> {};

TEST_P(X11DesktopReuse, ReusedFramesMatchTheWholeScreen) {
    const auto [pointer, bands, scaled] = GetParam();
    const int frameWidth = scaled ? 320 : 640, frameHeight = scaled ? 240 : 480;
    SmallScreen screen;
    auto& [server, loop, displays, painter] = screen;
    auto warp = [&](int x, int y) {
        XWarpPointer(painter.display(), None, DefaultRootWindow(painter.display()), 0, 0, 0, 0, x, y);
        XSync(painter.display(), False);
    };
    if (pointer) warp(300, 200);

    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<const media::PixelBuffer> newest;
    std::set<const media::PixelBuffer*> seen;
    int frames = 0;
    ScreenCaptureCallbacks callbacks;
    callbacks.frame = [&](CapturedFrame frame) {
        if (!frame.picture) return;
        std::lock_guard lock(mutex);
        seen.insert(frame.picture.get());
        newest = std::move(frame.picture);  // the one before goes
        ++frames;
        changed.notify_all();
    };
    X11ScreenCapture capture(server.name());
    auto session =
        capture.open({displays.mainDisplayID(), frameWidth, frameHeight, std::nullopt, false, pointer}, callbacks);
    session->start();
    auto newestAfter = [&](int count) {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return frames >= count; }));
        return newest;
    };
    // A frame someone still holds is never written again: the first one is held through the first
    // round and must come out of it as it went in.
    auto held = newestAfter(1);
    ASSERT_TRUE(held);
    const media::PixelBuffer heldAsDelivered(*held);
    // The newest frame against a whole conversion of the screen as it is now.
    auto matchesScreen = [&] {
        auto expected = screen.expectedFrame(capture, pointer, frameWidth, frameHeight);
        EXPECT_TRUE(expected);
        return expected && samePicture(*newestAfter(0), *expected);
    };
    // Changes in different places, one per frame, then a frame for each of them again; each frame
    // must show the whole screen, not only the last one.
    const std::array<std::array<int, 2>, 6> places{{{10, 10}, {600, 20}, {300, 200}, {20, 440}, {610, 450}, {320, 20}}};
    unsigned long colour = 0x3050f0;
    int step = 0;
    for (int round = 0; round < 3; ++round) {
        for (auto [x, y] : places) {
            int before = 0;
            {
                std::lock_guard lock(mutex);
                before = frames;
            }
            colour = (colour * 7 + 0x101010) & 0xffffff;
            if (pointer && round == 1) warp(x + 4, y + 4);
            if (bands && ++step % 2 == 0) {
                // Whole rows, or a bit more than half of them, starting at an odd row; some tall
                // enough to be read in several bands.
                const int width = step % 4 == 0 ? 640 : 330;
                const int rows = step % 3 == 0 ? 97 : 17;
                painter.fill(640 - width, y | 1, width, rows, colour);
            } else {
                // With its mirror image, sent together.
                const auto at = [](int value) { return static_cast<short>(value); };
                painter.fill({{at(x), at(y), 16, 16}, {at(624 - x), at(464 - y), 16, 16}}, colour);
            }
            newestAfter(before + 1);
            ASSERT_TRUE(tovrelin::testing::eventually(matchesScreen, std::chrono::seconds(5)))
                << "round " << round << " at " << x << "," << y;
        }
        if (round == 0) {
            EXPECT_TRUE(samePicture(*held, heldAsDelivered)) << "a held frame was written again";
            held.reset();
        }
    }
    if (!scaled) {
        EXPECT_LE(seen.size(), 4u) << "buffers are used again";
    }
    session->stop();
}

// A change is grabbed without asking where the pointer is when the server told of no motion and
// no new image since it was last read. So the frame of a change that follows a move by a device
// (as the remote input's XTest moves it) or a new pointer image must already show the pointer as
// it is now. A client's warp tells of nothing: it shows up in a frame soon after, with no further
// change.
TEST(X11Desktop, PointerShowsAsItIsInTheFramesAfterItChanged) {
    SmallScreen screen;
    auto& [server, loop, displays, painter] = screen;
    Display* display = painter.display();
    const Window root = DefaultRootWindow(display);
    XWarpPointer(display, None, root, 0, 0, 0, 0, 100, 100);
    XSync(display, False);
    X11ScreenCapture capture(server.name());
    FrameLog log;
    auto session = capture.open({displays.mainDisplayID(), 640, 480, std::nullopt, false, true}, log.callbacks());
    session->start();
    ASSERT_TRUE(log.waitForComplete(1));

    const Cursor xterm = XCreateFontCursor(display, XC_xterm);
    struct Case {
        const char* name;
        std::function<void()> act;
        bool inTheChangesFrame;  // else in a frame soon after
    };
    const std::vector<Case> cases{
        {"moved by a device", [&] { XTestFakeMotionEvent(display, -1, 400, 300, CurrentTime); }, true},
        {"moved by a device again", [&] { XTestFakeMotionEvent(display, -1, 200, 120, CurrentTime); }, true},
        {"another image", [&] { XDefineCursor(display, root, xterm); }, true},
        {"the first image again", [&] { XUndefineCursor(display, root); }, true},
        {"warped", [&] { XWarpPointer(display, None, root, 0, 0, 0, 0, 500, 380); }, false},
    };
    unsigned long colour = 0x3050f0;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Only the newest frames are wanted: nothing else changes, so they settle.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::size_t before = 0;
        {
            std::lock_guard lock(log.mutex);
            before = log.frames.size();
        }
        test.act();
        XSync(display, False);
        colour = (colour * 7 + 0x101010) & 0xffffff;
        painter.fill(20, 20, 16, 16, colour);
        auto expected = screen.expectedFrame(capture, true);
        ASSERT_TRUE(expected);
        if (test.inTheChangesFrame) {
            // The first frame that shows the change.
            std::shared_ptr<const media::PixelBuffer> changed;
            ASSERT_TRUE(tovrelin::testing::eventually(
                [&] {
                    std::lock_guard lock(log.mutex);
                    for (std::size_t i = before; i < log.frames.size() && !changed; ++i) {
                        const auto& picture = log.frames[i].picture;
                        if (picture && luma(*picture, 28, 28) == luma(*expected, 28, 28)) changed = picture;
                    }
                    return changed != nullptr;
                },
                std::chrono::seconds(5)));
            EXPECT_TRUE(samePicture(*changed, *expected));
        } else {
            EXPECT_TRUE(tovrelin::testing::eventually([&] { return samePicture(*log.last(), *expected); },
                                                      std::chrono::seconds(5)));
        }
    }
    XFreeCursor(display, xterm);
    session->stop();
}

INSTANTIATE_TEST_SUITE_P(Pointer, X11DesktopReuse,
                         ::testing::Combine(::testing::Values(false, true), ::testing::Values(false, true),
                                            ::testing::Values(false, true)),
                         [](const ::testing::TestParamInfo<std::tuple<bool, bool, bool>>& info) {
                             return std::string(std::get<0>(info.param) ? "Drawn" : "Left") +
                                    (std::get<1>(info.param) ? "Bands" : "Squares") +
                                    (std::get<2>(info.param) ? "Scaled" : "");
                         });

// The converter of the partial updates: luma as the general converter (libswscale) makes it,
// chroma the BT.709 limited-range average of each 2x2 block.
TEST(DesktopPixelsTest, PartialConversionFollowsBt709LimitedRange) {
    media::PixelBuffer bgra(media::PixelFormat::bgra, 64, 32);
    auto rgbAt = [](int x, int y) { return std::array<int, 3>{(x * y * 3) % 256, y * 8, x * 4}; };
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 64; ++x) {
            auto [r, g, b] = rgbAt(x, y);
            std::uint8_t* p = bgra.plane(0) + y * bgra.stride(0) + x * 4;
            p[0] = static_cast<std::uint8_t>(b);
            p[1] = static_cast<std::uint8_t>(g);
            p[2] = static_cast<std::uint8_t>(r);
            p[3] = 255;
        }
    }
    media::PictureConverter general;
    auto expected = general.convert(bgra, media::PixelFormat::nv12, 64, 32);
    media::PixelBuffer ours(media::PixelFormat::nv12, 64, 32);
    convertBgraToNv12(bgra, ours, 0, 0, 64, 32);
    int worstLuma = 0, worstChroma = 0;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 64; ++x) {
            worstLuma = std::max(worstLuma, std::abs(ours.plane(0)[y * ours.stride(0) + x] -
                                                     expected.plane(0)[y * expected.stride(0) + x]));
        }
    }
    for (int cy = 0; cy < 16; ++cy) {
        for (int cx = 0; cx < 32; ++cx) {
            double r = 0, g = 0, b = 0;
            for (int d = 0; d < 4; ++d) {
                auto c = rgbAt(cx * 2 + d % 2, cy * 2 + d / 2);
                r += c[0] / 4.0;
                g += c[1] / 4.0;
                b += c[2] / 4.0;
            }
            const double luma = (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
            const double cb = 128 + 224 * ((b / 255 - luma) / 1.8556), cr = 128 + 224 * ((r / 255 - luma) / 1.5748);
            const std::uint8_t* chroma = ours.plane(1) + cy * ours.stride(1) + cx * 2;
            worstChroma = std::max({worstChroma, static_cast<int>(std::lround(std::abs(chroma[0] - cb))),
                                    static_cast<int>(std::lround(std::abs(chroma[1] - cr)))});
        }
    }
    EXPECT_LE(worstLuma, 2);
    EXPECT_LE(worstChroma, 2);
}

// Strips narrower than a step are converted one block at a time; the whole picture mostly
// sixteen pixels a step. Both must give the same bytes for any pixels, the extremes included
// (all channels 0 or 255, and blocks mixing them) where fixed-point sums come closest to their
// limits.
TEST(DesktopPixelsTest, StepsOfSixteenPixelsGiveTheBytesOfSingleBlocks) {
    constexpr int kWidth = 256, kHeight = 64;
    media::PixelBuffer bgra(media::PixelFormat::bgra, kWidth, kHeight);
    std::uint32_t state = 2463534242u;
    for (int y = 0; y < kHeight; ++y) {
        std::uint8_t* row = bgra.plane(0) + y * bgra.stride(0);
        for (int x = 0; x < kWidth; ++x) {
            for (int c = 0; c < 4; ++c) {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                std::uint8_t value = static_cast<std::uint8_t>(state >> 24);
                // Blocks of one extreme colour each (every one of B, G, R, A at 0 or 255), then
                // blocks mixing extremes.
                if (y < 4) value = ((x / 2) >> c) % 2 ? 255 : 0;
                if (y >= 4 && y < 8) value = ((x >> c) + y) % 2 ? 255 : 0;
                row[x * 4 + c] = value;
            }
        }
    }
    media::PixelBuffer whole(media::PixelFormat::nv12, kWidth, kHeight);
    convertBgraToNv12(bgra, whole, 0, 0, kWidth, kHeight);
    media::PixelBuffer strips(media::PixelFormat::nv12, kWidth, kHeight);
    for (int left = 0; left < kWidth; left += 14)
        convertBgraToNv12(bgra, strips, left, 0, std::min(14, kWidth - left), kHeight);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            ASSERT_EQ(strips.plane(0)[y * strips.stride(0) + x], whole.plane(0)[y * whole.stride(0) + x])
                << "luma " << x << "," << y;
            ASSERT_EQ(strips.plane(1)[(y / 2) * strips.stride(1) + x], whole.plane(1)[(y / 2) * whole.stride(1) + x])
                << "chroma " << x << "," << y;
        }
    }
}

// A rectangle converted alone holds what converting the whole picture puts there, whatever its
// edges: sixteen pixels go a step where the processor allows, the rest one block at a time.
TEST(DesktopPixelsTest, PartialConversionMatchesTheWholeAtAnyEdges) {
    media::PixelBuffer bgra(media::PixelFormat::bgra, 70, 12);
    for (int y = 0; y < 12; ++y) {
        for (int x = 0; x < 70 * 4; ++x)
            bgra.plane(0)[y * bgra.stride(0) + x] = static_cast<std::uint8_t>((x * 37 + y * 101) ^ (x * y));
    }
    media::PixelBuffer whole(media::PixelFormat::nv12, 70, 12);
    convertBgraToNv12(bgra, whole, 0, 0, 70, 12);
    struct Case {
        int left, top, width, height;
    };
    for (const Case& c :
         {Case{2, 2, 38, 6}, Case{0, 0, 16, 2}, Case{54, 10, 16, 2}, Case{4, 4, 2, 2}, Case{0, 0, 70, 12}}) {
        media::PixelBuffer part(media::PixelFormat::nv12, 70, 12);
        for (int p = 0; p < 2; ++p)
            std::memset(part.plane(p), 7, static_cast<std::size_t>(part.stride(p)) * part.rows(p));
        convertBgraToNv12(bgra, part, c.left, c.top, c.width, c.height);
        for (int y = 0; y < 12; ++y) {
            for (int x = 0; x < 70; ++x) {
                const bool inside = x >= c.left && x < c.left + c.width && y >= c.top && y < c.top + c.height;
                const int got = part.plane(0)[y * part.stride(0) + x];
                ASSERT_EQ(got, inside ? whole.plane(0)[y * whole.stride(0) + x] : 7)
                    << x << "," << y << " of " << c.left;
                const int chroma = part.plane(1)[(y / 2) * part.stride(1) + x];
                ASSERT_EQ(chroma, inside ? whole.plane(1)[(y / 2) * whole.stride(1) + x] : 7) << x << "," << y;
            }
        }
    }
}

}  // namespace
}  // namespace tovrelin::desktop
