// Costs of the screen host's picture path on a private Xvfb, each against a baseline measured in
// the same run:
// - capture + convert + encode of one 1080p screen change against raw libx264 on the same NV12
//   frames with the same settings, thread count and priority (ratio_to_x264); the frame reaches
//   the encoder as in a viewer's stream (the service's capture stream offers it on the capture
//   thread, which hands the encode to an encoding queue, woken when the grab went out), and raw
//   libx264 encodes it on that queue too, before or after ours; and against the
//   least pipeline that does the same work with raw library calls on the bench thread: an XShm
//   grab of the changed band, its conversion by libswscale into a persistent NV12 picture, and
//   libx264 (baseline_ratio, the pipeline's time over ours; it does not wait to be told of the
//   change, ours does), with the CPU time of all threads per frame for both (cpu_ms,
//   least_pipeline_cpu_ms); all at a low real-time priority where the process may (realtime = 1).
//   Why ratio_to_x264 is taken over many short-lived encoder pairs: capture is about 4 % of
//   x264's time, and one x264 encoder against another on the same frames was 0.985-1.026x from
//   run to run when a run had a single pair (it depends on where each one's thread pool lands),
//   while one frame's ratio swings by about 13 % on a busy machine. So the run opens
//   kEncoderPairs fresh pairs of ours and raw x264 (opened in alternating order, same settings,
//   thread count and priority); each encodes kFramesPerPair changes, of which the first
//   kWarmUpFrames (the key frame, the threads' first work) are not judged, and which of the two
//   takes the fresh frame first alternates frame by frame (the order alone moves it by 3 %). A
//   pair's ratio is the median over its changes of our time (capture included) over x264's for
//   the same frame, and ratio_to_x264 is the median over the pairs (pair_ratio_low/high: the
//   lowest and highest pair; encoder_ratio: our encoder alone, judged the same way);
// - frames per second sustained at 1080p and 1440p while the picture keeps changing (capture,
//   convert and encode of every frame), against the 60 fps a display offers (ratio_to_60fps);
// - the still JPEG at 1600x1000 of a captured picture against raw libjpeg-turbo on the same
//   samples at the same quality, still by still (ratio_to_turbojpeg, baseline_ratio: see
//   raw_turbojpeg.h, which also says what the baseline leaves out);
// - end to end: a screen change until the test viewer has decoded the frame that shows it;
// - memory per connected viewer streaming 1080p, against a raw libx264 encoder's with one picture;
// - how often the shared capture restarts while a viewer streams (without the pointer) and asks
//   for stills of the same size, and of another size, and what such a still costs against the
//   same still before any stream ran.
//
// Run: build/bench/bench/remote_host_capture_bench (needs Xvfb; starts and ends its own)

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <benchmark/benchmark.h>

#include "raw_turbojpeg.h"
#include "raw_x11_pipeline.h"
#include "raw_x264.h"
#include "realtime_priority.h"
#include <sys/ipc.h>
#include <sys/shm.h>
extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/defaults.h"
#include "base/json.h"
#include "base/main_loop.h"
#include "base/testing/openssl_cli.h"
#include "platform/desktop/testing/fake_desktop.h"
#include "platform/desktop/x11_connection.h"
#include "platform/desktop/x11_capture.h"
#include "platform/desktop/x11_cursor.h"
#include "platform/desktop/x11_displays.h"
#include "platform/desktop/testing/x11_test_server.h"
#include "platform/media/h264_x264_settings.h"
#include "remote/remote_desktop_limits.h"
#include "remote/remote_jpeg.h"
#include "remote/remote_video_decoder.h"
#include "remote/remote_video_encoder.h"
#include "remote/remote_video_limits.h"
#include "remote_host/clock_timers.h"
#include "remote_host/remote_desktop_capture_stream.h"
#include "remote_host/remote_desktop_video_stream.h"
#include "remote_host/remote_desktop_media.h"
#include "remote_host/remote_desktop_service.h"
#include "remote_host/remote_desktop_service_impl.h"
#include "screen_viewer/screen_viewer.h"

