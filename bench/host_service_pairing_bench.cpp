// What the host costs a device: the time from its pairing request (join over the pinned TLS server,
// approval, registry written, registration fetched and acknowledged) to a working SSH login through
// the policy the approval wrote, against a plain login of an already paired device through the
// same LAN front door; and the SSH login latency (p50/p99) through the LAN front door against the
// same sshd reached directly, while 8 other paired devices log in and out in a loop through the
// door. Refused logins are counted, the measured device's and the 8 others' alike, and left out of
// the percentiles; the ratios are the direct time over the door's (1.00 is parity, higher better).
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
#include <thread>

#include "host_service/testing/host_service_fixture.h"
#include "pairing_transport/pairing_ssh.h"

namespace {

using namespace tovrelin;
using namespace tovrelin::host_service;
using namespace std::chrono_literals;
namespace host = tovrelin::direct::testing;

constexpr int kSources = 96;
constexpr int kBackgroundDevices = 8;

std::string sourceAddress(int index) {
    return "192.168.77." + std::to_string(10 + index);
}

// sshd -i for every connection to a listener of its own: the same server without the host's relays.
class DirectListener {
public:
    DirectListener(const std::string& address, std::vector<std::string> arguments) : arguments_(std::move(arguments)) {
        listener_ = fs::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::listen(listener_.get(), 64) != 0) {
            throw std::runtime_error("direct listener failed");
        }
        socklen_t length = sizeof local;
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~DirectListener() {
        stopping_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    void run() {
        while (!stopping_) {
            pollfd entry{listener_.get(), POLLIN, 0};
            if (::poll(&entry, 1, 100) != 1) {
                std::erase_if(children_, [](ChildProcess& child) { return !child.running(); });
                continue;
            }
            fs::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection) continue;
            SpawnOptions options;
            options.executable = "/usr/sbin/sshd";
            options.arguments = {"-i", "-e"};
            options.arguments.insert(options.arguments.end(), arguments_.begin(), arguments_.end());
            options.environment = {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}, {"LC_ALL", "C"}};
            options.descriptors = {{0, connection.get()}, {1, connection.get()}};
            children_.push_back(ChildProcess::spawn(options));
        }
    }
    std::vector<std::string> arguments_;
    fs::UniqueFd listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::vector<ChildProcess> children_;
    std::thread thread_;
};

struct Setup {
    host::TestUser user;
    std::unique_ptr<tovrelin::testing::NetnsLan> lan;
    std::unique_ptr<host_service::testing::HostHarness> harness;
    std::unique_ptr<host::DeviceClient> client;
    std::unique_ptr<DirectListener> direct;
    std::uint16_t doorPort = 0;
    std::atomic<int> nextSource{0};
    int nextKey = 0;

