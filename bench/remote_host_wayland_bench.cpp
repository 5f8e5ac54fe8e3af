// The screen host's picture path on a GNOME Wayland desktop, measured in the same run as what it
// is held against, change by change in turn, so that a busy moment of the machine falls on all:
// - change to encoded frame at 1920x1080 (BM_ChangeToEncodedFrameWaylandVsFloor): from an
//   application's change on the screen (a band a Wayland window paints and commits on a headless
//   mutter) until the encoder has given the frame that shows it, our path against the floor of the
//   same compositor: a plain PipeWire reader of a screen-cast stream of the same monitor (mutter's
//   RecordMonitor, pointer as metadata, as ours) that converts each picture where it lies into the
//   picture libx264 reads and encodes it there with the screen encoder's settings, the least a
//   Wayland remote desktop must do. Ours is the product's road up to the encoder as a viewer's
//   stream takes it: the GNOME backend's capture, the service's capture stream offering the new
//   frame on the capture thread, its hand-over to an encoding queue and the stream's encoder.
//   baseline_ratio is the floor's median over ours (goal: 0.9 or more); floor_arrival_ms is how
//   long the compositor took to hand the floor its buffer; wayland_cpu_ms and floor_cpu_ms are the
//   CPU time this process spent per change on each road (every thread, the work after the frame
//   went included), steadier than the times when the machine is busy. Beside them the X11 path of
//   the same size on a private Xvfb, the same road over the X11 capture, against its own floor (an
//   XShm grab of the changed rows, their conversion and libx264: x11_ratio), and floor_vs_x11, the
//   X11 path's median over the Wayland floor's (how far the compositor alone is behind X11);
//   compositor_cpu_ms is the CPU time mutter spent per Wayland change (without a GPU it draws and
//   copies in software);
// - end to end at 1080p: from an application's change on the screen until the test viewer has
//   decoded a frame that shows it. On Wayland the change is a band a Wayland window (a headless
//   mutter's, read through PipeWire) paints and commits; on X11 the same band drawn on a private
//   Xvfb's root window, read by the X11 capture. baseline_ratio is the X11 median over the Wayland
//   one (below 1: Wayland is slower); wayland_ms and x11_ms are the medians; compositor_cpu_ms is
//   the CPU time mutter spent per change (without a GPU it draws and copies in software).
//
// Run: build/bench/bench/remote_host_wayland_bench (needs mutter, pipewire, wireplumber and Xvfb;
// starts and ends its own)

#include <benchmark/benchmark.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/defaults.h"
#include "base/json.h"
#include "base/main_loop.h"
#include "base/testing/desktop_session.h"
#include "base/testing/openssl_cli.h"
#include "platform/desktop/testing/fake_desktop.h"
#include "platform/desktop/mutter_desktop.h"
#include "platform/desktop/mutter_remote_desktop.h"
#include "platform/desktop/testing/mutter_test_session.h"
#include "platform/desktop/x11_capture.h"
#include "platform/desktop/x11_cursor.h"
#include "platform/desktop/x11_displays.h"
#include "platform/desktop/testing/x11_test_server.h"
#include "platform/media/nv12_conversion.h"
#include "raw_x11_pipeline.h"
#include "raw_x264.h"
#include "remote/remote_video_decoder.h"
#include "remote/remote_video_encoder.h"
#include "remote_host/clock_timers.h"
#include "remote_host/remote_desktop_capture_stream.h"
#include "remote_host/remote_desktop_service.h"
#include "screen_viewer/screen_viewer.h"
#include "wayland_client/wayland_test_client.h"

