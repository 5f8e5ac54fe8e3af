// What the host costs a device: the time from its pairing request (join over the pinned TLS server,
// approval, registry written, registration fetched and acknowledged) to a working SSH login through
// the policy the approval wrote, against a plain login of an already paired device through the
// same LAN front door; and the SSH login latency (p50/p99) through the LAN front door against the
// same sshd reached directly, while 8 other paired devices log in and out in a loop through the
// door (each pausing 200-400 ms between logins), the measured device's door and direct logins
// taking turns under the same load. Refused logins are counted, the measured device's and the 8
// others' alike, and left out of the times; the ratios are the direct time over the door's (1.00
// is parity, higher is better). The load runs two ways: every login from a new address, which
// shows the door's cost alone, and each device on its own fixed address, as phones are, which
// shows what the gate's per-address limit (8 logins at once, then one every 5 s) does to devices
// that log in this often.
//
// Needs root (namespaces) and the test user of scripts/test-setup.d/20-sshd-user.sh.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "fixture_main.h"
#include "host_service/testing/host_service_fixture.h"
#include "pairing/transport/pairing_ssh.h"
#include "ssh_access/testing/sshd_door.h"

namespace {

using namespace tovrelin;
using namespace tovrelin::host_service;
using namespace std::chrono_literals;
namespace host = tovrelin::ssh_access::testing;

constexpr int kSources = 96;
constexpr int kBackgroundDevices = 8;
// Addresses of their own for the measured device and the 8 others, after the shared ones.
constexpr int kFixedSources = kBackgroundDevices + 1;

std::string sourceAddress(int index) { return "192.168.77." + std::to_string(10 + index); }

struct Setup {
    host::TestUser user;
    std::unique_ptr<tovrelin::testing::NetnsLan> lan;
    std::unique_ptr<host_service::testing::HostHarness> harness;
    std::unique_ptr<host::DeviceClient> client;
    std::unique_ptr<host::SshdDirectListener> direct;
    std::uint16_t doorPort = 0;
    std::atomic<int> nextSource{0};
    int nextKey = 0;

    Setup() {
        user = host::requireTestUser();
        lan = std::make_unique<tovrelin::testing::NetnsLan>();
        // The admission gate lets one source log in 8 times and then once every 5 s: the clients
        // take turns among enough addresses not to be held back by it.
        for (int i = 0; i < kSources + kFixedSources; ++i) lan->addAddress(lan->peer(), sourceAddress(i) + "/24");
        harness = std::make_unique<host_service::testing::HostHarness>(*lan, user);
        harness->startSharing();
        client = std::make_unique<host::DeviceClient>(
            harness->call([&] { return harness->service->state().get()->hostPublicKey; }));
        doorPort = harness->call([&] { return *harness->service->lanDoorPort(); });
        lan->runIn(lan->host(), [&] {
            host::becomeUser(user);
            const auto configuration =
                host::sshdConfiguration(harness->directory(), user, ssh_access::DirectSSHRoute::lan, {9});
            direct =
                std::make_unique<host::SshdDirectListener>(lan->host().address, configuration.policyArguments(), 64);
        });
    }
    ~Setup() {
        direct.reset();
        harness.reset();
    }

    // A new key pair and the name it goes by.
    std::pair<std::string, std::string> newKey() {
        const std::string name = "device" + std::to_string(nextKey++);
        return {name, client->addKey(name)};
    }

    // `fixedSource`: the device's own address (0 to 8); otherwise the next of the shared ones.
    host::DeviceClient::Target target(const std::string& key, bool throughDoor, std::optional<int> fixedSource = {}) {
        host::DeviceClient::Target target;
        target.bindAddress =
            fixedSource ? sourceAddress(kSources + *fixedSource) : sourceAddress(nextSource++ % kSources);
        target.namespaceName = lan->peer().ns;
        target.host = lan->host().address;
        target.port = throughDoor ? doorPort : direct->port();
        target.user = user.name;
        target.key = key;
        return target;
    }

