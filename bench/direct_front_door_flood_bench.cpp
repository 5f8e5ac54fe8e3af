// What a connection flood on the LAN does to a paired device's logins: the device's login through
// the LAN front door (real sshd behind it) on a quiet LAN, as the baseline, and the same login
// tried every 1.5 s while a forked client floods the door from 8 other addresses (1000
// connections open at once, half silent, half sending garbage, for 30 s or
// TOVRELIN_FLOOD_SECONDS). Reported: the share of logins that succeed during the flood, the time
// each attempt took against the baseline, the time from the flood's end to the next successful
// login, and this process's descriptors and heap before, during and after.
//
// Needs root (namespaces) and the test user of scripts/test-setup.d/20-sshd-user.sh.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "direct/testing/direct_front_door_lab.h"
#include "direct/testing/direct_ssh_load.h"

namespace {

using namespace tovrelin;
using namespace tovrelin::direct;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace lab = tovrelin::direct::testing;

constexpr const char* kDevice = "192.168.77.20";

double seconds(Steady::duration duration) { return std::chrono::duration<double>(duration).count(); }

struct Setup : lab::SshdFrontDoorLab {
    Setup() {
        setUpLab();
        for (int i = 2; i <= 9; ++i) {
            sources.push_back("192.168.77." + std::to_string(i));
            if (i > 2) lan_->addAddress(lan_->peer(), sources.back() + "/24");
        }
        lan_->addAddress(lan_->peer(), std::string(kDevice) + "/24");
        build({phone()});
    }
    ~Setup() { tearDownLab(); }

    std::pair<bool, double> login() {
        const auto started = Steady::now();
        const auto result = client_->ssh(fromPeer("phone", kDevice), "true", {}, 30s);
        return {result.status() == 0, seconds(Steady::now() - started)};
    }

    std::vector<std::string> sources;
};

Setup& setup() {
    static Setup instance;
    return instance;
}

double quietLogin = 0;
double floodedAttempt = 0;

void BM_LoginQuiet(benchmark::State& state) {
    double total = 0;
    for (auto _ : state) {
        const auto [ok, took] = setup().login();
        if (!ok) {
            state.SkipWithError("login failed on a quiet LAN");
            break;
        }
        state.SetIterationTime(took);
        total += took;
        std::this_thread::sleep_for(5s / 8);  // stays within the source's token bucket
    }
    quietLogin = total / static_cast<double>(state.iterations());
}

void BM_LoginDuringFlood(benchmark::State& state) {
    state.SetLabel("baseline=BM_LoginQuiet/iterations:8/manual_time");
    for (auto _ : state) {
        Setup& lab = setup();
        const lab::ProcessLevels before = lab::ProcessLevels::now();
        lab::FloodOptions options;
        options.ns = lab.lan_->peer().ns;
        options.sources = lab.sources;
        options.host = "192.168.77.1";
        options.port = lab.door().port();
        options.duration = lab::floodDuration(30s);
        options.concurrent = 1000;
        lab::ProcessLevels highest = before;
        int attempts = 0;
        int succeeded = 0;
        double attemptTime = 0;
        lab::FloodRun flood(options);
        while (flood.running() && attempts < 1000) {
            const auto [ok, took] = lab.login();
            ++attempts;
            succeeded += ok ? 1 : 0;
            attemptTime += took;
            highest = lab::ProcessLevels::highest(highest, lab::ProcessLevels::now());
            std::this_thread::sleep_for(1500ms);
        }
        flood.finish(options.duration + 15s);
        const auto ended = Steady::now();
        double recovery = -1;
        for (int i = 0; i < 100 && seconds(Steady::now() - ended) < 30; ++i) {
            if (lab.login().first) {
                recovery = seconds(Steady::now() - ended);
                break;
            }
        }
        std::this_thread::sleep_for(2s);
        const lab::ProcessLevels after = lab::ProcessLevels::now();
        floodedAttempt = attempts > 0 ? attemptTime / attempts : 0;
        state.SetIterationTime(floodedAttempt);
        const auto stats = flood.stats();
        state.counters["flood_connections"] = static_cast<double>(stats.opened);
        state.counters["success_share"] = attempts > 0 ? static_cast<double>(succeeded) / attempts : 0;
        state.counters["attempts"] = attempts;
        state.counters["recovery_s"] = recovery;
        state.counters["fd_before"] = before.descriptors;
        state.counters["fd_most"] = highest.descriptors;
        state.counters["fd_after"] = after.descriptors;
        state.counters["heap_kb_before"] = static_cast<double>(before.heapKilobytes);
        state.counters["heap_kb_most"] = static_cast<double>(highest.heapKilobytes);
        state.counters["heap_kb_after"] = static_cast<double>(after.heapKilobytes);
        state.counters["rss_kb_before"] = static_cast<double>(before.residentKilobytes);
        state.counters["rss_kb_after"] = static_cast<double>(after.residentKilobytes);
        std::printf("flood %.0f s, %lld connections: %d of %d device logins succeeded, next login %.2f s after\n",
                    seconds(options.duration), stats.opened, succeeded, attempts, recovery);
    }
}

BENCHMARK(BM_LoginQuiet)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoginDuringFlood)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    setup();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (quietLogin > 0 && floodedAttempt > 0) {
        std::printf("a login attempt during the flood takes %.2f times a quiet login (%.1f vs %.1f ms)\n",
                    floodedAttempt / quietLogin, 1000 * floodedAttempt, 1000 * quietLogin);
    }
    return 0;
}