namespace {

using namespace tovrelin;
using SteadyClock = std::chrono::steady_clock;
using Kind = remote::RemoteDesktopMessage::Kind;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kBandTop = 486, kBandRows = 108;

double seconds(SteadyClock::time_point since) {
    return std::chrono::duration<double>(SteadyClock::now() - since).count();
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// CPU seconds a process of ours has used (all its threads), from /proc/<pid>/stat.
double cpuSecondsOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto afterName = text.rfind(')');
    if (afterName == std::string::npos) return 0;
    std::istringstream fields(text.substr(afterName + 2));
    std::string field;
    double ticks = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14 || index == 15) ticks += std::stod(field);  // utime, stime
        if (index == 15) break;
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU time of every thread of this process, to the nanosecond.
double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The band's colour at change n: red and blue in turn, so a frame that shows the change cannot be
// an older one.
wayland_client::Rgb colourOf(int n) {
    return n % 2 ? wayland_client::Rgb{230, 30, 30} : wayland_client::Rgb{30, 30, 230};
}

// A screen service over a desktop with one viewer streaming it (each frame acknowledged), and the
// decoder of what it receives.
class Streaming {
public:
    void start(desktop::DesktopPlatform platform) {
        remote_host::RemoteDesktopServiceOptions options;
        options.directory = (temp_.path() / "RemoteDesktop").string();
        options.preferences = &preferences_;
        options.desktop = std::move(platform);
        service_ = std::make_unique<remote_host::RemoteDesktopService>(loop, std::move(options));
        service_->configure([] { return true; });
        service_->useDirectScreenSecurity();
        service_->enable();
        loop.runUntil([&] { return service_->connectionEndpoint().has_value(); });
        auto endpoint = service_->deviceEndpoint(Uuid::random(), true);
        screen_viewer::HelloOptions hello;
        hello.token = parseJson(*endpoint).at("token").get<std::string>();
        hello.videoCodecs = std::vector<std::string>{"h264"};
        viewer_ = std::make_unique<screen_viewer::ScreenViewer>(
            static_cast<std::uint16_t>(service_->connectionEndpoint()->port()));
        viewer_->hello(hello);
        next(std::chrono::seconds(10), [](const remote::RemoteDesktopMessage& m) { return m.kind == Kind::ready; });
        viewer_->send(remote::RemoteDesktopMessage(Kind::streamStart, Uuid::random()));
        next(std::chrono::seconds(10),
             [](const remote::RemoteDesktopMessage& m) { return m.kind == Kind::streamStarted; });
        // The first frame is the screen before any change: the capture watches for changes from then.
        next(std::chrono::seconds(10), [&](const remote::RemoteDesktopMessage& m) {
            if (m.kind != Kind::videoFrame || !m.video) return false;
            decoder_.decode(*m.video);
            return true;
        });
    }
    void stop() {
        viewer_.reset();
        service_.reset();
    }

    // Waits for a decoded frame whose band shows `colour`; false after 5 s.
    bool shows(wayland_client::Rgb colour) {
        return next(std::chrono::seconds(5), [&](const remote::RemoteDesktopMessage& message) {
            if (message.kind != Kind::videoFrame || !message.video) return false;
            media::PixelBuffer picture;
            try {
                picture = decoder_.decode(*message.video);
            } catch (const std::exception&) {
                return false;
            }
            // A quarter across: the X server's pointer sits in the middle of its screen.
            const int x = picture.width() / 4;
            const int y = (kBandTop + kBandRows / 2) * picture.height() / kHeight;
            const std::uint8_t* p = picture.plane(0) + y * picture.stride(0) + x * 4;
            return std::abs(p[2] - colour.r) < 40 && std::abs(p[1] - colour.g) < 40 && std::abs(p[0] - colour.b) < 40;
        });
    }

    // Takes in what is still under way, so the next change starts from a quiet stream.
    void settle() {
        loop.runFor(std::chrono::milliseconds(30));
        next(std::chrono::milliseconds(0), [](const remote::RemoteDesktopMessage&) { return false; });
    }