namespace {

using namespace tovrelin;
using SteadyClock = std::chrono::steady_clock;
using desktop::testing::RootPainter;
using desktop::testing::XvfbServer;

double seconds(SteadyClock::time_point since) {
    return std::chrono::duration<double>(SteadyClock::now() - since).count();
}

// CPU time of every thread of this process (the capture thread and the encoder's included).
double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The newest captured frame, as the capture thread hands it over.
struct Latest {
    std::mutex mutex;
    std::condition_variable arrived;
    std::shared_ptr<const media::PixelBuffer> frame;
    std::uint64_t count = 0;

    desktop::ScreenCaptureCallbacks callbacks() {
        desktop::ScreenCaptureCallbacks result;
        result.frame = [this](desktop::CapturedFrame captured) {
            if (!captured.picture) return;
            std::lock_guard lock(mutex);
            frame = std::move(captured.picture);
            ++count;
            arrived.notify_all();
        };
        return result;
    }
    // Waits for a frame after `seen`; none after 2 s.
    std::shared_ptr<const media::PixelBuffer> next(std::uint64_t& seen) {
        std::unique_lock lock(mutex);
        if (!arrived.wait_for(lock, std::chrono::seconds(2), [&] { return count > seen; })) return nullptr;
        seen = count;
        return frame;
    }
};

using bench::RawX264;

// A change somewhere on the screen: a band of a new colour that moves down with n.
int changeTop(int height, int n) { return (n * (height / 10) / 3) % (height - height / 10); }
void change(RootPainter& painter, int width, int height, int n) {
    painter.fill(0, changeTop(height, n), width, height / 10, static_cast<unsigned long>((n * 0x2f1b07) & 0xffffff));
}

// See the comment at the top: the ratio against raw x264 is the median over fresh encoder pairs.
constexpr int kEncoderPairs = 160;
constexpr int kFramesPerPair = 13;
constexpr int kWarmUpFrames = 2;

// Registered first: see its definition.
void BM_MemoryPerViewer1080p(benchmark::State& state);
BENCHMARK(BM_MemoryPerViewer1080p)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CaptureConvertEncode1080p(benchmark::State& state) {
    XvfbServer server(1920, 1080);
    // Where allowed, the bench thread, the threads started below (capture, encoding queue, both
    // encoders') and the X server run at a real-time priority; every one of them waits blocked.
    bench::RealtimeWhile realtime(server.pid());
    RootPainter painter(server.name());
    MainLoop loop;
    desktop::X11DesktopDisplays displays(loop, server.name());
    desktop::X11ScreenCapture capture(server.name());
    // The frame goes to the encoder as a viewer's stream takes it: the service's capture stream
    // offers it on the capture thread, which posts its encode to an encoding queue of its own.
    remote_host::ClockTimers timers(loop.context(), Clock::system());
    auto stream = std::make_shared<remote_host::RemoteDesktopCaptureStream>(
        remote_host::RemoteDesktopCaptureStream::Environment{loop, timers, Clock::system(), capture, nullptr},
        desktop::ScreenCaptureKey{displays.mainDisplayID(), 1920, 1080, std::nullopt, false, true});
    stream->start();
    {
        bool first = false;
        stream->waitForFrame(0, std::nullopt, 2.0, [&] { first = true; });
        loop.runUntil([&] { return first; }, std::chrono::seconds(3));
    }
    SerialQueue encoding("bench-encode");
    auto handOver = std::make_shared<remote_host::QueueHandOver>(encoding);
    bench::RawX11Pipeline least(server.name(), 1920, 1080);
    std::unique_ptr<remote::RemoteVideoEncoder> ours;
    std::unique_ptr<RawX264> raw;
    // What the encoding queue did with one change's frame.
    struct Encoded {
        SteadyClock::time_point began;
        double beganCpu = 0;
        double oursEncodeSeconds = 0;
        double oursEncodeCpu = 0;
        double rawSeconds = 0;
    };
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    std::optional<Encoded> done;
    std::vector<double> oursTimes, rawTimes, captureTimes, leastTimes, oursCpu, leastCpu, frameRatios, pairRatios,
        encoderFrameRatios, encoderRatios;
    int n = 0;
    for (auto _ : state) {
        const int inPair = n % kFramesPerPair;
        if (inPair == 0) {
            // A fresh pair, opened in alternating order; the last pair's threads end first.
            ours.reset();
            raw.reset();
            if (n / kFramesPerPair % 2 == 0) ours = std::make_unique<remote::RemoteVideoEncoder>(1920, 1080, false);
            raw = std::make_unique<RawX264>(1920, 1080);
            if (!ours) ours = std::make_unique<remote::RemoteVideoEncoder>(1920, 1080, false);
            frameRatios.clear();
            encoderFrameRatios.clear();
        }
        ++n;
        // The next frame of the stream is encoded where it is taken; which encoder gets it first
        // alternates.
        const auto last = stream->snapshot();
        done.reset();
        stream->waitForFrame(
            last ? last->sequence : 0, stream->id, 2.0, [] {},
            [&, n, encoder = ours.get(),
             baseline = raw.get()](const remote_host::RemoteDesktopCaptureStream::Snapshot& frame) {
                handOver->hand([&, n, encoder, baseline, picture = frame.pixelBuffer] {
                    Encoded result;
                    result.began = SteadyClock::now();
                    result.beganCpu = processCpuSeconds();
                    auto rawEncode = [&] {
                        const auto rawStart = SteadyClock::now();
                        benchmark::DoNotOptimize(baseline->encode(*picture, n));
                        result.rawSeconds = seconds(rawStart);
                    };
                    if (n % 2 == 0) rawEncode();
                    const double cpuBeforeEncode = processCpuSeconds();
                    const auto encodeStart = SteadyClock::now();
                    auto packet = encoder->encode(*picture, false);
                    result.oursEncodeSeconds = seconds(encodeStart);
                    result.oursEncodeCpu = processCpuSeconds() - cpuBeforeEncode;
                    benchmark::DoNotOptimize(packet);
                    if (n % 2 != 0) rawEncode();
                    std::lock_guard lock(doneMutex);
                    done = result;
                    doneSignal.notify_all();
                });
                return true;
            },
            [&] { handOver->expect(); });
        // From the moment the server has drawn the change: noticing it, grabbing, converting,
        // handing it to the encoding queue.
        change(painter, 1920, 1080, n);
        const auto start = SteadyClock::now();
        const double cpuStart = processCpuSeconds();
        {
            std::unique_lock lock(doneMutex);
            doneSignal.wait_for(lock, std::chrono::seconds(2), [&] { return done.has_value(); });
        }
        loop.poll();  // the stream's own notice of the frame
        if (!done) {
            state.SkipWithError("no frame captured");
            break;
        }
        const double captureSeconds = std::chrono::duration<double>(done->began - start).count();
        captureTimes.push_back(captureSeconds);
        const double rawSeconds = done->rawSeconds;
        const double oursEncodeSeconds = done->oursEncodeSeconds;
        const double oursSeconds = captureSeconds + oursEncodeSeconds;
        oursCpu.push_back(done->beganCpu - cpuStart + done->oursEncodeCpu);
        rawTimes.push_back(rawSeconds);
        // A pair's first frames are its key frame and its threads' first work.
        if (inPair >= kWarmUpFrames) {
            frameRatios.push_back(oursSeconds / rawSeconds);
            encoderFrameRatios.push_back(oursEncodeSeconds / rawSeconds);
        }
        if (inPair == kFramesPerPair - 1) {
            pairRatios.push_back(median(frameRatios));
            encoderRatios.push_back(median(encoderFrameRatios));
        }
        const auto leastStart = SteadyClock::now();
        const double leastCpuStart = processCpuSeconds();
        benchmark::DoNotOptimize(least.run(changeTop(1080, n), 1080 / 10, n));
        leastTimes.push_back(seconds(leastStart));
        leastCpu.push_back(processCpuSeconds() - leastCpuStart);
        oursTimes.push_back(oursSeconds);
        state.SetIterationTime(oursSeconds);
    }
    stream->stop();
    stream.reset();  // its capture thread ends before the encoding queue goes
    encoding.sync([] {});
    state.counters["ours_ms"] = median(oursTimes) * 1e3;
    state.counters["capture_ms"] = median(captureTimes) * 1e3;
    state.counters["x264_ms"] = median(rawTimes) * 1e3;
    state.counters["ratio_to_x264"] = median(pairRatios);
    if (!pairRatios.empty()) {
        state.counters["pair_ratio_low"] = *std::min_element(pairRatios.begin(), pairRatios.end());
        state.counters["pair_ratio_high"] = *std::max_element(pairRatios.begin(), pairRatios.end());
    }
    // Our encoder alone over raw x264, the same way: what of the ratio is not capture's.
    state.counters["encoder_ratio"] = median(encoderRatios);
    state.counters["least_pipeline_ms"] = median(leastTimes) * 1e3;
    state.counters["baseline_ratio"] = median(oursTimes) > 0 ? median(leastTimes) / median(oursTimes) : 0;
    // The host's CPU per 1080p frame (all threads), beside the least pipeline's for the same frame.
    state.counters["cpu_ms"] = median(oursCpu) * 1e3;
    state.counters["realtime"] = realtime.raised() ? 1 : 0;
    state.counters["least_pipeline_cpu_ms"] = median(leastCpu) * 1e3;
}
BENCHMARK(BM_CaptureConvertEncode1080p)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kEncoderPairs* kFramesPerPair);

