// What the SSH channel's relays cost: a 256 MiB download (`head -c` of /dev/zero over ssh) and a
// login, once through the LAN front door (door relay, loopback, connection peer relay, loopback,
// sshd) and once against the same sshd with the same options and user reached directly (a plain
// listener that hands each accepted socket to `sshd -i`). The client runs in a second network
// namespace joined by a veth pair, as a device on the LAN would.
//
// Needs root (namespaces) and the test user of scripts/test-setup.d/20-sshd-user.sh. Afterwards it
// prints the share of the direct throughput that the relayed path keeps and the time the relays
// add to a login and to the server's greeting (the part of a login that is theirs alone).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "fixture_main.h"
#include "base/testing/netns.h"
#include "ssh_access/ssh_admission.h"
#include "ssh_access/ssh_bridge.h"
#include "ssh_access/ssh_transport.h"
#include "ssh_access/testing/ssh_test_host.h"
#include "ssh_access/testing/sshd_door.h"

namespace {

using namespace tovrelin;
using namespace tovrelin::direct;
using namespace std::chrono_literals;
namespace host = tovrelin::direct::testing;

constexpr std::size_t kTransferBytes = 256u << 20;
constexpr int kSources = 16;

std::string sourceAddress(int index) { return "192.168.77." + std::to_string(10 + index); }

struct Setup {
    host::TestUser user;
    std::unique_ptr<tovrelin::testing::NetnsLan> lan;
    std::unique_ptr<host::HostFolder> folder;
    std::unique_ptr<host::DeviceClient> client;
    std::shared_ptr<DirectSSHTransport> transport;
    std::unique_ptr<DirectSSHBridge> door;
    std::unique_ptr<host::SshdDirectListener> direct;
    int nextSource = 0;