    MainLoop loop;

private:
    bool next(std::chrono::milliseconds within,
              const std::function<bool(const remote::RemoteDesktopMessage&)>& wanted) {
        const auto until = SteadyClock::now() + within;
        do {
            loop.runUntil([&] { return (viewer_->pump(), !viewer_->messages().empty() || viewer_->closed()); },
                          std::chrono::milliseconds(20));
            while (auto message = viewer_->take()) {
                if (message->kind == Kind::videoFrame) {
                    remote::RemoteDesktopMessage ack(Kind::streamAck, Uuid::random());
                    ack.streamSequence = message->streamSequence;
                    viewer_->send(ack);
                }
                if (wanted(*message)) return true;
            }
            if (viewer_->closed()) return false;
        } while (SteadyClock::now() < until);
        return false;
    }

    tovrelin::testing::TempDir temp_;
    UserDefaults preferences_{(temp_.path() / "defaults.json").string()};
    std::unique_ptr<remote_host::RemoteDesktopService> service_;
    std::unique_ptr<screen_viewer::ScreenViewer> viewer_;
    remote::RemoteVideoDecoder decoder_{false};
};

void BM_ChangeToDecodedFrame1080pWaylandVsX11(benchmark::State& state) {
    tovrelin::testing::SessionFolders folders;

    // X11: the capture, displays and pointer of a private Xvfb, fakes for the rest.
    desktop::testing::XvfbServer server(kWidth, kHeight);
    desktop::testing::RootPainter painter(server.name());
    desktop::FakeDesktop fakes;
    Streaming x11;
    {
        auto platform = fakes.platform();
        platform.displays = std::make_shared<desktop::X11DesktopDisplays>(x11.loop, server.name());
        platform.capture = std::make_shared<desktop::X11ScreenCapture>(server.name());
        platform.cursor = std::make_shared<desktop::X11CursorSource>(server.name());
        x11.start(platform);
    }

    // Wayland: the window fills the virtual monitor; the GNOME backend as the app builds it.
    desktop::testing::MutterTestSession gnome(kWidth, kHeight);
    wayland_client::WaylandTestClient window(gnome.waylandDisplay());
    if (!window.waitShown()) {
        state.SkipWithError("the Wayland window did not show");
        return;
    }
    Streaming wayland;
    wayland.start(desktop::makeMutterDesktopPlatform(wayland.loop));

    auto paintX11 = [&](wayland_client::Rgb c) {
        painter.fill(0, kBandTop, kWidth, kBandRows,
                     static_cast<unsigned long>(c.r) << 16 | static_cast<unsigned long>(c.g) << 8 |
                         static_cast<unsigned long>(c.b));
    };
    auto paintWayland = [&](wayland_client::Rgb c) { window.paintBand(kBandTop, kBandRows, c); };

    // The first frames (key frames, the encoders' first work) are not timed.
    for (int n = 0; n < 3; ++n) {
        paintWayland(colourOf(n));
        paintX11(colourOf(n));
        if (!wayland.shows(colourOf(n)) || !x11.shows(colourOf(n))) {
            state.SkipWithError("no first frames");
            return;
        }
    }

    std::vector<double> waylandTimes, x11Times;
    const double compositorCpuBefore = cpuSecondsOf(gnome.compositorPid());
    int n = 3;
    for (auto _ : state) {
        ++n;
        const auto colour = colourOf(n);
        // Which path goes first alternates.
        double waylandSeconds = 0, x11Seconds = 0;
        bool ok = true;
        auto timeWayland = [&] {
            const auto start = SteadyClock::now();
            paintWayland(colour);
            ok = ok && wayland.shows(colour);
            waylandSeconds = seconds(start);
            wayland.settle();
        };
        auto timeX11 = [&] {
            const auto start = SteadyClock::now();
            paintX11(colour);
            ok = ok && x11.shows(colour);
            x11Seconds = seconds(start);
            x11.settle();
        };
        if (n % 2) {
            timeWayland();
            timeX11();
        } else {
            timeX11();
            timeWayland();
        }
        if (!ok) {
            state.SkipWithError("a change was never shown");
            break;
        }
        waylandTimes.push_back(waylandSeconds);
        x11Times.push_back(x11Seconds);
        state.SetIterationTime(waylandSeconds);
    }
    const double compositorCpu = cpuSecondsOf(gnome.compositorPid()) - compositorCpuBefore;
    wayland.stop();
    x11.stop();
    // What the compositor spends per change (its rendering and its copy into the stream's buffers),
    // all of it before the frame reaches the screen host.
    if (!waylandTimes.empty())
        state.counters["compositor_cpu_ms"] = compositorCpu / static_cast<double>(waylandTimes.size()) * 1e3;
    state.counters["wayland_ms"] = median(waylandTimes) * 1e3;
    state.counters["x11_ms"] = median(x11Times) * 1e3;
    if (median(waylandTimes) > 0) state.counters["baseline_ratio"] = median(x11Times) / median(waylandTimes);
}
BENCHMARK(BM_ChangeToDecodedFrame1080pWaylandVsX11)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);