// A painter thread keeps changing the picture; the benchmark thread encodes every frame the
// capture delivers. One iteration is one second.
void BM_SustainedFps(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    // Frames at the screen's size, or scaled down to (range 2, range 3) as a stream of a larger screen is.
    const int frameWidth = state.range(2) ? static_cast<int>(state.range(2)) : width;
    const int frameHeight = state.range(3) ? static_cast<int>(state.range(3)) : height;
    XvfbServer server(width, height);
    MainLoop loop;
    desktop::X11DesktopDisplays displays(loop, server.name());
    desktop::X11ScreenCapture capture(server.name());
    Latest latest;
    auto session = capture.open({displays.mainDisplayID(), frameWidth, frameHeight, std::nullopt, false, true},
                                latest.callbacks());
    session->start();
    std::atomic<bool> painting{true};
    std::thread painter([&] {
        RootPainter paint(server.name());
        int n = 0;
        while (painting) {
            change(paint, width, height, ++n);
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
    });
    remote::RemoteVideoEncoder encoder(frameWidth, frameHeight, false);
    std::uint64_t seen = 0;
    double frames = 0, elapsed = 0;
    for (auto _ : state) {
        const auto start = SteadyClock::now();
        int encoded = 0;
        while (seconds(start) < 1.0) {
            auto frame = latest.next(seen);
            if (!frame) break;
            benchmark::DoNotOptimize(encoder.encode(*frame, false));
            ++encoded;
        }
        frames += encoded;
        elapsed += seconds(start);
        state.SetIterationTime(seconds(start));
    }
    painting = false;
    painter.join();
    session->stop();
    const double fps = elapsed > 0 ? frames / elapsed : 0;
    state.counters["fps"] = fps;
    state.counters["ratio_to_60fps"] = fps / 60.0;
}
BENCHMARK(BM_SustainedFps)
    ->Args({1920, 1080, 0, 0})
    ->Args({2560, 1440, 0, 0})
    ->Args({2880, 1800, 1600, 1000})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kSecond);

