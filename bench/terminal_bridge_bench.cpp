// The bridge tool runs on every hook of the AI tools, so its start-up is paid on each one: one
// `TovrelinTaskBridge hook` run, against /bin/true in the same run, for a hook that reports
// nothing and for one that queues an event; and sealing one delivery job for 32 devices.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/app_info.h"
#include "base/crypto.h"
#include "terminal/cloud_task_delivery_queue.h"
#include "terminal/task_push_store.h"

// Three of the benchmarks spawn a real process through one helper, which pipes the hook's JSON to
// it, waits, and returns the processor time of that child alone. The callers add these times up
// and report the mean per iteration beside the wall time. The bridge runs get a temporary home
// folder through HOME, and the queueing case must write its status file there before the first
// run. The job benchmark stays in this process and deletes its job file, untimed, after each
// iteration.
extern char** environ;

namespace {

using namespace tovrelin;
using namespace tovrelin::terminal;
namespace fsys = std::filesystem;

const std::string kSession = "tovrelin-claude-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

std::string bridgePath() {
    // <build>/bench/<this program> -> <build>/Tovrelin.app/Contents/Resources/Tools/TovrelinTaskBridge
    return (fsys::path(executablePath()).parent_path().parent_path() / "Tovrelin.app" / "Contents" / "Resources" /
            "Tools" / "TovrelinTaskBridge")
        .string();
}

// Owns a fresh temporary folder and deletes it with all its contents at the end of the scope, so a
// copy would delete it early.
struct Home {
    fsys::path path;
    Home() {
        // mkdtemp overwrites the six X's in place, so it needs a writable string.
        std::string pattern = (fsys::temp_directory_path() / "bridge-bench-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~Home() { fsys::remove_all(path); }
    // The queueing benchmark writes its status file and looks for event files here, so this path
    // has to agree with the one the bridge derives from HOME.
    fsys::path tasks() const { return path / "Library" / "Application Support" / "Tovrelin" / "TaskPush"; }
};

// Runs the program with the given input on standard input and waits for it.
double runOnce(benchmark::State& state, const std::string& program, const std::vector<std::string>& arguments,
               const std::string& input, const std::vector<std::string>& environment) {
    int fds[2];
    // Close-on-exec keeps the child from inheriting the write end of its own input, which would
    // stop it from ever seeing the end. The copy made on descriptor 0 does not carry the flag and
    // stays open.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        state.SkipWithError("pipe");
        return 0;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    // The arrays only borrow the strings' characters, so the strings must outlive the spawn call;
    // both arrays end in a null pointer.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    // The error comes back as the return value, not in errno. PATH is not searched, so the program
    // needs its full path.
    int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    if (error != 0) {
        ::close(fds[1]);
        state.SkipWithError(("cannot start " + program).c_str());
        return 0;
    }
    // Input is sent in one write, and a short write counts as a failure. Closing the pipe before
    // the wait gives the child its end of input; otherwise a child reading to the end would never
    // exit.
    if (!input.empty() && ::write(fds[1], input.data(), input.size()) != ssize_t(input.size())) {
        state.SkipWithError("write");
    }
    ::close(fds[1]);
    int status = 0;
    // User and system time are summed in microseconds: 900 user and 400 system give 1300.
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("non-zero exit");
    // The child's own processor time: on a busy machine a steadier figure than the wall time.
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// The total is divided by the iteration count: 3000 over 2 runs shows 1500.
void reportChildTime(benchmark::State& state, double totalMicroseconds) {
    state.counters["child_cpu_us"] = benchmark::Counter(totalMicroseconds, benchmark::Counter::kAvgIterations);
}

void BM_BinTrue(benchmark::State& state) {
    double child = 0;
    for (auto _ : state) child += runOnce(state, "/bin/true", {}, "", {"PATH=/usr/bin:/bin"});
    reportChildTime(state, child);
}
// The work happens in a child, so this process's own processor time would miss it; wall time is
// used instead.
BENCHMARK(BM_BinTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BridgeHookReportsNothing(benchmark::State& state) {
    state.SetLabel("baseline=BM_BinTrue/real_time");
    Home home;
    const std::string bridge = bridgePath();
    const std::vector<std::string> env = {"HOME=" + home.path.string(), "PATH=/usr/bin:/bin"};
    double child = 0;
    for (auto _ : state) {
        child += runOnce(state, bridge, {"hook", kSession, "claude"}, R"({"hook_event_name":"SessionStart"})", env);
    }
    reportChildTime(state, child);
}
BENCHMARK(BM_BridgeHookReportsNothing)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BridgeHookQueuesEvent(benchmark::State& state) {
    state.SetLabel("baseline=BM_BinTrue/real_time");
    Home home;
    // Written once for all runs: its name lacks "event-", so the cleanup below leaves it in place.
    TaskPushStore(home.tasks().string()).write(std::map<std::string, bool>{{"enabled", true}}, "cloud-status.json");
    const std::string bridge = bridgePath();
    const std::vector<std::string> env = {"HOME=" + home.path.string(), "PATH=/usr/bin:/bin"};
    double child = 0;
    for (auto _ : state) {
        child += runOnce(state, bridge, {"hook", kSession, "claude"}, R"({"hook_event_name":"Stop"})", env);
        state.PauseTiming();
        // Keep the queue empty so every run does the same work.
        for (const auto& entry : fsys::directory_iterator(home.tasks())) {
            // Matches anywhere in the name, so "cloud-event-" files go too.
            if (entry.path().filename().string().find("event-") != std::string::npos) fsys::remove(entry.path());
        }
        state.ResumeTiming();
    }
    reportChildTime(state, child);
}
BENCHMARK(BM_BridgeHookQueuesEvent)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PrepareJobFor32Devices(benchmark::State& state) {
    Home home;
    CloudTaskDeliveryQueue queue((home.path / "notifications").string());
    crypto::Ed25519PrivateKey sender = crypto::Ed25519PrivateKey::generate();
    const double now = 800'000'000;
    std::vector<CloudTaskRegistration> recipients;
    for (int i = 0; i < 32; ++i) {
        CloudTaskRegistration r;
        r.macID = Uuid::random();
        // The first registration keeps its random id and the other 31 copy it, so all devices
        // belong to one Mac.
        if (!recipients.empty()) r.macID = recipients.front().macID;
        r.deviceID = Uuid::random();
        r.recipientID = Uuid::random();
        r.recipientKey = crypto::X25519PrivateKey::generate().publicKey().raw();
        r.devicePublicKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKnown";
        r.action = CloudTaskRegistration::Action::enable;
        r.createdAt = now - 60;
        // Filler of an Ed25519 signature's length; only the recipient key comes from a real key
        // pair.
        r.signature = Bytes(64, 1);
        recipients.push_back(r);
    }
    const Uuid channel = Uuid::random();
    for (auto _ : state) {
        // A new event id and an empty deduplicator each time, so no iteration counts as a repeat.
        TaskPushEvent event(kSession, TaskPushKind::completed, std::nullopt, now, Uuid::random());
        TaskPushDeduplicator deduplicator;
        auto job = queue.prepare(
            event, recipients, [&] { return sender; }, deduplicator, channel, now);
        if (!job) state.SkipWithError("no job");
        state.PauseTiming();
        queue.files().remove(CloudTaskDeliveryJob::fileName(event.id));
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PrepareJobFor32Devices)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
