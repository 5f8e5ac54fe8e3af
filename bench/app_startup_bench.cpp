// The tray application's start-up and idle cost. Start-up: process start to the tray icon shown,
// against a bare Qt program that shows one tray icon (this program run with --bare-tray) in the
// same run. Idle: CPU share, GUI-thread wake-ups and resident memory over the first minute with Mac
// connections on, and over the minute after the first 15 s with outside access on too, no window
// shown (a namespace LAN with no router answering, the application as the unprivileged test user),
// needs root.

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QSystemTrayIcon>
#include <QPixmap>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "app_bench_support.h"

namespace {

using namespace tovrelin;
using namespace tovrelin::bench;

// Xvfb and a tray host for the whole program.
Desktop& desktop() {
    static Desktop instance;
    return instance;
}

void BM_StartupToTrayIcon(benchmark::State& state, bool bare) {
    Desktop& d = desktop();
    double reported = 0;
    for (auto _ : state) {
        const std::string home = freshHome();
        const auto begin = std::chrono::steady_clock::now();
        {
            Child child(
                bare ? std::vector<std::string>{executablePath(), "--bare-tray"} : std::vector<std::string>{appPath()},
                {{"DISPLAY", d.display},
                 {"HOME", home},
                 {"QT_QPA_PLATFORM", "xcb"},
                 {"TOVRELIN_REPORT_STARTUP", "1"},
                 {"PATH", "/usr/bin:/bin"}});
            if (!child.until("tray icon shown")) {
                state.SkipWithError("no tray icon");
                break;
            }
            state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
            const auto at = child.buffer.find("after ");
            if (at != std::string::npos) reported += std::atof(child.buffer.c_str() + at + 6);
            state.PauseTiming();
        }
        fsys::remove_all(home);
        state.ResumeTiming();
    }
    state.counters["reported_s"] = benchmark::Counter(reported, benchmark::Counter::kAvgIterations);
}

// Clock ticks of user and system time of a process.
long cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) utime = std::stol(field);
        if (index == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

// Times the GUI thread (the process's first) was switched in: each is a wake-up.
long guiWakeups(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status");
    std::string line;
    long total = 0;
    while (std::getline(in, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
            total += std::atol(line.c_str() + line.find(':') + 1);
        }
    }
    return total;
}

void BM_IdleMinute(benchmark::State& state, bool outsideAccess) {
    const passwd* user = ::getpwnam("tovrelin-test");
    if (::geteuid() != 0 || !user) {
        state.SkipWithError("needs root and the test user (scripts/test-setup)");
        for (auto _ : state) {
        }
        return;
    }
    Desktop& d = desktop();
    const std::string stem = "tvb" + std::to_string(::getpid());
    const std::string host = stem + "h", peer = stem + "p";
    run("ip netns add " + host + " && ip netns add " + peer + " && ip link add " + host + " netns " + host +
        " type veth peer name " + peer + " netns " + peer + " && ip -n " + host + " addr add 192.168.77.1/24 dev " +
        host + " && ip -n " + peer + " addr add 192.168.77.2/24 dev " + peer + " && ip -n " + host + " link set " +
        host + " up && ip -n " + peer + " link set " + peer + " up && ip -n " + host + " link set lo up && ip -n " +
        host + " route add default via 192.168.77.2 && ip -n " + peer + " link set " + peer +
        " address 02:00:00:00:77:02 && ip -n " + host + " neigh replace 192.168.77.2 lladdr 02:00:00:00:77:02 dev " +
        host + " nud permanent");
    const std::string home = freshHome();
    ::chmod(home.c_str(), 0755);
    fsys::create_directories(home + "/.config/Tovrelin");
    if (outsideAccess) {
        // This router is one the user allowed outside access on before: the mapping starts at
        // once (and, with nothing answering on the gateway, keeps retrying).
        const std::string direct = home + "/Library/Application Support/Tovrelin/Direct";
        fsys::create_directories(direct);
        for (const auto& folder : {home + "/Library", home + "/Library/Application Support",
                                   home + "/Library/Application Support/Tovrelin", direct}) {
            ::chmod(folder.c_str(), 0700);
        }
        std::string fingerprint =
            run("printf %s 'IPv4.Router=192.168.77.2;IPv4.RouterHardwareAddress=02:00:00:00:77:02' | sha256sum");
        fingerprint = fingerprint.substr(0, fingerprint.find(' '));
        std::ofstream(direct + "/router-networks.json") << "[\"" << fingerprint << "\"]";
        ::chmod((direct + "/router-networks.json").c_str(), 0600);
    }
    std::ofstream(home + "/.config/Tovrelin/defaults.json")
        << R"({"direct.sharingWanted":true,"direct.remoteWanted":)" << (outsideAccess ? "true" : "false")
        << R"(,"directMac.onboardingFinished":true,"loginItem.decided":true})";
    run("chown -R " + std::to_string(user->pw_uid) + ":" + std::to_string(user->pw_gid) + " " + home);
    for (auto _ : state) {
        Child app({"/usr/bin/ip", "netns", "exec", host, "setpriv", "--reuid=" + std::to_string(user->pw_uid),
                   "--regid=" + std::to_string(user->pw_gid), "--clear-groups", "env", "-i", "HOME=" + home,
                   "DISPLAY=" + d.display, "QT_QPA_PLATFORM=xcb", "TOVRELIN_REPORT_STARTUP=1",
                   "PATH=/usr/bin:/bin:/usr/sbin:/sbin", appPath()},
                  {});
        if (!app.until("tray icon shown")) {
            state.SkipWithError("no tray icon");
            break;
        }
        const pid_t pid = app.process.pid();
        // With outside access the first seconds set up the mapping and the punch path: what is
        // measured is the idle state after them.
        if (outsideAccess) std::this_thread::sleep_for(std::chrono::seconds(15));
        const long before = cpuTicks(pid);
        const long wakeupsBefore = guiWakeups(pid);
        std::this_thread::sleep_for(std::chrono::seconds(60));
        const long after = cpuTicks(pid);
        state.counters["gui_wakeups_per_s"] = double(guiWakeups(pid) - wakeupsBefore) / 60.0;
        const bool sharing = fsys::exists(home + "/Library/Application Support/Tovrelin/Direct/sshd_config");
        state.counters["cpu_percent"] = 100.0 * double(after - before) / double(::sysconf(_SC_CLK_TCK)) / 60.0;
        state.counters["rss_MiB"] = double(residentKiB(pid)) / 1024.0;
        state.counters["sharing"] = sharing ? 1 : 0;
    }
    run("ip netns delete " + host + "; ip netns delete " + peer);
    fsys::remove_all(home);
}

BENCHMARK_CAPTURE(BM_StartupToTrayIcon, bare_qt_tray, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK_CAPTURE(BM_StartupToTrayIcon, tovrelin, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK_CAPTURE(BM_IdleMinute, sharing_on, false)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_IdleMinute, outside_access_on, true)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--bare-tray") {
        QApplication application(argc, argv);
        QPixmap image(22, 22);
        image.fill(Qt::darkGray);
        QSystemTrayIcon icon{QIcon(image)};
        icon.show();
        std::fprintf(stderr, "tray icon shown\n");
        return application.exec();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