// Where a change shows: a point of the band a quarter across (the X server's pointer sits in the
// middle of its screen).
struct Probe {
    int x = 0, y = 0;
};

// Whether an NV12 picture (BT.709, limited range) shows `colour` at the probe.
bool nv12Shows(const media::PixelBuffer& picture, Probe probe, wayland_client::Rgb colour) {
    const double luma = (0.2126 * colour.r + 0.7152 * colour.g + 0.0722 * colour.b) / 255;
    const double cb = 128 + 224 * ((colour.b / 255.0 - luma) / 1.8556),
                 cr = 128 + 224 * ((colour.r / 255.0 - luma) / 1.5748);
    const int y = picture.plane(0)[probe.y * picture.stride(0) + probe.x];
    const std::uint8_t* chroma = picture.plane(1) + probe.y / 2 * picture.stride(1) + probe.x / 2 * 2;
    return std::abs(y - (16 + 219 * luma)) < 16 && std::abs(chroma[0] - cb) < 16 && std::abs(chroma[1] - cr) < 16;
}

// Our path up to the encoder, as a viewer's stream takes each frame: the service's capture stream
// over a desktop's capture offers a new frame on the capture thread, which hands its encode to an
// encoding queue (woken while the frame is still coming), where the stream's encoder encodes it.
class OursToEncoder {
public:
    OursToEncoder(MainLoop& loop, remote_host::ClockTimers& timers, desktop::ScreenCapture& capture,
                  std::uint32_t display, int width, int height, const std::string& queue)
        : loop_(loop), encoding_(queue), encoder_(width, height, false) {
        handOver_ = std::make_shared<remote_host::QueueHandOver>(encoding_);
        // The pointer drawn in, as for a viewer that does not draw it itself.
        stream_ = std::make_shared<remote_host::RemoteDesktopCaptureStream>(
            remote_host::RemoteDesktopCaptureStream::Environment{loop, timers, Clock::system(), capture, nullptr},
            desktop::ScreenCaptureKey{display, width, height, std::nullopt, false, true});
        stream_->start();
        auto first = std::make_shared<bool>(false);
        stream_->waitForFrame(0, std::nullopt, 10.0, [first] { *first = true; });
        loop_.runUntil([&] { return *first; }, std::chrono::seconds(11));
    }
    ~OursToEncoder() {
        stream_->stop();
        stream_.reset();  // its capture thread ends before the encoding queue goes
        encoding_.sync([] {});
    }