    bool login(const std::string& key, bool throughDoor, std::optional<int> fixedSource = {}) {
        return client->ssh(target(key, throughDoor, fixedSource), "true", {}, 30s).status() == 0;
    }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

double pairToLoginSeconds = 0;
double pairedLoginSeconds = 0;
std::string pairedKey;

void BM_PairingRequestToWorkingLogin(benchmark::State& state) {
    double seconds = 0;
    for (auto _ : state) {
        const auto [name, line] = setup().newKey();
        const auto started = std::chrono::steady_clock::now();
        setup().harness->pairDevice("Bench " + name, line, pairing::DirectDeviceAccess::full);
        const bool ok = setup().login(name, true);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        if (!ok) state.SkipWithError("login after pairing failed");
        state.SetIterationTime(elapsed.count());
        seconds += elapsed.count();
        pairedKey = name;
        // The registry holds at most 32 devices.
        setup().harness->call([&] {
            auto& service = *setup().harness->service;
            if (service.state().get()->devices.size() > 20) service.revoke(service.state().get()->devices.front().id);
        });
    }
    pairToLoginSeconds = seconds / double(state.iterations());
}

void BM_LoginOfAPairedDevice(benchmark::State& state) {
    double seconds = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        const bool ok = setup().login(pairedKey, true);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        if (!ok) state.SkipWithError("login failed");
        state.SetIterationTime(elapsed.count());
        seconds += elapsed.count();
    }
    pairedLoginSeconds = seconds / double(state.iterations());
}

// The measured device's logins one way, and how many of them were refused.
struct Side {
    std::vector<double> samples;  // successful logins only
    int refused = 0;
    double percentile(double share) const {
        if (samples.empty()) return 0;
        std::vector<double> sorted = samples;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1,
                               static_cast<std::size_t>(share * static_cast<double>(sorted.size())))];
    }
    double mean() const {
        double sum = 0;
        for (const double sample : samples) sum += sample;
        return samples.empty() ? 0 : sum / static_cast<double>(samples.size());
    }
};
struct UnderLoad {
    Side sides[2];  // [direct, door]
    int attempts = 0;
    int backgroundLogins = 0;
    int backgroundRefused = 0;
};
// [a new address per login, each device on its own address]
std::optional<UnderLoad> underLoad[2];