    Setup() {
        auto found = host::testUser();
        if (!found) throw std::runtime_error("the test user is missing: run scripts/test-setup.d/20-sshd-user.sh");
        user = *found;
        lan = std::make_unique<tovrelin::testing::NetnsLan>();
        // The admission gate lets one source log in 8 times and then once every 5 s: the clients
        // take turns among enough addresses not to be held back by it.
        for (int i = 0; i < kSources; ++i) lan->addAddress(lan->peer(), sourceAddress(i) + "/24");
        harness = std::make_unique<host_service::testing::HostHarness>(*lan, user);
        harness->startSharing();
        client = std::make_unique<host::DeviceClient>(
            harness->call([&] { return harness->service->state().get()->hostPublicKey; }));
        doorPort = harness->call([&] { return *harness->service->lanDoorPort(); });
        lan->runIn(lan->host(), [&] {
            host::becomeUser(user);
            direct::DirectSSHConfiguration configuration(harness->directory(), user.name, {9},
                                                         direct::DirectSSHConfiguration::LogLevel::info,
                                                         direct::DirectSSHRoute::lan);
            direct = std::make_unique<DirectListener>(lan->host().address, configuration.policyArguments());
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

    host::DeviceClient::Target target(const std::string& key, bool throughDoor) {
        host::DeviceClient::Target target;
        target.bindAddress = sourceAddress(nextSource++ % kSources);
        target.namespaceName = lan->peer().ns;
        target.host = lan->host().address;
        target.port = throughDoor ? doorPort : direct->port();
        target.user = user.name;
        target.key = key;
        return target;
    }

    bool login(const std::string& key, bool throughDoor) {
        return client->ssh(target(key, throughDoor), "true", {}, 30s).status() == 0;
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
        setup().harness->pairDevice("Bench " + name, line, direct::DirectDeviceAccess::full);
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

struct Percentiles {
    double p50 = 0;
    double p99 = 0;
    int refused = 0;
    int attempts = 0;
    int backgroundLogins = 0;
    int backgroundRefused = 0;
};
Percentiles underLoad[2];  // [direct, door]

void runLoginUnderLoad(benchmark::State& state, bool throughDoor) {
    // Eight paired devices logging in and out through the door for the whole run.
    std::vector<std::string> background;
    for (int i = 0; i < kBackgroundDevices; ++i) {
        const auto [name, line] = setup().newKey();
        setup().harness->pairDevice("Load " + name, line, direct::DirectDeviceAccess::full);
        background.push_back(name);
    }
    const auto [measured, measuredLine] = setup().newKey();
    setup().harness->pairDevice("Measured", measuredLine, direct::DirectDeviceAccess::full);
    std::atomic<bool> stopping{false};
    std::atomic<int> backgroundLogins{0};
    std::atomic<int> backgroundRefused{0};
    std::vector<std::thread> load;
    for (const auto& key : background) {
        load.emplace_back([&, key] {
            while (!stopping) {
                ++backgroundLogins;
                if (!setup().login(key, true)) ++backgroundRefused;
                std::this_thread::sleep_for(300ms);
            }
        });
    }
    std::vector<double> samples;
    int refused = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        const bool ok = setup().login(measured, throughDoor);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        state.SetIterationTime(elapsed.count());
        if (ok) {
            samples.push_back(elapsed.count());
        } else {
            ++refused;
        }
    }
    stopping = true;
    for (auto& thread : load) thread.join();
    setup().harness->call([&] {
        auto& service = *setup().harness->service;
        while (service.state().get()->devices.size() > 1) service.revoke(service.state().get()->devices.back().id);
    });
    std::sort(samples.begin(), samples.end());
    Percentiles result;
    if (!samples.empty()) {
        result.p50 = samples[samples.size() / 2];
        result.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    }
    result.refused = refused;
    result.attempts = static_cast<int>(state.iterations());
    result.backgroundLogins = backgroundLogins;
    result.backgroundRefused = backgroundRefused;
    state.counters["refused"] = refused;
    state.counters["p50_ms"] = 1000 * result.p50;
    state.counters["p99_ms"] = 1000 * result.p99;
    state.counters["background_logins"] = result.backgroundLogins;
    state.counters["background_refused"] = result.backgroundRefused;
    underLoad[throughDoor ? 1 : 0] = result;
}

void BM_LoginUnderLoadDirect(benchmark::State& state) { runLoginUnderLoad(state, false); }
void BM_LoginUnderLoadThroughFrontDoor(benchmark::State& state) { runLoginUnderLoad(state, true); }

BENCHMARK(BM_PairingRequestToWorkingLogin)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoginOfAPairedDevice)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoginUnderLoadDirect)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoginUnderLoadThroughFrontDoor)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    setup();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (pairToLoginSeconds > 0 && pairedLoginSeconds > 0) {
        std::printf("pairing request to working login: %.1f ms; a login of a paired device (%.1f ms) over it %.2f\n",
                    1000 * pairToLoginSeconds, 1000 * pairedLoginSeconds, pairedLoginSeconds / pairToLoginSeconds);
    }
    if (underLoad[0].p50 > 0 && underLoad[1].p50 > 0) {
        const Percentiles& door = underLoad[1];
        const Percentiles& direct = underLoad[0];
        std::printf("login under load of 8 devices: front door p50 %.1f ms p99 %.1f ms, %d of %d refused; direct "
                    "p50 %.1f ms p99 %.1f ms, %d of %d refused; direct / door p50 %.2f p99 %.2f\n",
                    1000 * door.p50, 1000 * door.p99, door.refused, door.attempts, 1000 * direct.p50,
                    1000 * direct.p99, direct.refused, direct.attempts, direct.p50 / door.p50, direct.p99 / door.p99);
        std::printf("the 8 devices' own logins through the door: %d of %d refused (while measuring through the "
                    "door), %d of %d (while measuring directly)\n",
                    door.backgroundRefused, door.backgroundLogins, direct.backgroundRefused, direct.backgroundLogins);
    }
    return 0;
}
