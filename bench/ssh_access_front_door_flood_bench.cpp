// What a connection flood does to a paired device's logins: the device's login through the LAN
// front door (real sshd behind it) on a quiet LAN, as the baseline; the same login tried every
// 3 s while a forked client floods the LAN door from 8 other addresses (1000 connections open at
// once, half silent, half sending garbage, for 30 s or TOVRELIN_FLOOD_SECONDS) and a stranger
// behind the device's own address opens a silent connection every 20 s (a shared NAT); and while
// the same flood goes through an outside door that shares the gate. Reported: the share of logins that
// succeed, failures and the 95th percentile of the login time from 10 s into the flood on, the
// time from the flood's end to the next successful login, the outside flood's login time against a
// quiet one measured just before it, and this process's descriptors and heap before, during and
// after. Ratios are the quiet (baseline) time over the flooded one: 1.00 is parity, higher better.
//
// Then a stranger behind the phone's own address (a shared NAT: the same fixed address, its own
// ports) in each of the patterns below, while the phone logs in 20 times, 1 s apart: before the
// phone's first login from that address, and at full speed with garbage. The other patterns of a
// stranger on the phone's address (silent connections now and then or held open, a real ssh with
// wrong keys) are measured by ssh_access_stranger_patterns_bench, and a silent connection every
// 20 s during the LAN flood above. Reported: the phone's logins in, refused, their percentiles,
// and how long the longest refusal took to be answered.
//
// Percentiles count every attempt: a refused login counts as never logged in (shown as "inf"),
// and the refused counts stand beside them.
//
// Needs root (namespaces) and the test user of scripts/test-setup.d/20-sshd-user.sh.

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "fixture_main.h"
#include "phone_logins.h"
#include "ssh_access/testing/front_door_lab.h"
#include "ssh_access/testing/ssh_load.h"

namespace {

using namespace tovrelin;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace lab = tovrelin::ssh_access::testing;

constexpr const char* kDevice = "192.168.77.20";
constexpr const char* kSecondDevice = "192.168.77.21";  // a fresh bucket for the outside flood
// The quiet logins and the LAN flood's come from one bucket (8, one every 5 s): 3 s apart it lasts.
constexpr auto kLoginPause = 3000ms;
// The stranger on the device's address during the LAN flood: a silent connection (it runs into the
// door's login deadline) this often.
constexpr auto kStrangerPause = 20000ms;

using tovrelin::bench::PhoneLogins;
constexpr double kRefused = PhoneLogins::kRefused;

double seconds(Steady::duration duration) { return std::chrono::duration<double>(duration).count(); }

// Of every attempt: a refused one is kRefused, later than any login.
double percentile(std::vector<double> values, double share) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size())));
    return values[std::min(values.size(), std::max<std::size_t>(rank, 1)) - 1];
}

// A stranger behind the phone's own address, and what it does at the door.
struct Stranger {
    const char* name;
    bool beforeFirstLogin;                  // starts before the phone ever logged in from the address
    std::chrono::milliseconds silentEvery;  // a silent connection this often, kept until the door closes it
    bool garbage;                           // garbage at full speed (a forked flood from the address)
};

const Stranger kStrangers[] = {
    {"one silent connection every 20 s, before the phone's first login from that address", true, 20000ms, false},
    {"garbage at full speed", false, 0ms, true},
};
struct Setup : lab::SshdFrontDoorLab {
    Setup() {
        setUpLab();
        addFloodSources();
        lan_->addAddress(lan_->peer(), std::string(kDevice) + "/24");
        lan_->addAddress(lan_->peer(), std::string(kSecondDevice) + "/24");
        for (std::size_t i = 0; i < std::size(kStrangers); ++i) {
            lan_->addAddress(lan_->peer(), "192.168.77." + std::to_string(40 + i) + "/24");
        }
        build({phone()});
        outsidePort = addOutsideDoor().port();
    }
    ~Setup() { tearDownLab(); }

    std::pair<bool, double> login(const char* from = kDevice) {
        const auto started = Steady::now();
        const auto result = client_->ssh(fromPeer("phone", from), "true", {}, 30s);
        return {result.status() == 0, seconds(Steady::now() - started)};
    }

