// The X11 capture's own cost per frame when a small part of a 4K screen changes (a typing cursor,
// a clock): process CPU time per delivered NV12 frame, against converting one whole 4K frame in the
// same run (ratio_to_whole_conversion above 1 means a frame costs less than one whole conversion).
//
// Run: build/bench/bench/platform_desktop_capture_bench (needs Xvfb; starts and ends its own)

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>

#include "base/main_loop.h"
#include "platform/desktop/pixels.h"
#include "platform/desktop/testing/x11_test_server.h"
#include "platform/desktop/x11_capture.h"
#include "platform/desktop/x11_displays.h"

namespace {

using namespace tovrelin;
using desktop::testing::RootPainter;
using desktop::testing::XvfbServer;

constexpr int kWidth = 3840;
constexpr int kHeight = 2160;

double processSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double wholeConversionSeconds() {
    media::PixelBuffer bgra(media::PixelFormat::bgra, kWidth, kHeight);
    media::PixelBuffer nv12(media::PixelFormat::nv12, kWidth, kHeight);
    constexpr int kRounds = 10;
    const double start = processSeconds();
    for (int i = 0; i < kRounds; ++i) {
        desktop::convertBgraToNv12(bgra, nv12, 0, 0, kWidth, kHeight);
        benchmark::DoNotOptimize(nv12.plane(0));
    }
    return (processSeconds() - start) / kRounds;
}

void SmallChangeAt4K(benchmark::State& state) {
    XvfbServer server(kWidth, kHeight);
    MainLoop loop;
    desktop::X11DesktopDisplays displays(loop, server.name());
    RootPainter painter(server.name());
    painter.fill(0, 0, kWidth, kHeight, 0x202020);

    std::mutex mutex;
    std::condition_variable arrived;
    std::shared_ptr<const media::PixelBuffer> newest;  // held as the stream holds its newest frame
    long frames = 0;
    desktop::ScreenCaptureCallbacks callbacks;
    callbacks.frame = [&](desktop::CapturedFrame frame) {
        if (!frame.picture) return;
        std::lock_guard lock(mutex);
        newest = std::move(frame.picture);
        ++frames;
        arrived.notify_all();
    };
    desktop::X11ScreenCapture capture(server.name());
    auto session = capture.open({displays.mainDisplayID(), kWidth, kHeight, std::nullopt, false, false}, callbacks);
    session->start();
    auto waitBeyond = [&](long count) {
        std::unique_lock lock(mutex);
        arrived.wait_for(lock, std::chrono::seconds(10), [&] { return frames > count; });
    };
    waitBeyond(0);

    unsigned long colour = 0x3050f0;
    double cpu = 0;
    long measured = 0;
    for (auto _ : state) {
        long before = 0;
        {
            std::lock_guard lock(mutex);
            before = frames;
        }
        colour = (colour * 7 + 0x101010) & 0xffffff;
        const double start = processSeconds();
        painter.fill(1800, 1000, 24, 24, colour);
        waitBeyond(before);
        cpu += processSeconds() - start;
        ++measured;
    }
    session->stop();
    const double perFrame = cpu / static_cast<double>(std::max(measured, 1L));
    state.counters["cpu_ms_per_frame"] = perFrame * 1000;
    state.counters["baseline_ratio"] = wholeConversionSeconds() / perFrame;
    state.SetLabel("baseline: one whole 4K conversion");
}
BENCHMARK(SmallChangeAt4K)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
