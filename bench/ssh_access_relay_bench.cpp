// What the SSH channel's relays cost: a 256 MiB download (`head -c` of /dev/zero over ssh), a
// 64 MiB SFTP upload and download, a login and the server's greeting, each through the LAN front
// door (its admission gate and login deadline, then the transport's sshd on the phone's own
// connection, with the door watching its log) and against the same sshd with the same options,
// user, client and files reached directly (a plain listener that hands each accepted socket to
// `sshd -i`). The client runs in a second network namespace joined by a veth
// pair, as a device on the LAN would.
//
// The baseline is measured in the same run and the same iteration: every iteration makes one run
// each way, in alternating order, so that whatever else the machine does falls on both alike. With
// TOVRELIN_BENCH_CPUS=N every process of both routes (this program with the door, ssh, sshd) runs on the same N
// processors, the last ones this program may use; not by default: on a busy 8-processor machine, 4 of them widened the
// spread of the download's ratio rather than narrowed it (the other programs' load reaches those processors too). Each
// benchmark reports baseline_ratio, the median over the pairs of the direct time over the door's (1.00 is parity,
// higher is better), with its 95 % interval from resampling the pairs (ratio_ci_low, ratio_ci_high),
// the middle half of the single pairs (pair_ratio_p25, pair_ratio_p75) and the lowest and highest
// one, and the same quotient for the totals; the iteration time is the door's. On a busy machine a
// single pair's ratio can be anywhere from 0.3 to 2: the interval says how far the median may be
// trusted.
//
// Needs root (namespaces) and the test user of scripts/test-setup.d/20-sshd-user.sh.

#include <benchmark/benchmark.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixture_main.h"
#include "base/testing/netns.h"
#include "ssh_access/ssh_admission.h"
#include "ssh_access/ssh_bridge.h"
#include "ssh_access/ssh_transport.h"
#include "ssh_access/testing/ssh_test_host.h"
#include "ssh_access/testing/sshd_door.h"

namespace {

using namespace tovrelin;
using namespace tovrelin::pairing;
using namespace tovrelin::ssh_access;
using namespace std::chrono_literals;
namespace host = tovrelin::ssh_access::testing;

constexpr std::size_t kTransferBytes = 256u << 20;
constexpr std::size_t kSftpBytes = 64u << 20;
// Half of the addresses of a turn go to the door's runs and a login pair takes a fraction of a
// second: enough addresses that none runs out of the gate's allowance for a source. With the
// greetings' addresses, .10 to .249.
constexpr int kSources = 40;
// A greeting read without a login is a connection that ended without one, and the door penalises
// its source for it: every greeting comes from an address that has not been used for one before.
constexpr int kGreetingSources = 200;
constexpr int kGreetings = 200;

std::string sourceAddress(int index) { return "192.168.77." + std::to_string(10 + index); }

struct Setup : host::SshdHostAndPhone {
    std::unique_ptr<tovrelin::testing::NetnsLan> lan;
    std::shared_ptr<DirectSSHTransport> transport;
    std::unique_ptr<DirectSSHBridge> door;
    std::unique_ptr<host::SshdDirectListener> direct;
    int nextSource = 0;
    int nextGreetingSource = 0;

    Setup() {
        setUpHostAndPhone();
        lan = std::make_unique<tovrelin::testing::NetnsLan>();
        // The admission gate allows one source 8 connections and then one every 5 s: the client
        // takes turns among enough addresses not to be held back.
        for (int i = 0; i < kSources + kGreetingSources; ++i) lan->addAddress(lan->peer(), sourceAddress(i) + "/24");
        lan->runIn(lan->host(), [&] {
            host::becomeUser(user_);
            const auto sshd = configuration(DirectSSHRoute::lan);
            transport = std::make_shared<DirectSSHTransport>(sshd, std::vector<DirectSSHDevice>{phone()});
            const std::uint16_t port = transport->start();
            door = std::make_unique<DirectSSHBridge>(DirectPairingLAN::findAddress("192.168.77.1"), 0, port, false,
                                                     std::make_shared<DirectSSHAdmissionGate>(), true);
            direct = std::make_unique<host::SshdDirectListener>("192.168.77.1", sshd.policyArguments(), 16);
        });
        host::connectDoor(*door, transport);
    }
    ~Setup() {
        door.reset();
        transport.reset();
        direct.reset();
    }