void BM_StillJpeg1600x1000(benchmark::State& state) {
    XvfbServer server(2880, 1800);
    RootPainter painter(server.name());
    for (int n = 0; n < 12; ++n) change(painter, 2880, 1800, n * 7);
    MainLoop loop;
    desktop::X11DesktopDisplays displays(loop, server.name());
    desktop::X11ScreenCapture capture(server.name());
    Latest latest;
    auto session = capture.open({displays.mainDisplayID(), 1600, 1000, std::nullopt, false, true}, latest.callbacks());
    session->start();
    std::uint64_t seen = 0;
    auto frame = latest.next(seen);
    session->stop();
    if (!frame) {
        state.SkipWithError("no frame captured");
        return;
    }
    bench::RawTurboJpeg raw(*frame);
    bench::compareWithTurboJpeg(state, raw, 60, [&] {
        auto jpeg = remote::encodeJPEG(*frame, 0.6, 2'800'000);
        return jpeg ? jpeg->size() : 0;  // bytes = 0 tells of a failure
    });
}
BENCHMARK(BM_StillJpeg1600x1000)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A screen service on Xvfb with one streaming viewer on its loopback port.
struct StreamingService {
    StreamingService(int width, int height, bool localCursor) : StreamingService(width, height) {
        connect(localCursor);
    }
    // The service alone, no viewer yet.
    StreamingService(int width, int height) : server(width, height), painter(server.name()) {
        desktop::FakeDesktop fakes;
        auto platform = fakes.platform();
        displays = std::make_shared<desktop::X11DesktopDisplays>(loop, server.name());
        platform.displays = displays;
        platform.capture = std::make_shared<desktop::X11ScreenCapture>(server.name());
        platform.cursor = std::make_shared<desktop::X11CursorSource>(server.name());
        remote_host::RemoteDesktopServiceOptions options;
        options.directory = (temp.path() / "RemoteDesktop").string();
        options.preferences = &preferences;
        options.desktop = platform;
        service = std::make_unique<remote_host::RemoteDesktopService>(loop, std::move(options));
        service->configure([] { return true; });
        service->useDirectScreenSecurity();
        service->enable();
        loop.runUntil([&] { return service->connectionEndpoint().has_value(); });
    }