    // Seconds from `change` until the encoder has given the first frame that shows `colour` at the
    // probe; none within 3 s. `stored`: until the capture stream had it.
    std::optional<double> time(const std::function<void()>& change, Probe probe, wayland_client::Rgb colour,
                               double* stored = nullptr) {
        {
            std::lock_guard lock(mutex_);
            encodedAt_.reset();
        }
        // The wait's resumption comes on the main loop also after a frame was taken, maybe once
        // this call has returned: it holds what it sets.
        auto resumed = std::make_shared<bool>(false);
        auto arm = [&] {
            resumed = std::make_shared<bool>(false);
            const auto last = stream_->snapshot();
            stream_->waitForFrame(
                last ? last->sequence : 0, stream_->id, 1.0, [resumed] { *resumed = true; },
                [this, probe, colour](const remote_host::RemoteDesktopCaptureStream::Snapshot& frame) {
                    if (!nv12Shows(*frame.pixelBuffer, probe, colour)) return false;
                    const auto stored = SteadyClock::now();
                    handOver_->hand([this, stored, picture = frame.pixelBuffer] {
                        benchmark::DoNotOptimize(encoder_.encode(*picture, false));
                        const auto at = SteadyClock::now();
                        {
                            std::lock_guard lock(mutex_);
                            encodedAt_ = at;
                            storedAt_ = stored;
                        }
                        loop_.post([] {});  // the bench thread waits in the loop
                    });
                    return true;
                },
                [handOver = handOver_] { handOver->expect(); });
        };
        arm();
        const auto start = SteadyClock::now();
        change();
        auto encoded = [&] {
            std::lock_guard lock(mutex_);
            return encodedAt_;
        };
        while (!encoded() && SteadyClock::now() - start < std::chrono::seconds(3)) {
            loop_.runUntil([&] { return encoded().has_value() || *resumed; }, std::chrono::milliseconds(100));
            // A frame that did not show the change yet: the wait is for the next one.
            if (*resumed && !encoded()) arm();
        }
        const auto at = encoded();
        if (!at) return std::nullopt;
        if (stored) {
            std::lock_guard lock(mutex_);
            *stored = std::chrono::duration<double>(storedAt_ - start).count();
        }
        return std::chrono::duration<double>(*at - start).count();
    }

private:
    MainLoop& loop_;
    SerialQueue encoding_;
    std::shared_ptr<remote_host::QueueHandOver> handOver_;
    remote::RemoteVideoEncoder encoder_;  // encoding queue only
    std::shared_ptr<remote_host::RemoteDesktopCaptureStream> stream_;
    std::mutex mutex_;
    std::optional<SteadyClock::time_point> encodedAt_;
    SteadyClock::time_point storedAt_;
};

// The floor of the Wayland path: a plain reader of one screen-cast node. PipeWire maps each buffer
// once; on the stream's thread the newest picture is converted where it lies into the one picture
// libx264 reads (by the fastest one-pass conversion of this build), as every picture is, and the
// one asked for is encoded there by libx264 driven directly with the screen encoder's settings.
class FloorReader {
public:
    FloorReader(std::uint32_t node, int width, int height)
        : width_(width), height_(height), x264_(width, height), picture_(media::PixelFormat::nv12, width, height) {
        pw_init(nullptr, nullptr);
        loop_ = pw_thread_loop_new("bench-floor", nullptr);
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        if (pw_thread_loop_start(loop_) < 0) throw std::runtime_error("no PipeWire thread");
        pw_thread_loop_lock(loop_);
        core_ = pw_context_connect(context_, nullptr, 0);
        if (!core_) {
            pw_thread_loop_unlock(loop_);
            throw std::runtime_error("no PipeWire daemon");
        }
        stream_ = pw_stream_new(core_, "bench-floor",
                                pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                  PW_KEY_MEDIA_ROLE, "Screen", nullptr));
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.param_changed = &FloorReader::onParamChanged;
            e.process = &FloorReader::onProcess;
            return e;
        }();
        pw_stream_add_listener(stream_, &listener_, &events, this);
        std::uint8_t storage[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
        spa_rectangle size{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)}, smallest{1, 1},
            largest{16384, 16384};
        spa_fraction rate{0, 1}, slowest{0, 1}, fastest{1000, 1};
        const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
            SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
            SPA_FORMAT_VIDEO_format,
            SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
            SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &smallest, &largest),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &slowest, &fastest)))};
        const int connected = pw_stream_connect(
            stream_, PW_DIRECTION_INPUT, node,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
        pw_thread_loop_unlock(loop_);
        if (connected < 0) throw std::runtime_error("the floor's stream did not connect");
    }
    ~FloorReader() {
        pw_thread_loop_lock(loop_);
        spa_hook_remove(&listener_);
        pw_stream_disconnect(stream_);
        pw_stream_destroy(stream_);
        pw_core_disconnect(core_);
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_);
        pw_context_destroy(context_);
        pw_thread_loop_destroy(loop_);
    }

    // Seconds from `change` until libx264 has given the first picture that shows `colour` at the
    // probe; none within 3 s. `arrival`: until its buffer came.
    std::optional<double> time(const std::function<void()>& change, Probe probe, wayland_client::Rgb colour,
                               double* arrival = nullptr) {
        std::unique_lock lock(mutex_);
        encodedAt_.reset();
        wanted_ = Wanted{probe, colour};
        lock.unlock();
        const auto start = SteadyClock::now();
        change();
        lock.lock();
        encoded_.wait_for(lock, std::chrono::seconds(3), [&] { return encodedAt_.has_value(); });
        wanted_.reset();
        if (!encodedAt_) return std::nullopt;
        if (arrival) *arrival = std::chrono::duration<double>(arrivedAt_ - start).count();
        return std::chrono::duration<double>(*encodedAt_ - start).count();
    }