    host::DeviceClient::Target target(bool throughDoor) {
        host::DeviceClient::Target target;
        target.bindAddress = sourceAddress(nextSource++ % kSources);
        target.namespaceName = lan->peer().ns;
        target.host = "192.168.77.1";
        target.port = throughDoor ? door->port() : direct->port();
        target.key = "phone";
        return target;
    }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

std::vector<std::string> summary;

// The value at fraction `at` (0 to 1) of sorted values, between neighbours.
double quantile(const std::vector<double>& sorted, double at) {
    const double position = at * static_cast<double>(sorted.size() - 1);
    const std::size_t below = static_cast<std::size_t>(position);
    const std::size_t above = std::min(below + 1, sorted.size() - 1);
    return sorted[below] + (position - static_cast<double>(below)) * (sorted[above] - sorted[below]);
}

// The median of the pairs' ratios and its 95 % interval: the medians of 2000 resamplings of the
// pairs (with a fixed seed, so that one set of pairs always gives the same interval).
struct MedianSpread {
    double median, low, high;
};

MedianSpread medianWithInterval(std::vector<double> ratios) {
    std::sort(ratios.begin(), ratios.end());
    std::mt19937 random(20261214);
    std::uniform_int_distribution<std::size_t> pick(0, ratios.size() - 1);
    std::vector<double> medians, draw(ratios.size());
    for (int round = 0; round < 2000; ++round) {
        for (double& value : draw) value = ratios[pick(random)];
        std::sort(draw.begin(), draw.end());
        medians.push_back(quantile(draw, 0.5));
    }
    std::sort(medians.begin(), medians.end());
    return {quantile(ratios, 0.5), quantile(medians, 0.025), quantile(medians, 0.975)};
}

// One run each way per iteration, in alternating order; `once` returns seconds, or a negative
// value when the run failed.
void runInterleaved(benchmark::State& state, const char* name, const std::function<double(bool throughDoor)>& once,
                    std::int64_t bytesPerRun = 0) {
    double door = 0;
    double direct = 0;
    std::vector<double> ratios;
    for (auto _ : state) {
        const bool doorFirst = ratios.size() % 2 == 1;
        double took[2] = {0, 0};  // [direct, door]
        for (const bool throughDoor : {doorFirst, !doorFirst}) took[throughDoor ? 1 : 0] = once(throughDoor);
        if (took[0] <= 0 || took[1] <= 0) {
            state.SkipWithError(took[1] <= 0 ? "run through the door failed" : "direct run failed");
            return;
        }
        state.SetIterationTime(took[1]);
        direct += took[0];
        door += took[1];
        ratios.push_back(took[0] / took[1]);
    }
    std::sort(ratios.begin(), ratios.end());
    const double runs = static_cast<double>(ratios.size());
    // The median pair: a busy moment of the machine that slows one run of a pair moves it little.
    const MedianSpread median = medianWithInterval(ratios);
    state.counters["baseline_ratio"] = median.median;
    state.counters["ratio_ci_low"] = median.low;
    state.counters["ratio_ci_high"] = median.high;
    state.counters["pair_ratio_p25"] = quantile(ratios, 0.25);
    state.counters["pair_ratio_p75"] = quantile(ratios, 0.75);
    state.counters["total_ratio"] = direct / door;
    state.counters["pair_ratio_min"] = ratios.front();
    state.counters["pair_ratio_max"] = ratios.back();
    state.counters["direct_ms"] = 1000 * direct / runs;
    state.counters["door_ms"] = 1000 * door / runs;
    if (bytesPerRun > 0) state.SetBytesProcessed(state.iterations() * bytesPerRun);
    char line[320];
    std::snprintf(line, sizeof line,
                  "%s: direct / door %.3f, median of %zu pairs (95 %% interval %.3f to %.3f; middle half of the "
                  "pairs %.3f to %.3f, all %.3f to %.3f; totals %.3f), door %.1f ms, direct %.1f ms",
                  name, median.median, ratios.size(), median.low, median.high, quantile(ratios, 0.25),
                  quantile(ratios, 0.75), ratios.front(), ratios.back(), direct / door, 1000 * door / runs,
                  1000 * direct / runs);
    summary.push_back(line);
}

double timed(const ProcessOptions& options) {
    const auto started = std::chrono::steady_clock::now();
    const auto result = runProcess(options);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    return result.status() == 0 ? elapsed.count() : -1.0;
}

void BM_Download(benchmark::State& state) {
    runInterleaved(
        state, "ssh download",
        [](bool throughDoor) {
            ProcessOptions options = setup().client_->sshOptions(
                setup().target(throughDoor), "head -c " + std::to_string(kTransferBytes) + " /dev/zero");
            options.output = ProcessOptions::Output::Discard;
            options.timeout = 300s;
            return timed(options);
        },
        kTransferBytes);
}

// SFTP both ways with a file of random bytes; each transfer's file is removed before the next, so
// both sides write to an empty place.
void runSftp(benchmark::State& state, bool upload) {
    Setup& lab = setup();
    const auto local = lab.client_->folder() / "sftp-local";
    const auto remote = lab.folder_->root() / "sftp-remote";
    if (!std::filesystem::exists(lab.client_->folder() / "sftp-source")) {
        std::string data(kSftpBytes, '\0');
        std::ifstream("/dev/urandom", std::ios::binary).read(data.data(), static_cast<std::streamsize>(data.size()));
        host::writeText(lab.client_->folder() / "sftp-source", data);
        host::runAsUser(lab.user_, [&] { host::writeText(lab.folder_->root() / "sftp-source", data); });
    }
    runInterleaved(
        state, upload ? "sftp upload" : "sftp download",
        [&](bool throughDoor) {
            std::error_code ignored;
            std::filesystem::remove(local, ignored);
            std::filesystem::remove(remote, ignored);
            const std::string batch =
                upload ? "put " + (lab.client_->folder() / "sftp-source").string() + " " + remote.string() + "\n"
                       : "get " + (lab.folder_->root() / "sftp-source").string() + " " + local.string() + "\n";
            const auto started = std::chrono::steady_clock::now();
            const auto result = lab.client_->sftp(lab.target(throughDoor), batch, 300s);
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
            const bool complete = std::filesystem::file_size(upload ? remote : local, ignored) == kSftpBytes;
            return result.status() == 0 && complete ? elapsed.count() : -1.0;
        },
        kSftpBytes);
}

void BM_SftpUpload(benchmark::State& state) { runSftp(state, true); }
void BM_SftpDownload(benchmark::State& state) { runSftp(state, false); }

void BM_Login(benchmark::State& state) {
    runInterleaved(state, "login", [](bool throughDoor) {
        return timed(setup().client_->sshOptions(setup().target(throughDoor), "true"));
    });
}

// From the client's connect to sshd's greeting: the part of a login that the door, the gate, the
// hand-over to the transport and the start of sshd make up, without the noise of ssh's own start
// and key exchange.
void BM_Greeting(benchmark::State& state) {
    runInterleaved(state, "greeting", [](bool throughDoor) {
        auto target = setup().target(throughDoor);
        if (setup().nextGreetingSource >= kGreetingSources) return -1.0;
        target.bindAddress = sourceAddress(kSources + setup().nextGreetingSource++);
        return setup().lan->runIn(setup().lan->peer(), [&] {
            const auto started = std::chrono::steady_clock::now();
            auto connection = host::connectTcp(target.host, target.port, target.bindAddress);
            const auto greeting = host::readFrom(connection.get(), 8, 10s);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
            return greeting.data == "SSH-2.0-" ? took.count() : -1.0;
        });
    });
}

// Pairs enough for an interval of about 5 % either side at a load of 5 on 8 processors (160
// download pairs gave 0.96 to 1.01 there; it widens as one over the root of the pairs, and 48 gave
// 0.86 to 1.10 at a load of 20), few enough that the transfers take about four minutes of the run.
BENCHMARK(BM_Download)->Iterations(48)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SftpUpload)->Iterations(48)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SftpDownload)->Iterations(48)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Login)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Greeting)->Iterations(kGreetings / 2)->UseManualTime()->Unit(benchmark::kMillisecond);

// With TOVRELIN_BENCH_CPUS set, before any thread or child is made: they all inherit the processors.
void pinToSameProcessors() {
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    std::vector<int> processors;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) processors.push_back(cpu);
    }
    const char* configured = std::getenv("TOVRELIN_BENCH_CPUS");
    const std::size_t wanted = configured ? std::strtoul(configured, nullptr, 10) : 0;
    if (wanted == 0 || wanted >= processors.size()) return;
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    std::string names;
    for (std::size_t i = processors.size() - wanted; i < processors.size(); ++i) {
        CPU_SET(processors[i], &chosen);
        names += (names.empty() ? "" : ",") + std::to_string(processors[i]);
    }
    if (::sched_setaffinity(0, sizeof chosen, &chosen) == 0) std::fprintf(stderr, "on processors %s\n", names.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    pinToSameProcessors();
    if (!tovrelin::bench::runWithFixture(argc, argv, setup)) return 1;
    for (const auto& line : summary) std::printf("%s\n", line.c_str());
    return 0;
}