    lab::FloodOptions flood(std::uint16_t port) const { return floodAt(port, 30s); }

    std::uint16_t outsidePort = 0;
};

Setup& setup() {
    static Setup instance;
    return instance;
}

double quietLogin = 0;
double floodedP95 = 0;
double outsideRatio = 0;

void BM_LoginQuiet(benchmark::State& state) {
    std::vector<double> times;
    for (auto _ : state) {
        const auto [ok, took] = setup().login();
        if (!ok) {
            state.SkipWithError("login failed on a quiet LAN");
            break;
        }
        state.SetIterationTime(took);
        times.push_back(took);
        std::this_thread::sleep_for(kLoginPause);
    }
    quietLogin = percentile(times, 0.5);
    state.counters["median_s"] = quietLogin;
}

void BM_LoginDuringFlood(benchmark::State& state) {
    state.SetLabel("baseline=BM_LoginQuiet/iterations:5/manual_time");
    for (auto _ : state) {
        Setup& lab = setup();
        const lab::ProcessLevels before = lab::ProcessLevels::now();
        const auto options = lab.flood(lab.door().port());
        lab::ProcessLevels highest = before;
        int attempts = 0;
        int succeeded = 0;
        int failedAfterTen = 0;
        std::vector<double> times;
        std::vector<double> timesAfterTen;
        const auto started = Steady::now();
        lab::FloodRun flood(options);
        std::atomic<bool> strangerDone{false};
        std::atomic<int> strangerConnections{0};
        std::thread stranger([&] {
            std::vector<fs::UniqueFd> held;
            auto next = Steady::now() + 2s;
            while (!strangerDone) {
                if (Steady::now() >= next) {
                    next += kStrangerPause;
                    try {
                        held.push_back(lab.lan_->runIn(lab.lan_->peer(), [&] {
                            return lab::connectTcp(lab.lan_->host().address, lab.door().port(), std::string(kDevice));
                        }));
                        ++strangerConnections;
                    } catch (const std::exception&) {
                        // refused: nothing held
                    }
                }
                std::this_thread::sleep_for(100ms);
            }
        });
        while (flood.running() && attempts < 1000) {
            const double at = seconds(Steady::now() - started);
            const auto [ok, took] = lab.login();
            ++attempts;
            succeeded += ok ? 1 : 0;
            if (ok) times.push_back(took);
            if (at >= 10) {
                timesAfterTen.push_back(ok ? took : kRefused);
                failedAfterTen += ok ? 0 : 1;
            }
            highest = lab::ProcessLevels::highest(highest, lab::ProcessLevels::now());
            std::this_thread::sleep_for(kLoginPause);
        }
        strangerDone = true;
        stranger.join();
        flood.finish(options.duration + 15s);
        const auto ended = Steady::now();
        double recovery = -1;
        for (int i = 0; i < 100 && seconds(Steady::now() - ended) < 30; ++i) {
            if (lab.login().first) {
                recovery = seconds(Steady::now() - ended);
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
        std::this_thread::sleep_for(2s);
        const lab::ProcessLevels after = lab::ProcessLevels::now();
        floodedP95 = percentile(timesAfterTen, 0.95);
        state.SetIterationTime(percentile(times, 0.5) > 0 ? percentile(times, 0.5) : 0);
        const auto stats = flood.stats();
        state.counters["flood_connections"] = static_cast<double>(stats.opened);
        state.counters["success_share"] = attempts > 0 ? static_cast<double>(succeeded) / attempts : 0;
        state.counters["attempts"] = attempts;
        state.counters["refused"] = attempts - succeeded;
        state.counters["failed_after_10s"] = failedAfterTen;
        state.counters["stranger_connections"] = strangerConnections.load();
        state.counters["p95_after_10s_s"] = floodedP95;
        state.counters["recovery_s"] = recovery;
        state.counters["fd_before"] = before.descriptors;
        state.counters["fd_most"] = highest.descriptors;
        state.counters["fd_after"] = after.descriptors;
        state.counters["heap_kb_before"] = static_cast<double>(before.heapKilobytes);
        state.counters["heap_kb_most"] = static_cast<double>(highest.heapKilobytes);
        state.counters["heap_kb_after"] = static_cast<double>(after.heapKilobytes);
        std::printf(
            "LAN flood %.0f s, %lld connections, %d from a stranger on the device's address: %d of %d device "
            "logins succeeded, %d refused from 10 s on (p95 of all %s), next login %.2f s after\n",
            seconds(options.duration), stats.opened, strangerConnections.load(), succeeded, attempts, failedAfterTen,
            PhoneLogins::shown(floodedP95).c_str(), recovery);
    }
}

void BM_LoginDuringOutsideFlood(benchmark::State& state) {
    for (auto _ : state) {
        Setup& lab = setup();
        std::vector<double> quiet;
        for (int i = 0; i < 3; ++i) {
            const auto [ok, took] = lab.login(kSecondDevice);
            if (ok) quiet.push_back(took);
            std::this_thread::sleep_for(kLoginPause);
        }
        const lab::ProcessLevels before = lab::ProcessLevels::now();
        const auto options = lab.flood(lab.outsidePort);
        int attempts = 0;
        std::vector<double> during;
        int refused = 0;
        lab::FloodRun flood(options);
        while (flood.running() && attempts < 1000) {
            const auto [ok, took] = lab.login(kSecondDevice);
            ++attempts;
            during.push_back(ok ? took : kRefused);
            refused += ok ? 0 : 1;
            std::this_thread::sleep_for(kLoginPause);
        }
        flood.finish(options.duration + 15s);
        std::this_thread::sleep_for(2s);
        const lab::ProcessLevels after = lab::ProcessLevels::now();
        const double quietMedian = percentile(quiet, 0.5);
        const double floodedMedian = percentile(during, 0.5);
        outsideRatio =
            quietMedian > 0 && floodedMedian > 0 && std::isfinite(floodedMedian) ? floodedMedian / quietMedian : -1;
        state.SetIterationTime(floodedMedian > 0 && std::isfinite(floodedMedian) ? floodedMedian : 0);
        const auto stats = flood.stats();
        state.counters["flood_connections"] = static_cast<double>(stats.opened);
        state.counters["success_share"] = attempts > 0 ? static_cast<double>(attempts - refused) / attempts : 0;
        state.counters["attempts"] = attempts;
        state.counters["refused"] = refused;
        state.counters["quiet_median_s"] = quietMedian;
        state.counters["flooded_median_s"] = floodedMedian;
        state.counters["ratio"] = outsideRatio;
        if (outsideRatio > 0) state.counters["baseline_ratio"] = 1 / outsideRatio;  // quiet over flooded
        state.counters["fd_before"] = before.descriptors;
        state.counters["fd_after"] = after.descriptors;
        state.counters["heap_kb_before"] = static_cast<double>(before.heapKilobytes);
        state.counters["heap_kb_after"] = static_cast<double>(after.heapKilobytes);
        std::printf(
            "outside flood %.0f s, %lld connections: %d of %d LAN logins succeeded (%d refused), median of all "
            "%s against %.3f s quiet\n",
            seconds(options.duration), stats.opened, attempts - refused, attempts, refused,
            PhoneLogins::shown(floodedMedian).c_str(), quietMedian);
    }
}

constexpr int kPhoneLogins = 20;
// Between the phone's logins: long enough for a device's address to earn a token back.
constexpr auto kPhonePause = 1000ms;

// Runs the stranger's pattern from `address` until stopped, on a thread of its own (the garbage in
// a forked child).
class StrangerRun {
public:
    StrangerRun(Setup& lab, const Stranger& pattern, std::string address)
        : lab_(lab), pattern_(pattern), address_(std::move(address)) {
        if (pattern.garbage) {
            lab::FloodOptions options = lab.floodAt(lab.door().port(), 600s);
            options.sources = {address_};
            options.concurrent = 64;
            options.onlyGarbage = true;
            flood_ = std::make_unique<lab::FloodRun>(options);
            return;
        }
        thread_ = std::thread([this] { run(); });
    }
    ~StrangerRun() { stop(); }

    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        if (flood_) {
            opened_ += flood_->stats().opened;
            flood_.reset();
        }
    }
    long long connections() const { return opened_ + (flood_ ? flood_->stats().opened : 0); }

private:
    void run() {
        struct Held {
            fs::UniqueFd fd;
            Steady::time_point since;
        };
        std::vector<Held> connections;
        auto open = [&] {
            try {
                connections.push_back(
                    Held{lab_.lan_->runIn(
                             lab_.lan_->peer(),
                             [&] { return lab::connectTcp(lab_.lan_->host().address, lab_.door().port(), address_); }),
                         Steady::now()});
                ++opened_;
            } catch (const std::exception&) {
            }
        };
        auto next = Steady::now();
        while (!stopping_) {
            std::erase_if(connections, [](Held& held) {
                // Reads what sshd sent (its banner), to see the door's close behind it.
                char buffer[512];
                ssize_t got = 0;
                while ((got = ::recv(held.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
                }
                const bool closed = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
                return closed || Steady::now() - held.since > 20s;
            });
            if (pattern_.silentEvery.count() > 0 && Steady::now() >= next) {
                open();
                next += pattern_.silentEvery;
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    Setup& lab_;
    const Stranger& pattern_;
    std::string address_;
    std::atomic<bool> stopping_{false};
    std::atomic<long long> opened_{0};
    std::thread thread_;
    std::unique_ptr<lab::FloodRun> flood_;
};

void BM_StrangerOnThePhonesAddress(benchmark::State& state) {
    const Stranger& pattern = kStrangers[state.range(0)];
    state.SetLabel(pattern.name);
    for (auto _ : state) {
        Setup& lab = setup();
        // Each pattern on an address of its own, so that none inherits another's standing.
        const std::string address = "192.168.77." + std::to_string(40 + state.range(0));
        if (!pattern.beforeFirstLogin && !lab.login(address.c_str()).first) {
            state.SkipWithError("the phone's first login failed");
            break;
        }
        StrangerRun stranger(lab, pattern, address);
        double waited = 0;
        if (pattern.beforeFirstLogin) {
            // Until the stranger's failures have the address refused, as they had before the fix.
            const auto started = Steady::now();
            while (seconds(Steady::now() - started) < 150 &&
                   !lab.gate_->snapshot().penalties().penalised(address, Clock::system().uptime())) {
                std::this_thread::sleep_for(200ms);
            }
            waited = seconds(Steady::now() - started);
        } else {
            std::this_thread::sleep_for(5s);
        }
        tovrelin::bench::PhoneLogins logins;
        auto next = Steady::now();
        for (int i = 0; i < kPhoneLogins; ++i) {
            std::this_thread::sleep_until(next);
            next += kPhonePause;
            const auto [ok, took] = lab.login(address.c_str());
            logins.add(ok, took);
        }
        stranger.stop();
        logins.report(state);
        state.counters["stranger_connections"] = static_cast<double>(stranger.connections());
        const std::string head = pattern.beforeFirstLogin ? ", address refused after " +
                                                                std::to_string(static_cast<int>(waited)) + " s of it"
                                                          : "";
        std::printf("stranger on the phone's address, %s: %s; %lld stranger connections%s\n", pattern.name,
                    logins.summary().c_str(), stranger.connections(), head.c_str());
        // Its leftovers end before the next pattern starts.
        std::this_thread::sleep_for(10s);
    }
}

BENCHMARK(BM_LoginQuiet)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoginDuringFlood)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoginDuringOutsideFlood)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrangerOnThePhonesAddress)
    ->DenseRange(0, static_cast<int>(std::size(kStrangers)) - 1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!tovrelin::bench::runWithFixture(argc, argv, setup)) return 1;
    if (quietLogin > 0 && floodedP95 > 0 && std::isfinite(floodedP95)) {
        std::printf("LAN flood: quiet login / p95 login from 10 s on %.2f (%.0f vs %.0f ms)\n", quietLogin / floodedP95,
                    1000 * quietLogin, 1000 * floodedP95);
    }
    if (outsideRatio > 0) std::printf("outside flood: quiet LAN login / flooded one %.2f\n", 1 / outsideRatio);
    return 0;
}