private:
    struct Wanted {
        Probe probe;
        wayland_client::Rgb colour;
    };

    static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
        auto* self = static_cast<FloorReader*>(data);
        if (!param || id != SPA_PARAM_Format) return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) return;
        self->sized_ =
            static_cast<int>(info.size.width) == self->width_ && static_cast<int>(info.size.height) == self->height_;
        const auto cursorSize = [](int edge) {
            return static_cast<int>(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + edge * edge * 4);
        };
        std::uint8_t storage[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
        const spa_pod* params[3] = {
            static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
                SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd)))),
            // The header and the pointer's metadata, as ours asks for them: the compositor fills
            // both streams alike.
            static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
                SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header)))),
            static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
                SPA_PARAM_META_size, SPA_POD_CHOICE_RANGE_Int(cursorSize(64), cursorSize(1), cursorSize(1024)))),
        };
        pw_stream_update_params(self->stream_, params, 3);
    }

    static void onProcess(void* data) {
        auto* self = static_cast<FloorReader*>(data);
        pw_buffer* newest = nullptr;
        while (pw_buffer* next = pw_stream_dequeue_buffer(self->stream_)) {
            if (newest) pw_stream_queue_buffer(self->stream_, newest);
            newest = next;
        }
        if (!newest) return;
        self->take(*newest->buffer);
        pw_stream_queue_buffer(self->stream_, newest);
    }

    void take(const spa_buffer& buffer) {
        const auto arrived = SteadyClock::now();
        if (!sized_ || buffer.n_datas < 1 || !buffer.datas[0].data || !buffer.datas[0].chunk) return;
        const spa_data& plane = buffer.datas[0];
        const std::uint64_t offset = plane.chunk->offset;
        const std::int64_t stride = plane.chunk->stride > 0 ? plane.chunk->stride : std::int64_t{width_} * 4;
        if (plane.chunk->size == 0 ||
            offset + std::uint64_t(height_ - 1) * stride + std::uint64_t(width_) * 4 > plane.maxsize) {
            return;
        }
        const media::RgbPixels pixels{static_cast<const std::uint8_t*>(plane.data) + offset, stride, width_, height_,
                                      media::RgbOrder::bgr};
        media::convertToNv12(pixels, picture_, 0, 0);
        std::optional<Wanted> wanted;
        {
            std::lock_guard lock(mutex_);
            wanted = wanted_;
        }
        if (!wanted || !nv12Shows(picture_, wanted->probe, wanted->colour)) return;
        benchmark::DoNotOptimize(x264_.encode(picture_, ++pts_));
        const auto at = SteadyClock::now();
        std::lock_guard lock(mutex_);
        if (!wanted_ || encodedAt_) return;
        encodedAt_ = at;
        arrivedAt_ = arrived;
        encoded_.notify_all();
    }

    const int width_, height_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    // Stream thread only.
    bool sized_ = false;
    bench::RawX264 x264_;
    media::PixelBuffer picture_;
    std::int64_t pts_ = 0;
    std::mutex mutex_;
    std::condition_variable encoded_;
    std::optional<Wanted> wanted_;                      // under the lock
    std::optional<SteadyClock::time_point> encodedAt_;  // under the lock
    SteadyClock::time_point arrivedAt_;                 // under the lock
};

