// The deliverer runs one pass every 2 s on a queue of its own, so a pass must stay far below
// that, and the main loop must not feel it. Goals: an idle pass over 500 stored 32-device jobs
// within 0.3 s, a pass of the 32-device drain within 1 s, a heartbeat late by at most 20 ms.
// Measured against the in-memory cloud database, with real files in a temporary folder:
//   - the baseline: sealing one event for 32 devices, nothing else;
//   - one pass that seals and saves one event for 32 devices;
//   - draining 500 queued events (20 per pass, so 25 passes), for 1 and for 32 devices; the
//     "per_pass" counter gives the mean time of one of those passes. With 32 devices the folder
//     fills with 32-device jobs, and every pass checks each of their devices again;
//   - the two pieces the sweep repeats per stored job and per delivery;
//   - an idle pass over 500 stored 32-device jobs, as after a burst: every device of every job is
//     checked again, every 2 s for a day;
//   - the worst lateness of a main-loop heartbeat (a call every 10 ms) while the running deliverer
//     sweeps 500 stored jobs and delivers a few new events.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include <benchmark/benchmark.h>

#include "base/base64.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/main_loop.h"
#include "platform/cloud/testing/fake_cloud_database.h"
#include "task_delivery/mac_cloud_task_notifications.h"
#include "terminal/cloud_task_delivery_queue.h"
#include "terminal/cloud_task_envelope.h"
#include "terminal/cloud_task_mac_store.h"

namespace {

using namespace tovrelin;
using namespace tovrelin::terminal;
namespace fsys = std::filesystem;

const std::string kSession = "tovrelin-claude-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

std::string sshKeyLine(const crypto::Ed25519PublicKey& key) {
    const std::string_view type = "ssh-ed25519";
    const Bytes raw = key.raw();
    Bytes blob;
    blob.reserve(4 + type.size() + 4 + raw.size());
    for (std::uint8_t byte : {0, 0, 0, 11}) blob.push_back(byte);
    blob.insert(blob.end(), type.begin(), type.end());
    for (std::uint8_t byte : {0, 0, 0, 32}) blob.push_back(byte);
    blob.insert(blob.end(), raw.begin(), raw.end());
    return "ssh-ed25519 " + base64Encode(blob);
}

struct Device {
    Uuid id = Uuid::random();
    crypto::Ed25519PrivateKey sshKey = crypto::Ed25519PrivateKey::generate();
    crypto::X25519PrivateKey recipientKey = crypto::X25519PrivateKey::generate();
    Uuid recipientID = Uuid::random();
};

// A home of its own with `count` paired and registered devices, and a deliverer over it.
struct Setup {
    fsys::path root;
    ManualClock clock;
    cloud::FakeCloudDatabase database;
    MainLoop loop;
    std::shared_ptr<InMemoryCloudTaskSigningKeys> keys = std::make_shared<InMemoryCloudTaskSigningKeys>();
    std::vector<Device> devices;
    Uuid macID = Uuid::random();
    std::unique_ptr<CloudTaskMacStore> store;
    std::unique_ptr<TaskPushStore> tasks;
    std::unique_ptr<task_delivery::MacCloudTaskNotifications> deliverer;
    int turn = 0;

