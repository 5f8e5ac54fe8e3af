// Input through the desktop backends, from the screen host's post of a pointer move until an
// application of the desktop has the event: on GNOME Wayland (a headless mutter's remote-desktop
// session, a Wayland window as the application) against X11 (XTest on a private Xvfb, an X window
// as the application), measured in the same run move by move, in turn. baseline_ratio is the X11
// median over the Wayland one (below 1: Wayland is slower); wayland_ms and x11_ms are the medians.
//
// Run: build/bench/bench/platform_desktop_input_bench (needs mutter, pipewire, wireplumber and Xvfb;
// starts and ends its own)

#include "platform/desktop/testing/x11_test_support.h"
// After the X11 headers: they define names the benchmark library uses.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "base/main_loop.h"
#include "base/testing/desktop_session.h"
#include "platform/desktop/mutter_desktop.h"
#include "platform/desktop/testing/mutter_test_session.h"
#include "platform/desktop/x11_input.h"
#include "platform/desktop/testing/x11_test_server.h"
#include "wayland_client/wayland_test_client.h"

namespace {

using namespace tovrelin;
using SteadyClock = std::chrono::steady_clock;

constexpr int kWidth = 1920, kHeight = 1080;

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Posts a move to (x, y) and waits until `arrived` says the application has it; the seconds taken,
// none after 5 s.
std::optional<double> timeMove(desktop::InputInjector& input, int x, int y, const std::function<bool()>& arrived) {
    desktop::InputEvent move;
    move.type = desktop::InputEvent::Type::mouseMoved;
    move.location = {static_cast<double>(x), static_cast<double>(y)};
    const auto start = SteadyClock::now();
    if (!input.post(move)) return std::nullopt;
    while (!arrived()) {
        if (SteadyClock::now() - start > std::chrono::seconds(5)) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

void BM_PointerMoveToApplicationWaylandVsX11(benchmark::State& state) {
    tovrelin::testing::SessionFolders folders;

    desktop::testing::XvfbServer server(kWidth, kHeight);
    desktop::testing::EventRecorder recorder(server.name());
    desktop::X11InputInjector x11(server.name());

    desktop::testing::MutterTestSession gnome(kWidth, kHeight);
    wayland_client::WaylandTestClient window(gnome.waylandDisplay());
    if (!window.waitShown()) {
        state.SkipWithError("the Wayland window did not show");
        return;
    }
    MainLoop loop;
    auto platform = desktop::makeMutterDesktopPlatform(loop);

    auto x11Has = [&](int x, int y) {
        return [&recorder, x, y] {
            for (const auto& event : recorder.events()) {
                if (event.type == desktop::testing::RecordedEvent::Type::motion && event.x == x && event.y == y)
                    return true;
            }
            return false;
        };
    };
    auto waylandHas = [&](int x, int y) {
        return [&window, x, y] {
            const auto events = window.pointerEvents();
            return !events.empty() && events.back().x == x && events.back().y == y;
        };
    };

    // The first move starts the sharing and adds the compositor's pointer: not timed.
    if (!timeMove(*platform.input, 10, 10, waylandHas(10, 10)) || !timeMove(x11, 10, 10, x11Has(10, 10))) {
        state.SkipWithError("the first move did not arrive");
        return;
    }

    std::vector<double> waylandTimes, x11Times;
    int n = 0;
    for (auto _ : state) {
        ++n;
        const int x = 100 + (n * 37) % (kWidth - 200), y = 100 + (n * 53) % (kHeight - 200);
        recorder.clear();
        window.clear();
        std::optional<double> wayland, xtest;
        if (n % 2) {
            wayland = timeMove(*platform.input, x, y, waylandHas(x, y));
            xtest = timeMove(x11, x, y, x11Has(x, y));
        } else {
            xtest = timeMove(x11, x, y, x11Has(x, y));
            wayland = timeMove(*platform.input, x, y, waylandHas(x, y));
        }
        if (!wayland || !xtest) {
            state.SkipWithError("a move did not arrive");
            break;
        }
        waylandTimes.push_back(*wayland);
        x11Times.push_back(*xtest);
        state.SetIterationTime(*wayland);
    }
    state.counters["wayland_ms"] = median(waylandTimes) * 1e3;
    state.counters["x11_ms"] = median(x11Times) * 1e3;
    if (median(waylandTimes) > 0) state.counters["baseline_ratio"] = median(x11Times) / median(waylandTimes);
}
BENCHMARK(BM_PointerMoveToApplicationWaylandVsX11)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