    Setup() {
        user = host::requireTestUser();
        lan = std::make_unique<tovrelin::testing::NetnsLan>();
        // The admission gate allows one source 8 connections and then one every 5 s: the client
        // takes turns among enough addresses not to be held back.
        for (int i = 0; i < kSources; ++i) lan->addAddress(lan->peer(), sourceAddress(i) + "/24");
        folder = host::runAsUser(user, [&] { return std::make_unique<host::HostFolder>(user); });
        client = std::make_unique<host::DeviceClient>(folder->hostPublicKey());
        const std::string key = client->addKey("phone");
        lan->runIn(lan->host(), [&] {
            host::becomeUser(user);
            const auto configuration = host::sshdConfiguration(folder->direct().string(), user, DirectSSHRoute::lan);
            transport = std::make_shared<DirectSSHTransport>(
                configuration, std::vector<DirectSSHDevice>{DirectSSHDevice(Uuid::random(), key, std::nullopt, {}, true,
                                                                            std::nullopt)});
            const std::uint16_t port = transport->start();
            door = std::make_unique<DirectSSHBridge>(DirectPairingLAN::findAddress("192.168.77.1"), 0, port, false,
                                                     std::make_shared<DirectSSHAdmissionGate>(), true);
            direct = std::make_unique<host::SshdDirectListener>("192.168.77.1", configuration.policyArguments(), 16);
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

std::mutex resultsMutex;
double bytesPerSecond[2] = {0, 0};  // [direct, door]
double loginSeconds[2] = {0, 0};
double greetingSeconds[2] = {0, 0};

void runDownload(benchmark::State& state, bool throughDoor) {
    if (throughDoor) state.SetLabel("baseline=BM_DownloadDirect/iterations:3/manual_time");
    double seconds = 0;
    for (auto _ : state) {
        const auto target = setup().target(throughDoor);
        ProcessOptions options =
            setup().client->sshOptions(target, "head -c " + std::to_string(kTransferBytes) + " /dev/zero");
        options.output = ProcessOptions::Output::Discard;
        options.timeout = 300s;
        const auto started = std::chrono::steady_clock::now();
        const auto result = runProcess(options);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        state.SetIterationTime(elapsed.count());
        seconds += elapsed.count();
        if (result.status() != 0) state.SkipWithError("ssh failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransferBytes));
    std::lock_guard lock(resultsMutex);
    bytesPerSecond[throughDoor ? 1 : 0] = static_cast<double>(state.iterations() * kTransferBytes) / seconds;
}

void runLogin(benchmark::State& state, bool throughDoor) {
    if (throughDoor) state.SetLabel("baseline=BM_LoginDirect/iterations:20/manual_time");
    double seconds = 0;
    for (auto _ : state) {
        const auto target = setup().target(throughDoor);
        const auto started = std::chrono::steady_clock::now();
        const auto result = setup().client->ssh(target, "true");
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        state.SetIterationTime(elapsed.count());
        seconds += elapsed.count();
        if (result.status() != 0) state.SkipWithError("ssh failed");
    }
    std::lock_guard lock(resultsMutex);
    loginSeconds[throughDoor ? 1 : 0] = seconds / static_cast<double>(state.iterations());
}

// From the client's connect to sshd's greeting: the part of a login that the door, the gate, the
// upstream connection, the inner pair and the start of sshd make up, without the noise of ssh's
// own start and key exchange.
void runGreeting(benchmark::State& state, bool throughDoor) {
    if (throughDoor) state.SetLabel("baseline=BM_GreetingDirect/iterations:30/manual_time");
    double seconds = 0;
    for (auto _ : state) {
        const auto target = setup().target(throughDoor);
        const double elapsed = setup().lan->runIn(setup().lan->peer(), [&] {
            const auto started = std::chrono::steady_clock::now();
            auto connection = host::connectTcp(target.host, target.port, target.bindAddress);
            const auto greeting = host::readFrom(connection.get(), 8, 10s);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
            return greeting.data == "SSH-2.0-" ? took.count() : -1.0;
        });
        if (elapsed < 0) {
            state.SkipWithError("no greeting");
            break;
        }
        state.SetIterationTime(elapsed);
        seconds += elapsed;
    }
    std::lock_guard lock(resultsMutex);
    greetingSeconds[throughDoor ? 1 : 0] = seconds / static_cast<double>(state.iterations());
}

void BM_DownloadDirect(benchmark::State& state) { runDownload(state, false); }
void BM_DownloadThroughFrontDoor(benchmark::State& state) { runDownload(state, true); }
void BM_LoginDirect(benchmark::State& state) { runLogin(state, false); }
void BM_LoginThroughFrontDoor(benchmark::State& state) { runLogin(state, true); }
void BM_GreetingDirect(benchmark::State& state) { runGreeting(state, false); }
void BM_GreetingThroughFrontDoor(benchmark::State& state) { runGreeting(state, true); }

BENCHMARK(BM_DownloadDirect)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadThroughFrontDoor)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoginDirect)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoginThroughFrontDoor)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GreetingDirect)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GreetingThroughFrontDoor)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!tovrelin::bench::runWithFixture(argc, argv, setup)) return 1;
    if (bytesPerSecond[0] > 0 && bytesPerSecond[1] > 0) {
        std::printf("front door keeps %.1f%% of the direct throughput (%.0f vs %.0f MiB/s)\n",
                    100.0 * bytesPerSecond[1] / bytesPerSecond[0], bytesPerSecond[1] / (1 << 20),
                    bytesPerSecond[0] / (1 << 20));
    }
    if (loginSeconds[0] > 0 && loginSeconds[1] > 0) {
        std::printf("front door adds %.1f ms to a login (%.1f vs %.1f ms)\n", 1000 * (loginSeconds[1] - loginSeconds[0]),
                    1000 * loginSeconds[1], 1000 * loginSeconds[0]);
    }
    if (greetingSeconds[0] > 0 && greetingSeconds[1] > 0) {
        std::printf("front door adds %.2f ms to the server's greeting (%.2f vs %.2f ms)\n",
                    1000 * (greetingSeconds[1] - greetingSeconds[0]), 1000 * greetingSeconds[1],
                    1000 * greetingSeconds[0]);
    }
    return 0;
}