    explicit Setup(std::size_t count) : devices(count) {
        std::string pattern = (fsys::temp_directory_path() / "delivery-bench-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        store =
            std::make_unique<CloudTaskMacStore>((root / "notifications").string(), (root / "direct").string(), keys);
        tasks = std::make_unique<TaskPushStore>((root / "tasks").string());
        store->prepareIdentity();
        Json list = Json::array();
        for (const Device& device : devices) {
            list.push_back({{"id", device.id.string()}, {"publicKey", sshKeyLine(device.sshKey.publicKey())}});
        }
        store->registry().write(Json{{"macID", macID.string()}, {"devices", list}}, "registry.json");
        const double now = clock.wallSinceReference();
        for (const Device& device : devices) {
            CloudTaskRegistration registration(
                macID, device.id, device.recipientID, device.recipientKey.publicKey().raw(),
                sshKeyLine(device.sshKey.publicKey()), CloudTaskRegistration::Action::enable, device.sshKey, now - 60);
            store->registerDevice(registration, now);
        }
        task_delivery::MacCloudTaskEnvironment environment;
        environment.clock = &clock;
        environment.cloudEnabled = [] { return true; };
        environment.language = [] { return language::AppLanguage::english; };
        environment.notificationRoot = (root / "notifications").string();
        environment.registryRoot = (root / "direct").string();
        environment.taskRoot = (root / "tasks").string();
        environment.signingKeys = keys;
        deliverer = std::make_unique<task_delivery::MacCloudTaskNotifications>(loop, database, environment);
    }
    ~Setup() {
        // A pass the deliverer let finish still uses the folders.
        std::shared_future<void> finished = deliverer->finished();
        deliverer.reset();
        finished.wait();
        std::error_code ignored;
        fsys::remove_all(root, ignored);
    }

    void queue(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            // A turn of its own for every event, so that none is a repeat.
            TaskPushEvent event(kSession, TaskPushKind::completed, "turn-" + std::to_string(++turn),
                                clock.wallSinceReference() - 1, Uuid::random());
            tasks->write(event, "cloud-event-" + event.id.string() + ".json");
        }
    }
    // Drains what is queued, one pass at a time.
    void drain() {
        while (!tasks->names("cloud-event-").empty()) {
            clock.advance(2);
            deliverer->deliver();
        }
    }
    // Back to no jobs and no records, so that every iteration starts alike.
    void clear() {
        const TaskPushStore& jobs = deliverer->queue().files();
        for (const std::string& name : jobs.names("job-")) jobs.remove(name);
        for (const std::string& name : database.recordNames()) database.remove(name);
    }
};

void BM_SealFor32DevicesBaseline(benchmark::State& state) {
    Setup setup(32);
    const crypto::Ed25519PrivateKey sender = setup.store->senderKey();
    const double now = setup.clock.wallSinceReference();
    TaskPushEvent event(kSession, TaskPushKind::completed, std::string("turn"), now - 1, Uuid::random());
    for (auto _ : state) {
        const Uuid record = Uuid::random();
        for (const Device& device : setup.devices) {
            CloudTaskEnvelope::Payload payload(setup.macID, event, now);
            benchmark::DoNotOptimize(CloudTaskEnvelope::seal(
                payload, device.recipientID, device.recipientKey.publicKey().raw(), sender, record, now));
        }
    }
}
BENCHMARK(BM_SealFor32DevicesBaseline)->Unit(benchmark::kMillisecond);

// What the sweep repeats for every delivery of every stored job.
void BM_OneAuthorizationCheck(benchmark::State& state) {
    Setup setup(32);
    const auto recipients = setup.store->recipients(setup.clock.wallSinceReference());
    for (auto _ : state) {
        benchmark::DoNotOptimize(setup.store->isAuthorized(recipients.back(), setup.clock.wallSinceReference()));
    }
}
BENCHMARK(BM_OneAuthorizationCheck)->Unit(benchmark::kMicrosecond);

void BM_ReadOneJobOf32Deliveries(benchmark::State& state) {
    Setup setup(32);
    setup.queue(1);
    setup.deliverer->deliver();
    const TaskPushStore& jobs = setup.deliverer->queue().files();
    const std::string name = jobs.names("job-").at(0);
    for (auto _ : state) {
        auto job = jobs.read<CloudTaskDeliveryJob>(name);
        job.validate();
        benchmark::DoNotOptimize(job);
    }
}
BENCHMARK(BM_ReadOneJobOf32Deliveries)->Unit(benchmark::kMicrosecond);

void BM_PassSealsAndSavesFor32Devices(benchmark::State& state) {
    Setup setup(32);
    for (auto _ : state) {
        state.PauseTiming();
        setup.clear();
        setup.queue(1);
        setup.clock.advance(2);
        state.ResumeTiming();
        setup.deliverer->deliver();
    }
    if (setup.database.recordNames().size() != 1) state.SkipWithError("the pass saved no record");
}
BENCHMARK(BM_PassSealsAndSavesFor32Devices)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PassesDrain500QueuedEvents(benchmark::State& state) {
    Setup setup(static_cast<std::size_t>(state.range(0)));
    int passes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        setup.clear();
        setup.queue(500);
        state.ResumeTiming();
        while (!setup.tasks->names("cloud-event-").empty()) {
            setup.clock.advance(2);
            setup.deliverer->deliver();
            ++passes;
        }
    }
    if (setup.database.recordNames().size() != 500) state.SkipWithError("not every event was saved");
    state.counters["passes"] = benchmark::Counter(passes, benchmark::Counter::kAvgIterations);
    state.counters["per_pass"] = benchmark::Counter(passes, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PassesDrain500QueuedEvents)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

double processCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// After a burst the folder holds 500 delivered jobs of 32 devices; a pass with nothing queued
// still checks each of their devices. The pass runs on the delivery queue while this thread
// waits, so the process's CPU time over the pass is the pass's own; "cpu_ms" and "wall_ms" are
// per pass, each against the 300 ms goal in "cpu_of_goal" and "wall_of_goal". The same-run
// baseline, "reread_cpu_ms" and "reread_wall_ms", is the reading and checking of the 500 job files
// once, which every idle pass did before unchanged job files were known again; it is measured
// right after each pass, outside the timed part.
void BM_IdlePassOver500StoredJobsOf32Devices(benchmark::State& state) {
    Setup setup(32);
    setup.queue(500);
    setup.drain();
    const TaskPushStore& jobs = setup.deliverer->queue().files();
    const std::vector<std::string> names = jobs.names("job-");
    if (names.size() != 500) state.SkipWithError("the jobs were not made");
    // The files' state is remembered only once they are older than the file system's tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    double cpu = 0;
    double wall = 0;
    double rereadCpu = 0;
    double rereadWall = 0;
    for (auto _ : state) {
        state.PauseTiming();
        setup.clock.advance(2);
        state.ResumeTiming();
        const double cpuBefore = processCpuSeconds();
        const auto wallBefore = std::chrono::steady_clock::now();
        setup.deliverer->deliver();
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        cpu += processCpuSeconds() - cpuBefore;
        state.PauseTiming();
        const double rereadCpuBefore = processCpuSeconds();
        const auto rereadWallBefore = std::chrono::steady_clock::now();
        for (const std::string& name : names) {
            auto job = jobs.read<CloudTaskDeliveryJob>(name);
            job.validate();
            benchmark::DoNotOptimize(job);
        }
        rereadWall += std::chrono::duration<double>(std::chrono::steady_clock::now() - rereadWallBefore).count();
        rereadCpu += processCpuSeconds() - rereadCpuBefore;
        state.ResumeTiming();
    }
    if (jobs.names("job-").size() != 500) state.SkipWithError("a job was swept");
    const double passes = static_cast<double>(state.iterations());
    state.counters["cpu_ms"] = cpu / passes * 1000;
    state.counters["wall_ms"] = wall / passes * 1000;
    state.counters["cpu_of_goal"] = cpu / passes / 0.3;
    state.counters["wall_of_goal"] = wall / passes / 0.3;
    state.counters["reread_cpu_ms"] = rereadCpu / passes * 1000;
    state.counters["reread_wall_ms"] = rereadWall / passes * 1000;
}
BENCHMARK(BM_IdlePassOver500StoredJobsOf32Devices)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// A call every 10 ms on the main loop; its worst lateness is how long the loop was kept busy.
struct Heartbeat {
    static constexpr std::chrono::milliseconds kPeriod{10};
    MainLoop& loop;
    DelayedCall call;
    std::chrono::steady_clock::time_point due;
    std::atomic<double> worstMilliseconds{0};
    std::atomic<bool> stopped{false};

