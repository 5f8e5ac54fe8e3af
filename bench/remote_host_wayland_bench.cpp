// The screen host's picture path on a GNOME Wayland desktop against the X11 one, both measured in
// the same run, change by change in turn, so that a busy moment of the machine falls on both:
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

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/defaults.h"
#include "base/json.h"
#include "base/main_loop.h"
#include "base/testing/desktop_session.h"
#include "base/testing/openssl_cli.h"
#include "platform/desktop/fake_desktop.h"
#include "platform/desktop/mutter_desktop.h"
#include "platform/desktop/mutter_test_session.h"
#include "platform/desktop/x11_capture.h"
#include "platform/desktop/x11_cursor.h"
#include "platform/desktop/x11_displays.h"
#include "platform/desktop/x11_test_server.h"
#include "remote/remote_video_decoder.h"
#include "remote_host/remote_desktop_service.h"
#include "screen_viewer/screen_viewer.h"
#include "wayland_client/wayland_test_client.h"

namespace {

using namespace tovrelin;
using SteadyClock = std::chrono::steady_clock;
using Kind = remote::RemoteDesktopMessage::Kind;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kBandTop = 486, kBandRows = 108;

double seconds(SteadyClock::time_point since) { return std::chrono::duration<double>(SteadyClock::now() - since).count(); }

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

// The band's colour at change n: red and blue in turn, so a frame that shows the change cannot be
// an older one.
wayland_client::Rgb colourOf(int n) { return n % 2 ? wayland_client::Rgb{230, 30, 30} : wayland_client::Rgb{30, 30, 230}; }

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
        viewer_ = std::make_unique<screen_viewer::ScreenViewer>(static_cast<std::uint16_t>(service_->connectionEndpoint()->port()));
        viewer_->hello(hello);
        next(std::chrono::seconds(10), [](const remote::RemoteDesktopMessage& m) { return m.kind == Kind::ready; });
        viewer_->send(remote::RemoteDesktopMessage(Kind::streamStart, Uuid::random()));
        next(std::chrono::seconds(10), [](const remote::RemoteDesktopMessage& m) { return m.kind == Kind::streamStarted; });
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
    bool next(std::chrono::milliseconds within, const std::function<bool(const remote::RemoteDesktopMessage&)>& wanted) {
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
                     static_cast<unsigned long>(c.r) << 16 | static_cast<unsigned long>(c.g) << 8 | static_cast<unsigned long>(c.b));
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
    if (!waylandTimes.empty()) state.counters["compositor_cpu_ms"] = compositorCpu / static_cast<double>(waylandTimes.size()) * 1e3;
    state.counters["wayland_ms"] = median(waylandTimes) * 1e3;
    state.counters["x11_ms"] = median(x11Times) * 1e3;
    if (median(waylandTimes) > 0) state.counters["baseline_ratio"] = median(x11Times) / median(waylandTimes);
}
BENCHMARK(BM_ChangeToDecodedFrame1080pWaylandVsX11)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);

}  // namespace

BENCHMARK_MAIN();