// Mutter fills the streams of one monitor one after the other, each copy in software taking tens of
// milliseconds, so a reader whose stream was made later gets every frame that much later. So the
// Wayland roads never run at the same time: they take turns in blocks, each block opening its road
// (ours: a new capture stream over the GNOME backend, which starts a sharing as for a viewer; the
// floor: a sharing of its own, made as the GNOME backend makes them, and its reader) and closing it
// after. Within a block, every Wayland change is followed by one of the X11 roads, in turn.
void BM_ChangeToEncodedFrameWaylandVsFloor(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    constexpr int kWarmUp = 2;  // changes of a block not timed: a key frame, the threads' first work
    constexpr int kChangesPerBlock = 5;
    const int bandTop = height * 9 / 20 / 2 * 2, bandRows = height / 10 / 2 * 2;
    const Probe probe{width / 4, bandTop + bandRows / 2};
    tovrelin::testing::SessionFolders folders;
    MainLoop loop;
    remote_host::ClockTimers timers(loop.context(), Clock::system());

    desktop::testing::XvfbServer server(width, height);
    desktop::testing::RootPainter painter(server.name());
    desktop::X11DesktopDisplays x11Displays(loop, server.name());
    desktop::X11ScreenCapture x11Capture(server.name());
    OursToEncoder x11(loop, timers, x11Capture, x11Displays.mainDisplayID(), width, height, "bench-encode-x11");
    bench::RawX11Pipeline x11Floor(server.name(), width, height);

    desktop::testing::MutterTestSession gnome(width, height);
    wayland_client::WaylandTestClient window(gnome.waylandDisplay());
    if (!window.waitShown()) {
        state.SkipWithError("the Wayland window did not show");
        return;
    }
    auto platform = desktop::makeMutterDesktopPlatform(loop);
    const std::uint32_t display = platform.displays->mainDisplayID();
    desktop::MutterRemoteDesktop floorRemote;

    // Each screen's band changes colour with every change of its own.
    int waylandChanges = 0, x11Changes = 0;
    auto paintWayland = [&] { window.paintBand(bandTop, bandRows, colourOf(++waylandChanges)); };
    auto paintX11 = [&] {
        const auto c = colourOf(++x11Changes);
        painter.fill(0, bandTop, width, bandRows,
                     static_cast<unsigned long>(c.r) << 16 | static_cast<unsigned long>(c.g) << 8 |
                         static_cast<unsigned long>(c.b));
    };
    std::int64_t x11FloorFrames = 0;
    const std::function<std::optional<double>()> x11Roads[2] = {
        [&] { return x11.time(paintX11, probe, colourOf(x11Changes + 1)); },
        [&] {
            const auto start = SteadyClock::now();
            paintX11();
            benchmark::DoNotOptimize(x11Floor.run(bandTop, bandRows, ++x11FloorFrames));
            return std::optional<double>(seconds(start));
        },
    };
    // What a change leaves to do elsewhere (the X11 capture converts the floor's change too) ends
    // before the next.
    auto settle = [&] { loop.runFor(std::chrono::milliseconds(40)); };
    for (int n = 0; n < kWarmUp; ++n) {
        for (auto& road : x11Roads) {
            if (!road()) {
                state.SkipWithError("no first X11 frames");
                return;
            }
        }
    }

    // [0]: ours on Wayland, [1]: the floor, [2]: ours on X11, [3]: the X11 floor.
    std::vector<double> times[4];
    // From a change until the capture stream had the frame (ours), until the buffer came (the floor).
    std::vector<double> arrivals[2];
    std::vector<double> cpu[2];  // CPU time of this process per Wayland change: ours, the floor's
    double compositorCpu = 0;
    int block = 0;
    for (auto _ : state) {
        const bool oursTurn = block % 2 == 0;
        std::unique_ptr<OursToEncoder> ours;
        std::unique_ptr<desktop::MutterSharing> sharing;
        std::unique_ptr<FloorReader> floor;
        if (oursTurn) {
            ours = std::make_unique<OursToEncoder>(loop, timers, *platform.capture, display, width, height,
                                                   "bench-encode-wayland");
        } else {
            std::uint32_t mainID = 0;
            floorRemote.readMonitors(mainID);
            sharing = floorRemote.share(nullptr);
            floor = std::make_unique<FloorReader>(sharing->node(mainID).value(), width, height);
        }
        auto waylandRoad = [&](double& arrival) {
            const auto colour = colourOf(waylandChanges + 1);
            return ours ? ours->time(paintWayland, probe, colour, &arrival)
                        : floor->time(paintWayland, probe, colour, &arrival);
        };
        double blockTime = 0;
        for (int n = 0; n < kWarmUp + kChangesPerBlock; ++n) {
            const double cpuBefore = cpuSecondsOf(gnome.compositorPid()), ownCpuBefore = processCpuSeconds();
            double arrival = 0;
            const auto time = waylandRoad(arrival);
            if (n >= kWarmUp) compositorCpu += cpuSecondsOf(gnome.compositorPid()) - cpuBefore;
            settle();
            // All this process did for the change, the work after its frame went included.
            if (n >= kWarmUp) cpu[oursTurn ? 0 : 1].push_back(processCpuSeconds() - ownCpuBefore);
            const int x11Road = (block + n) % 2;
            const auto x11Time = x11Roads[x11Road]();
            settle();
            if (!time || !x11Time) {
                state.SkipWithError("a change was never encoded");
                return;
            }
            if (n < kWarmUp) continue;
            times[oursTurn ? 0 : 1].push_back(*time);
            arrivals[oursTurn ? 0 : 1].push_back(arrival);
            times[2 + x11Road].push_back(*x11Time);
            blockTime += *time;
        }
        state.SetIterationTime(blockTime);
        ++block;
    }
    const double ours = median(times[0]), least = median(times[1]), x11Ours = median(times[2]),
                 x11Least = median(times[3]);
    state.counters["wayland_ms"] = ours * 1e3;
    state.counters["floor_ms"] = least * 1e3;
    state.counters["wayland_stored_ms"] = median(arrivals[0]) * 1e3;
    state.counters["floor_arrival_ms"] = median(arrivals[1]) * 1e3;
    state.counters["wayland_cpu_ms"] = median(cpu[0]) * 1e3;
    state.counters["floor_cpu_ms"] = median(cpu[1]) * 1e3;
    state.counters["x11_ms"] = x11Ours * 1e3;
    state.counters["x11_floor_ms"] = x11Least * 1e3;
    if (ours > 0) state.counters["baseline_ratio"] = least / ours;
    if (x11Ours > 0) state.counters["x11_ratio"] = x11Least / x11Ours;
    if (least > 0) state.counters["floor_vs_x11"] = x11Ours / least;
    const auto waylandChangesTimed = times[0].size() + times[1].size();
    if (waylandChangesTimed > 0)
        state.counters["compositor_cpu_ms"] = compositorCpu / static_cast<double>(waylandChangesTimed) * 1e3;
}
BENCHMARK(BM_ChangeToEncodedFrameWaylandVsFloor)
    ->Args({1920, 1080})
    ->ArgNames({"width", "height"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(16);

}  // namespace

BENCHMARK_MAIN();