    explicit Heartbeat(MainLoop& loop) : loop(loop) {}
    void arm() {
        due = std::chrono::steady_clock::now() + kPeriod;
        call = DelayedCall(loop.context(), kPeriod, [this] { beat(); });
    }
    void beat() {
        const double late = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - due).count();
        worstMilliseconds = std::max(worstMilliseconds.load(), late);
        if (!stopped) arm();
    }
};

// The same heartbeat with no deliverer: what the machine's own scheduling costs it, for comparison.
void BM_MainLoopHeartbeatAlone(benchmark::State& state) {
    MainLoop loop;
    for (auto _ : state) {
        Heartbeat heartbeat(loop);
        loop.start("bench-main");
        loop.post([&] { heartbeat.arm(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(4800));
        std::atomic<bool> stopped{false};
        loop.post([&] {
            heartbeat.stopped = true;
            heartbeat.call.cancel();
            stopped = true;
        });
        while (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        loop.stop();
        state.counters["worst_heartbeat_ms"] = heartbeat.worstMilliseconds.load();
    }
}
BENCHMARK(BM_MainLoopHeartbeatAlone)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The running deliverer after a burst: 500 stored jobs of 32 devices, and 10 new events.
void BM_MainLoopHeartbeatDuringPasses(benchmark::State& state) {
    Setup setup(32);
    setup.queue(500);
    setup.drain();
    for (auto _ : state) {
        setup.queue(10);
        Heartbeat heartbeat(setup.loop);
        setup.loop.start("bench-main");
        setup.loop.post([&] {
            heartbeat.arm();
            setup.deliverer->start();
        });
        // The new events, then two idle passes over the stored jobs.
        const auto began = std::chrono::steady_clock::now();
        while (!setup.tasks->names("cloud-event-").empty() &&
               std::chrono::steady_clock::now() - began < std::chrono::seconds(60)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(4500));
        std::atomic<bool> stopped{false};
        setup.loop.post([&] {
            heartbeat.stopped = true;
            heartbeat.call.cancel();
            setup.deliverer->stop();
            stopped = true;
        });
        while (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        setup.loop.stop();
        state.counters["worst_heartbeat_ms"] = heartbeat.worstMilliseconds.load();
        if (!setup.tasks->names("cloud-event-").empty()) state.SkipWithError("the new events were not delivered");
    }
}
BENCHMARK(BM_MainLoopHeartbeatDuringPasses)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