// The measured device logs in through the door and directly in turn, alternating which goes
// first, while the 8 others keep logging in through the door: both see the same load. With the
// argument 1 every device keeps its own address, and the measured one pauses like the others.
void BM_LoginUnderLoadThroughFrontDoor(benchmark::State& state) {
    const bool fixedAddresses = state.range(0) == 1;
    auto ownSource = [&](int device) { return fixedAddresses ? std::optional<int>(device) : std::nullopt; };
    // Eight paired devices logging in and out through the door for the whole run.
    std::vector<std::string> background;
    for (int i = 0; i < kBackgroundDevices; ++i) {
        const auto [name, line] = setup().newKey();
        setup().harness->pairDevice("Load " + name, line, pairing::DirectDeviceAccess::full);
        background.push_back(name);
    }
    const auto [measured, measuredLine] = setup().newKey();
    setup().harness->pairDevice("Measured", measuredLine, pairing::DirectDeviceAccess::full);
    std::atomic<bool> stopping{false};
    std::atomic<int> backgroundLogins{0};
    std::atomic<int> backgroundRefused{0};
    std::vector<std::thread> load;
    for (std::size_t index = 0; index < background.size(); ++index) {
        load.emplace_back([&, key = background[index], source = ownSource(static_cast<int>(index) + 1)] {
            // A pause of 200-400 ms between logins (300 on average): eight loops started in the
            // same instant with one fixed pause stay in step for the whole run, four of them
            // logging in together again and again, which no set of phones does.
            std::mt19937 random(std::random_device{}());
            std::uniform_int_distribution<int> pause(200, 400);
            while (!stopping) {
                ++backgroundLogins;
                if (!setup().login(key, true, source)) ++backgroundRefused;
                std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
            }
        });
    }
    UnderLoad result;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pause(200, 400);
    for (auto _ : state) {
        const bool doorFirst = result.attempts++ % 2 == 1;
        for (const bool throughDoor : {doorFirst, !doorFirst}) {
            const auto started = std::chrono::steady_clock::now();
            const bool ok = setup().login(measured, throughDoor, ownSource(0));
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
            if (throughDoor) state.SetIterationTime(elapsed.count());
            Side& side = result.sides[throughDoor ? 1 : 0];
            if (ok) {
                side.samples.push_back(elapsed.count());
            } else {
                ++side.refused;
            }
        }
        if (fixedAddresses) std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    }
    stopping = true;
    for (auto& thread : load) thread.join();
    setup().harness->call([&] {
        auto& service = *setup().harness->service;
        while (service.state().get()->devices.size() > 1) service.revoke(service.state().get()->devices.back().id);
    });
    result.backgroundLogins = backgroundLogins;
    result.backgroundRefused = backgroundRefused;
    const Side& direct = result.sides[0];
    const Side& door = result.sides[1];
    state.counters["refused"] = door.refused;
    state.counters["direct_refused"] = direct.refused;
    state.counters["background_logins"] = result.backgroundLogins;
    state.counters["background_refused"] = result.backgroundRefused;
    state.counters["p50_ms"] = 1000 * door.percentile(0.5);
    state.counters["p99_ms"] = 1000 * door.percentile(0.99);
    state.counters["direct_p50_ms"] = 1000 * direct.percentile(0.5);
    state.counters["direct_p99_ms"] = 1000 * direct.percentile(0.99);
    if (door.mean() > 0) state.counters["baseline_ratio"] = direct.mean() / door.mean();
    if (door.percentile(0.99) > 0) state.counters["p99_ratio"] = direct.percentile(0.99) / door.percentile(0.99);
    underLoad[fixedAddresses ? 1 : 0] = result;
}

BENCHMARK(BM_PairingRequestToWorkingLogin)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoginOfAPairedDevice)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
// 120 logins each way: the 99th percentile is then the second-longest (as from 101 on), not the
// single longest.
BENCHMARK(BM_LoginUnderLoadThroughFrontDoor)
    ->ArgName("fixed_addresses")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(120)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!tovrelin::bench::runWithFixture(argc, argv, setup)) return 1;
    if (pairToLoginSeconds > 0 && pairedLoginSeconds > 0) {
        std::printf("pairing request to working login: %.1f ms; a login of a paired device (%.1f ms) over it %.2f\n",
                    1000 * pairToLoginSeconds, 1000 * pairedLoginSeconds, pairedLoginSeconds / pairToLoginSeconds);
    }
    for (int mode = 0; mode < 2; ++mode) {
        if (!underLoad[mode]) continue;
        const UnderLoad& result = *underLoad[mode];
        const Side& door = result.sides[1];
        const Side& direct = result.sides[0];
        std::printf(
            "login under load of 8 devices, %s: front door p50 %.1f ms p99 %.1f ms, %d of %d refused; "
            "direct p50 %.1f ms p99 %.1f ms, %d of %d refused; direct / door mean %.2f p50 %.2f p99 %.2f\n",
            mode == 0 ? "a new address per login" : "each device on its own address", 1000 * door.percentile(0.5),
            1000 * door.percentile(0.99), door.refused, result.attempts, 1000 * direct.percentile(0.5),
            1000 * direct.percentile(0.99), direct.refused, result.attempts,
            door.mean() > 0 ? direct.mean() / door.mean() : 0,
            door.percentile(0.5) > 0 ? direct.percentile(0.5) / door.percentile(0.5) : 0,
            door.percentile(0.99) > 0 ? direct.percentile(0.99) / door.percentile(0.99) : 0);
        std::printf("  the 8 devices' own logins through the door: %d of %d refused%s\n", result.backgroundRefused,
                    result.backgroundLogins,
                    mode == 0 ? "" : " (the per-address limit: 8 logins in a burst, then one every 5 s)");
    }
    return 0;
}
