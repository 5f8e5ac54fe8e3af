// How soon GNOME's compositor has no session of ours left after its last use: the display wake
// through the desktop platform (which makes a sharing, nudges the pointer and leaves the sharing to
// its lease), timed from the wake's return until the compositor lists no session, on a headless
// mutter. The baseline, timed in the same run in turn: a sharing stopped at once by its owner, from
// the stop until the compositor lists none, plus the lease's linger (kSessionLinger), which is what
// an end that costs nothing beyond the linger would take. baseline_ratio is that over the lease's
// median (1: the lease adds nothing; below 1: it is later by that much); median_ms and worst_ms are
// the lease's, baseline_ms the baseline's median.
//
// Run: build/bench/bench/platform_desktop_session_bench (needs mutter, pipewire and wireplumber;
// starts and ends its own)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "base/main_loop.h"
#include "base/testing/desktop_session.h"
#include "platform/desktop/compositor_desktop.h"
#include "platform/desktop/mutter_desktop.h"
#include "platform/desktop/mutter_remote_desktop.h"
#include "platform/desktop/testing/mutter_test_session.h"

namespace {

using namespace tovrelin;
using SteadyClock = std::chrono::steady_clock;

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Seconds from `since` until the compositor lists no session of ours; none after 10 s.
std::optional<double> untilNoSession(SteadyClock::time_point since) {
    while (desktop::testing::compositorSessions() != 0) {
        if (SteadyClock::now() - since > std::chrono::seconds(10)) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::chrono::duration<double>(SteadyClock::now() - since).count();
}

void BM_SessionGoneAfterItsLastUse(benchmark::State& state) {
    tovrelin::testing::SessionFolders folders;
    desktop::testing::MutterTestSession gnome(1280, 800);
    MainLoop loop;
    auto platform = desktop::makeMutterDesktopPlatform(loop);
    desktop::MutterRemoteDesktop remote;
    const double linger = std::chrono::duration<double>(desktop::kSessionLinger).count();

    std::vector<double> leased, stopped;
    int n = 0;
    for (auto _ : state) {
        ++n;
        auto lease = [&]() -> std::optional<double> {
            std::uint32_t assertion = 0;
            platform.wake->declareActivity("Tovrelin remote desktop connection", assertion);
            return untilNoSession(SteadyClock::now());
        };
        auto stop = [&]() -> std::optional<double> {
            auto sharing = remote.share([] {});
            const auto since = SteadyClock::now();
            sharing.reset();
            return untilNoSession(since);
        };
        std::optional<double> a, b;
        if (n % 2) {
            a = lease();
            b = stop();
        } else {
            b = stop();
            a = lease();
        }
        if (!a || !b) {
            state.SkipWithError("a session outlived its last use by 10 s");
            break;
        }
        leased.push_back(*a);
        stopped.push_back(*b + linger);
        state.SetIterationTime(*a);
    }
    if (leased.empty()) return;
    state.counters["median_ms"] = median(leased) * 1e3;
    state.counters["worst_ms"] = *std::max_element(leased.begin(), leased.end()) * 1e3;
    state.counters["baseline_ms"] = median(stopped) * 1e3;
    state.counters["baseline_ratio"] = median(stopped) / median(leased);
}
BENCHMARK(BM_SessionGoneAfterItsLastUse)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