    void connect(bool localCursor) {
        connectStills();
        remote::RemoteDesktopMessage start(remote::RemoteDesktopMessage::Kind::streamStart, Uuid::random());
        if (localCursor) start.localCursor = true;
        viewer->send(start);
        next(remote::RemoteDesktopMessage::Kind::streamStarted);
    }

    // A viewer that has said hello and asks for nothing yet (the viewer before it, if any, is let go).
    void connectStills() {
        auto endpoint = service->deviceEndpoint(Uuid::random(), true);
        screen_viewer::HelloOptions hello;
        hello.token = parseJson(*endpoint).at("token").get<std::string>();
        hello.videoCodecs = std::vector<std::string>{"h264"};
        viewer = std::make_unique<screen_viewer::ScreenViewer>(
            static_cast<std::uint16_t>(service->connectionEndpoint()->port()));
        viewer->hello(hello);
        next(remote::RemoteDesktopMessage::Kind::ready);
    }

    std::optional<remote::RemoteDesktopMessage> next(remote::RemoteDesktopMessage::Kind kind,
                                                     std::chrono::seconds within = std::chrono::seconds(5)) {
        const auto until = SteadyClock::now() + within;
        while (SteadyClock::now() < until) {
            loop.runUntil([&] { return (viewer->pump(), !viewer->messages().empty() || viewer->closed()); },
                          std::chrono::milliseconds(100));
            while (auto message = viewer->take()) {
                if (message->kind == remote::RemoteDesktopMessage::Kind::videoFrame) {
                    remote::RemoteDesktopMessage ack(remote::RemoteDesktopMessage::Kind::streamAck, Uuid::random());
                    ack.streamSequence = message->streamSequence;
                    viewer->send(ack);
                }
                if (message->kind == kind) return message;
            }
            if (viewer->closed()) return std::nullopt;
        }
        return std::nullopt;
    }

