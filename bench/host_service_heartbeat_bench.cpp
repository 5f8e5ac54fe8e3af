// How late the host's main loop runs a heartbeat posted every 10 ms while the host is busy: outside
// access switched on, ten endpoint publishes (two signed records each), 20 punches prepared (each
// STUN exchange taking 20 ms), outside access switched off and on, a network change followed by the
// rejoin, sharing switched off and on by hand (then outside access), and the host's end while 20 more
// punches are being prepared. The worst lateness ("worst_ms", and per phase) should stay at or below 20 ms; the
// same heartbeat on an idle host is the baseline ("idle_ms" beside it, measured in the same run).
//
// Needs root (namespaces) and the test user of scripts/test-setup.d/20-sshd-user.sh.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "host_service/testing/host_service_fixture.h"
#include "pairing/transport/pairing_ssh.h"

namespace {

using namespace tovrelin;
using namespace tovrelin::host_service;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Posts to the loop every 10 ms and keeps the longest wait between a post and its run.
class Heartbeat {
public:
    explicit Heartbeat(MainLoop& loop) : loop_(loop) {
        thread_ = std::thread([this] {
            auto next = Steady::now();
            while (!stopping_) {
                const auto posted = Steady::now();
                // The worst, not the heartbeat: a post the loop takes late may run after it is gone.
                loop_.post([worst = worst_, posted] {
                    const double late = std::chrono::duration<double, std::milli>(Steady::now() - posted).count();
                    double seen = worst->load();
                    while (late > seen && !worst->compare_exchange_weak(seen, late)) {
                    }
                });
                next += 10ms;
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~Heartbeat() {
        stopping_ = true;
        thread_.join();
    }
    double worst() const { return worst_->load(); }
    // The worst since the last call, for a phase of its own.
    double take() { return worst_->exchange(0); }

private:
    MainLoop& loop_;
    std::atomic<bool> stopping_{false};
    std::shared_ptr<std::atomic<double>> worst_ = std::make_shared<std::atomic<double>>(0);
    std::thread thread_;
};

struct Host {
    std::unique_ptr<tovrelin::testing::NetnsLan> lan;
    std::unique_ptr<host_service::testing::HostHarness> harness;
    crypto::Ed25519PrivateKey deviceKey = crypto::Ed25519PrivateKey::generate();
    Uuid deviceID;

    explicit Host(const ssh_access::testing::TestUser& user) {
        lan = std::make_unique<tovrelin::testing::NetnsLan>();
        harness = std::make_unique<host_service::testing::HostHarness>(*lan, user);
        harness->call([&] {
            harness->service->currentLAN = [address = lan->host().address] {
                return pairing::DirectPairingLAN::findAddress(address);
            };
        });
        harness->startSharing();
        deviceID =
            harness
                ->pairDevice("Kim's iPhone", pairing::transport::PairingSSH::publicKey(deviceKey.publicKey().raw()),
                             pairing::DirectDeviceAccess::full)
                .deviceID;
    }
    ~Host() {
        harness.reset();
        lan.reset();
    }

    bool punchReady() {
        for (int attempt = 0; attempt < 500; ++attempt) {
            if (harness->call([&] { return harness->service->punchAvailable(); })) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Asks for `count` punches at once; each preparation takes 20 ms off the loop.
    std::shared_ptr<std::atomic<int>> punch(int count) {
        auto answered = std::make_shared<std::atomic<int>>(0);
        auto responder = harness->responder();
        responder->prepareGate = [] { std::this_thread::sleep_for(20ms); };
        harness->call([&] {
            auto& service = *harness->service;
            const Uuid macID = service.state().get()->macID;
            for (int index = 0; index < count; ++index) {
                const auto request =
                    signed_records::DirectPunchRequest::make(macID, deviceID, "93.184.216.40", 50000, deviceKey,
                                                             harness->clock.wallSinceReference(), Uuid::random());
                service.answerPunchRequest(request, harness->clock.wallSinceReference(),
                                           [answered](auto, auto) { ++*answered; });
            }
        });
        return answered;
    }
};

std::optional<ssh_access::testing::TestUser> benchUser() {
    auto user = ssh_access::testing::testUser();
    return user;
}

double idleWorst = 0;

void BM_HeartbeatIdleHost(benchmark::State& state) {
    const auto user = benchUser();
    if (!user) return state.SkipWithError("the test user is missing");
    Host host(*user);
    double worst = 0;
    for (auto _ : state) {
        const auto started = Steady::now();
        {
            Heartbeat heartbeat(host.harness->loop());
            std::this_thread::sleep_for(1s);
            worst = std::max(worst, heartbeat.worst());
        }
        state.SetIterationTime(std::chrono::duration<double>(Steady::now() - started).count());
    }
    state.counters["worst_ms"] = worst;
    idleWorst = worst;
}

void BM_HeartbeatBusyHost(benchmark::State& state) {
    const auto user = benchUser();
    if (!user) return state.SkipWithError("the test user is missing");
    double worst = 0;
    std::map<std::string, double> phases;
    for (auto _ : state) {
        auto host = std::make_unique<Host>(*user);
        auto& harness = *host->harness;
        const auto started = Steady::now();
        {
            Heartbeat heartbeat(harness.loop());
            const auto phase = [&](const char* name) {
                std::this_thread::sleep_for(30ms);
                const double seen = heartbeat.take();
                worst = std::max(worst, seen);
                phases[name] = std::max(phases[name], seen);
            };
            harness.call([&] { harness.service->setRemoteAccess(true, false); });
            if (!host->punchReady()) return state.SkipWithError("no punch responder");
            phase("on_ms");
            // Ten endpoint publishes, two signed records each, as the cloud publisher asks for them.
            {
                auto signed_ = std::make_shared<std::atomic<int>>(0);
                harness.call([&] {
                    for (int index = 0; index < 20; ++index) {
                        harness.service->endpointUpdateAsync(index % 2 == 1, harness.clock.wallSinceReference(),
                                                             [signed_](auto, auto) { ++*signed_; });
                    }
                });
                while (signed_->load() < 20) std::this_thread::sleep_for(5ms);
            }
            phase("endpoint_ms");
            auto answered = host->punch(20);
            while (answered->load() < 20) std::this_thread::sleep_for(5ms);
            phase("punch_ms");
            harness.call([&] {
                harness.service->setRemoteAccess(false, false);
                harness.service->setRemoteAccess(true, false);
            });
            phase("offon_ms");
            harness.monitor()->fire();
            harness.advance(1);  // the rejoin, outside access included
            if (!host->punchReady()) return state.SkipWithError("no punch responder after the rejoin");
            phase("rejoin_ms");
            // Sharing switched off and on again by hand, as the app's switch does, then outside access.
            harness.call([&] {
                auto& service = *harness.service;
                service.stop();
                service.startAsync(pairing::DirectPairingLAN::findAddress(host->lan->host().address), {});
            });
            if (!harness.waitUntil([&] { return harness.service->sharing().get(); })) {
                return state.SkipWithError("sharing did not come back on");
            }
            harness.call([&] { harness.service->setRemoteAccess(true, false); });
            if (!host->punchReady()) return state.SkipWithError("no punch responder after the manual start");
            phase("manual_start_ms");
            host->punch(20);
            std::this_thread::sleep_for(30ms);
            harness.call([&] { harness.service.reset(); });  // the host's end with punches in preparation
            phase("end_ms");
        }
        state.SetIterationTime(std::chrono::duration<double>(Steady::now() - started).count());
        host.reset();
    }
    state.counters["worst_ms"] = worst;
    for (const auto& [name, value] : phases) state.counters[name] = value;
    state.counters["idle_ms"] = idleWorst;
}

BENCHMARK(BM_HeartbeatIdleHost)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeartbeatBusyHost)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