    tovrelin::testing::TempDir temp;
    XvfbServer server;
    RootPainter painter;
    MainLoop loop;
    UserDefaults preferences{(temp.path() / "defaults.json").string()};
    std::shared_ptr<desktop::X11DesktopDisplays> displays;
    std::unique_ptr<remote_host::RemoteDesktopService> service;
    std::unique_ptr<screen_viewer::ScreenViewer> viewer;
};

void BM_EndToEndLatency1080p(benchmark::State& state) {
    StreamingService streaming(1920, 1080, false);
    remote::RemoteVideoDecoder decoder(true);
    if (auto first = streaming.next(remote::RemoteDesktopMessage::Kind::videoFrame))
        decoder.decodePixelBuffer(*first->video);
    std::vector<double> times;
    int n = 0;
    for (auto _ : state) {
        const auto start = SteadyClock::now();
        change(streaming.painter, 1920, 1080, ++n);
        auto frame = streaming.next(remote::RemoteDesktopMessage::Kind::videoFrame);
        if (!frame || !frame->video) {
            state.SkipWithError("no video frame");
            break;
        }
        decoder.decodePixelBuffer(*frame->video);
        times.push_back(seconds(start));
        state.SetIterationTime(times.back());
        // Let frames of this change that are still under way arrive before the next change.
        streaming.loop.runFor(std::chrono::milliseconds(30));
        while (auto late = streaming.viewer->take()) {
            if (late->kind == remote::RemoteDesktopMessage::Kind::videoFrame) decoder.decodePixelBuffer(*late->video);
        }
    }
    state.counters["median_ms"] = median(times) * 1e3;
}
BENCHMARK(BM_EndToEndLatency1080p)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);

std::int64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::int64_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// The part of it in shared memory that is no file: the capture's picture, which the X server writes.
std::int64_t sharedMemoryBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("RssShmem:", 0) == 0) return std::stoll(line.substr(9)) * 1024;
    }
    return 0;
}

// Memory per connected viewer: what this process holds more once one viewer streams a 1080p
// screen (at the default edge, as a viewer that names none: 1600x900; 60 changes, each acked),
// beside the least it takes to encode the same frames: a raw libx264 encoder of that size with the
// same settings and one NV12 picture, fed the same number of frames, measured first. Both are
// differences of the resident size, which memory freed earlier in the process and kept by the
// allocator would hide: so it is registered first and runs before the other benchmarks. Then the
// viewer goes, and left_mib is what the process holds more than before it came, once its capture
// has stopped and its encoder has been closed.
void BM_MemoryPerViewer1080p(benchmark::State& state) {
    StreamingService streaming(1920, 1080);
    const double factor = remote::RemoteVideoLimits::scale(1920, 1080, remote::RemoteDesktopImageLimits::defaultEdge,
                                                           remote::RemoteVideoLimits::sixtyHertzPixels);
    const int width = static_cast<int>(1920 * factor) / 2 * 2, height = static_cast<int>(1080 * factor) / 2 * 2;
    for (auto _ : state) {
        const auto before = residentBytes();
        RawX264 raw(width, height);
        media::PixelBuffer picture(media::PixelFormat::nv12, width, height);
        for (int n = 0; n < 60; ++n) {
            std::fill_n(picture.plane(0), picture.stride(0) * height, static_cast<std::uint8_t>(n * 3));
            std::fill_n(picture.plane(1), picture.stride(1) * (height / 2), static_cast<std::uint8_t>(128 + n));
            raw.encode(picture, n);
        }
        const auto baseline = residentBytes() - before;
        const auto connected = residentBytes();
        const auto sharedBefore = sharedMemoryBytes();
        streaming.connect(false);
        for (int n = 0; n < 60; ++n) {
            change(streaming.painter, 1920, 1080, n);
            if (!streaming.next(remote::RemoteDesktopMessage::Kind::videoFrame)) {
                state.SkipWithError("no video frame");
                return;
            }
        }
        const auto ours = residentBytes() - connected;
        state.counters["viewer_mib"] = static_cast<double>(ours) / (1 << 20);
        // Of it, by part: the capture's picture of the screen, and the rest (the encoder, near
        // least_mib, the frames handed to it, the threads).
        state.counters["capture_shared_mib"] = static_cast<double>(sharedMemoryBytes() - sharedBefore) / (1 << 20);
        state.counters["least_mib"] = static_cast<double>(baseline) / (1 << 20);
        state.counters["baseline_ratio"] = ours > 0 ? static_cast<double>(baseline) / static_cast<double>(ours) : 0;
        // What stays once the viewer has gone: its capture stopped, its encoder closed.
        streaming.viewer.reset();
        streaming.loop.runFor(std::chrono::milliseconds(500));
        streaming.service->impl().captureCloser.sync([] {});
        streaming.service->impl().encoderCloser->sync([] {});
        state.counters["left_mib"] = static_cast<double>(residentBytes() - connected) / (1 << 20);
    }
}

// A viewer that draws the pointer itself streams (its capture leaves the pointer out) and asks for
// still frames: of the stream's size (range 0 = 0: no edge, 1600 wide like the stream) or larger
// (range 0 = 1: 2048). Counts capture starts per still, and compares each still's time with that
// of the same still asked for in the same run before any stream ran (baseline_ratio, the still
// alone's median time over ours; still_alone_ms), when the capture is the still's own.
void BM_StillsBesideAStream(benchmark::State& state) {
    const bool otherSize = state.range(0) != 0;
    constexpr int kAloneStills = 20;
    StreamingService streaming(2880, 1800);
    std::int64_t stills = 0;
    // The first still alone starts the capture: on a loaded machine that may take a while.
    auto still = [&](std::chrono::seconds within = std::chrono::seconds(5)) -> std::optional<double> {
        change(streaming.painter, 2880, 1800, static_cast<int>(stills++));
        const auto start = SteadyClock::now();
        remote::RemoteDesktopMessage request(remote::RemoteDesktopMessage::Kind::frameRequest, Uuid::random());
        if (otherSize) request.maximumEdge = 2048;
        streaming.viewer->send(request);
        if (!streaming.next(remote::RemoteDesktopMessage::Kind::frame, within)) return std::nullopt;
        return seconds(start);
    };
    streaming.connectStills();
    std::vector<double> alone;
    for (int n = 0; n <= kAloneStills; ++n) {
        auto time = still(std::chrono::seconds(n == 0 ? 30 : 5));
        if (!time) {
            state.SkipWithError(streaming.viewer->closed() ? "the still viewer was closed"
                                                           : "no still frame without a stream");
            return;
        }
        if (n > 0) alone.push_back(*time);  // the first one starts the capture
    }
    streaming.connect(true);
    streaming.next(remote::RemoteDesktopMessage::Kind::videoFrame);
    auto& media = remote_host::mediaOf(*streaming.service);
    const auto startsBefore = media.captureStarts;
    std::vector<double> beside;
    for (auto _ : state) {
        auto time = still();
        if (!time) {
            state.SkipWithError("no still frame");
            break;
        }
        beside.push_back(*time);
        state.SetIterationTime(*time);
    }
    state.counters["capture_starts_per_still"] =
        beside.empty() ? 0
                       : static_cast<double>(media.captureStarts - startsBefore) / static_cast<double>(beside.size());
    state.counters["still_alone_ms"] = median(alone) * 1e3;
    state.counters["median_ms"] = median(beside) * 1e3;
    if (!beside.empty() && median(beside) > 0) state.counters["baseline_ratio"] = median(alone) / median(beside);
}
BENCHMARK(BM_StillsBesideAStream)->Arg(0)->Arg(1)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
