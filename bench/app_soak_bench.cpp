// The tray application's resident memory over a long session: one device paired through the
// first-run QR (the device-side pairing peer, approved with the offered access) and kept logged in
// through the LAN front door, its login forwarding a port of the device to the screen service as
// the phone reaches the screen, and one viewer through that login streaming the H.264 picture and
// acknowledging every frame, while another X client keeps painting the screen (a 200×200 square
// every 50 ms). VmRSS (and the anonymous part of it)
// is sampled about every minute after a warm-up, over TOVRELIN_SOAK_SECONDS (default 120, so that
// `./build.sh bench` stays short; the hour-long run sets 3600).
//
// Baseline, measured at the same time, sampled the same way: a second instance of the application
// on its own X server (painted the same way), session bus, home and namespace LAN, with Mac
// connections and screen sharing on but no device and no viewer: what the application's memory
// does when nothing that could leak is going on. Reported: VmRSS at the start of the steady state
// and at its end, the growth and the slope over the last half (least squares, MiB per hour) of
// both, and growth_over_baseline (our growth over the idle instance's, when that one grew).
// Streaming keeps encoder and frame buffers, so the levels differ; what matters is that ours does
// not keep growing. The viewer's frame count shows that the stream, and the login it goes through,
// went on all along.
//
// BM_IdleWakeupsAndCpu: the process at rest: outside access off, on with a router that does not
// answer, on with a router that maps the port, and after a first-run window that showed its QR was
// closed (see there).
//
// Needs root (namespaces), the test user of scripts/test-setup, Xvfb, trayer, xdotool, ImageMagick's
// import, zbarimg and ssh.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "app_bench_support.h"
#include "base/json.h"
#include "base/testing/miniupnpd.h"
#include "base/testing/netns.h"
#include "platform/desktop/testing/x11_test_server.h"

namespace {

using namespace tovrelin;
using namespace tovrelin::bench;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr int kWidth = 1280;
constexpr int kHeight = 900;
constexpr const char* kUser = "tovrelin-test";
// Where the device forwards the screen service to, on its own loopback.
constexpr int kForwardedPort = 47000;

std::string readText(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// One instance of the application as the test user, in the host side of its own namespace LAN,
// on its own X server with a tray host and its own session bus.
struct Instance {
    const passwd* user;
    tovrelin::testing::NetnsLan lan;
    Desktop desktop;
    std::string folder;
    std::string home;
    std::string runtime;
    std::optional<tovrelin::testing::PrivateSessionBus> bus;
    std::unique_ptr<Child> app;

    // The home lies inside the test user's own: sshd takes the approved keys only from a path
    // whose folders no other user may write to, up to the user's home.
    Instance(const passwd* account, const std::string& defaults)
        : user(account), folder(madeFolder(account)), home(folder + "/home"), runtime(folder + "/run") {
        runCommandOrThrow({"ip", "-n", lan.host().ns, "route", "add", "default", "via", lan.peer().address});
        ::chmod(folder.c_str(), 0755);
        fsys::create_directories(home + "/.config/Tovrelin");
        fsys::create_directories(runtime);
        ::chmod(home.c_str(), 0700);
        ::chmod(runtime.c_str(), 0700);
        std::ofstream(home + "/.config/Tovrelin/defaults.json") << defaults;
        run("chown -R " + std::to_string(user->pw_uid) + ":" + std::to_string(user->pw_gid) + " " + home + " " +
            runtime);
        bus.emplace("unix:path=" + runtime + "/bus", ProcessCredentials{user->pw_uid, user->pw_gid});
    }
    ~Instance() {
        app.reset();
        router.reset();
        bus.reset();
        fsys::remove_all(folder);
    }

    static std::string madeFolder(const passwd* account) {
        std::string pattern = std::string(account->pw_dir) + "/soak-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp in " + std::string(account->pw_dir));
        return pattern;
    }

    static void runCommandOrThrow(const std::vector<std::string>& argv) {
        const auto result = tovrelin::testing::runCommand(argv);
        if (result.exitCode != 0) throw std::runtime_error(argv[0] + " failed: " + result.output);
    }

    bool start() {
        app = std::make_unique<Child>(
            std::vector<std::string>{
                "/usr/bin/ip", "netns", "exec", lan.host().ns, "setpriv", "--reuid=" + std::to_string(user->pw_uid),
                "--regid=" + std::to_string(user->pw_gid), "--clear-groups", "env", "-i", "HOME=" + home,
                "DISPLAY=" + desktop.display, "DBUS_SESSION_BUS_ADDRESS=" + bus->address(),
                "XDG_RUNTIME_DIR=" + runtime, "QT_QPA_PLATFORM=xcb", "TOVRELIN_REPORT_STARTUP=1",
                "PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C.UTF-8", appPath()},
            Environment{});
        return app->until("tray icon shown", 60s);
    }

    // The application's own process: the child of ip, setpriv and env, which each exec the next.
    pid_t pid() const { return app->process.pid(); }

    tovrelin::testing::CommandResult x(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"env", "DISPLAY=" + desktop.display});
        return tovrelin::testing::runCommand(argv);
    }

    bool waitForWindow(const std::string& name) const {
        for (int i = 0; i < 200; ++i) {
            if (x({"xdotool", "search", "--onlyvisible", "--name", name}).exitCode == 0) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    void key(const std::string& name) const { x({"xdotool", "key", name}); }

    // Asks the window of that name to close, as a window manager's close button does.
    bool closeWindow(const std::string& name) const {
        const auto found = x({"xdotool", "search", "--onlyvisible", "--name", name});
        if (found.exitCode != 0 || found.output.empty()) return false;
        desktop::testing::requestClose(desktop.display, std::stoul(found.output.substr(0, found.output.find('\n'))));
        for (int i = 0; i < 100; ++i) {
            if (x({"xdotool", "search", "--onlyvisible", "--name", name}).exitCode != 0) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // Outside access on this network was allowed before: the router (the LAN's peer, with a fixed
    // hardware address) is on the approved list, so switching outside access on maps a port.
    void approveRouter() {
        const std::string mac = "02:00:00:00:77:02";
        runCommandOrThrow({"ip", "-n", lan.peer().ns, "link", "set", lan.peer().interface, "address", mac});
        runCommandOrThrow({"ip", "-n", lan.host().ns, "neigh", "replace", lan.peer().address, "lladdr", mac, "dev",
                           lan.host().interface, "nud", "permanent"});
        const std::string signature = "IPv4.Router=" + lan.peer().address + ";IPv4.RouterHardwareAddress=" + mac;
        std::string fingerprint =
            tovrelin::testing::runCommand({"sh", "-c", "printf %s \"$0\" | sha256sum", signature}).output;
        fingerprint = fingerprint.substr(0, fingerprint.find(' '));
        fsys::create_directories(direct());
        std::ofstream(direct() + "router-networks.json") << "[\"" << fingerprint << "\"]";
        ::chmod((direct() + "router-networks.json").c_str(), 0600);
        for (std::string at = direct(); at.size() > home.size(); at = fsys::path(at).parent_path().string()) {
            ::chmod(at.c_str(), 0700);
        }
        run("chown -R " + std::to_string(user->pw_uid) + ":" + std::to_string(user->pw_gid) + " " + home);
    }

    // miniupnpd as the LAN's router, its outside side a veth end with a public address (its other
    // end beside it, so that the link is up): it maps the port the application asks for.
    void answerAsRouter() {
        const tovrelin::testing::NetnsSide wan{lan.peer().ns, "wan0", "100.128.77.1"};
        runCommandOrThrow({"ip", "-n", wan.ns, "link", "add", wan.interface, "type", "veth", "peer", "name", "wan1"});
        runCommandOrThrow({"ip", "-n", wan.ns, "addr", "add", wan.address + "/24", "dev", wan.interface});
        for (const char* end : {"wan0", "wan1"}) runCommandOrThrow({"ip", "-n", wan.ns, "link", "set", end, "up"});
        fsys::create_directories(folder + "/router");
        router.emplace(lan, lan.peer(), wan, folder + "/router", 3600);
    }
    // What the router has mapped, one line a mapping.
    std::string leases() const { return readText(folder + "/router/leases"); }
    std::optional<tovrelin::testing::Miniupnpd> router;

    // The QR on screen, read whole.
    std::optional<std::string> scanScreen() const {
        const std::string shot = folder + "/screen.png";
        for (int i = 0; i < 50; ++i) {
            x({"import", "-window", "root", shot});
            const auto result = tovrelin::testing::runCommand({"zbarimg", "-q", "--nodbus", "--raw", shot});
            const std::string text = trimmed(result.output);
            if (result.exitCode == 0 && !text.empty() && text.find('\n') == std::string::npos) return text;
            std::this_thread::sleep_for(200ms);
        }
        return std::nullopt;
    }

    std::string direct() const { return home + "/Library/Application Support/Tovrelin/Direct/"; }
};

// What stays connected to the measured instance.
struct Session {
    std::unique_ptr<Child> login;
    std::unique_ptr<Child> viewer;
};

// Pairs a device through the first-run window, logs it in through the door and starts a viewer;
// the error, if any, in `error`.
std::optional<Session> connect(Instance& ours, std::string& error) {
    const auto fail = [&](const std::string& why) -> std::optional<Session> {
        error = why;
        return std::nullopt;
    };
    if (!ours.waitForWindow("^Tovrelin Setup$")) return fail("no first-run window");
    ours.key("Return");  // Mac connections on, a pairing with its QR
    const auto invitation = ours.scanScreen();
    if (!invitation) return fail("no QR on screen");

    const std::string key = ours.folder + "/device-key";
    tovrelin::testing::runCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key});
    Child peer({"/usr/bin/ip", "netns", "exec", ours.lan.peer().ns, toolPath("pairing_peer"), "--invitation",
                *invitation, "--name", "Soak iPad", "--kind", "iPad", "--public-key-file", key + ".pub",
                "--poll-interval-ms", "300", "--polls", "200"},
               {});
    if (!peer.until("state waiting", 60s)) return fail("pairing: " + peer.buffer);
    std::this_thread::sleep_for(500ms);
    ours.key("Return");  // approve with the offered access
    if (!peer.until("state finished", 60s)) return fail("pairing: " + peer.buffer);
    const std::size_t at = peer.buffer.find("registration ");
    const Json registration = parseJson(peer.buffer.substr(at + 13, peer.buffer.find('\n', at) - at - 13));
    std::this_thread::sleep_for(500ms);
    ours.key("Return");  // the first run is done

    const std::string port = std::to_string(registration["localPort"].get<int>());
    const std::string login =
        registration["profile"]["username"].get<std::string>() + "@" + registration["localHost"].get<std::string>();
    const Json stored = parseJson(readText(ours.direct() + "registry.json"));
    std::string device = stored["devices"][0]["id"].get<std::string>();
    for (char& c : device) c = char(std::tolower(static_cast<unsigned char>(c)));

    // As the phone reaches the screen: a login through the door that forwards a local port of the
    // device to the screen service, and the viewer through it. The files are rewritten whenever
    // the host renews the tokens, and the key is taken into use a moment after the pairing, so
    // each try reads them afresh and logs in again when the last login did not stay.
    Session session;
    for (int attempt = 0; attempt < 30; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(1s);
        Json endpoint, descriptor;
        try {
            endpoint = parseJson(readText(ours.direct() + "screen-" + device + ".json"));
            descriptor = parseJson(readText(ours.direct() + "screen-" + device + "-lan.json"));
        } catch (const std::exception&) {
            continue;
        }
        if (!endpoint.contains("port") || !descriptor["screen"].contains("token")) continue;
        const std::string token = endpoint["token"].get<std::string>();
        if (descriptor["screen"]["token"].get<std::string>() != token) continue;  // caught mid-rewrite
        if (!session.login || !session.login->process.running()) {
            session.login = std::make_unique<Child>(
                std::vector<std::string>{"/usr/bin/ip",
                                         "netns",
                                         "exec",
                                         ours.lan.peer().ns,
                                         "ssh",
                                         "-F",
                                         "/dev/null",
                                         "-i",
                                         key,
                                         "-p",
                                         port,
                                         "-N",
                                         "-L",
                                         "127.0.0.1:" + std::to_string(kForwardedPort) +
                                             ":127.0.0.1:" + std::to_string(endpoint["port"].get<int>()),
                                         "-o",
                                         "BatchMode=yes",
                                         "-o",
                                         "ExitOnForwardFailure=yes",
                                         "-o",
                                         "StrictHostKeyChecking=no",
                                         "-o",
                                         "UserKnownHostsFile=/dev/null",
                                         "-o",
                                         "ServerAliveInterval=30",
                                         login},
                Environment{});
            std::this_thread::sleep_for(2s);
            session.login->drain();
            if (!session.login->process.running()) {
                error = "ssh login: " + session.login->buffer;
                continue;
            }
        }
        session.viewer = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/ip", "netns", "exec", ours.lan.peer().ns, toolPath("screen_viewer"),
                                     std::to_string(kForwardedPort), token, "--stream", "0", "--wait", "10"},
            Environment{});
        if (session.viewer->until("frames ", 20s)) return session;
        error = "viewer: " + session.viewer->buffer;
    }
    return std::nullopt;
}

// Paints a moving square on each display until stopped.
void paint(const std::vector<std::string>& displays, std::atomic<bool>& stop) {
    std::vector<std::unique_ptr<desktop::testing::RootPainter>> painters;
    for (const auto& display : displays) painters.push_back(std::make_unique<desktop::testing::RootPainter>(display));
    for (int tick = 0; !stop; ++tick) {
        for (auto& painter : painters) {
            painter->fill(40 + (tick * 37) % (kWidth - 280), 40 + (tick * 23) % (kHeight - 280), 200, 200,
                          static_cast<unsigned long>(tick * 0x010203) & 0xffffff);
        }
        std::this_thread::sleep_for(50ms);
    }
}

struct Sample {
    double seconds;
    double rss, anon;          // ours, MiB
    double baseRss, baseAnon;  // the idle instance's, MiB
};

// Least-squares slope of `value` over the samples from `first` on, in MiB per hour.
double slopePerHour(const std::vector<Sample>& samples, std::size_t first, double Sample::*value) {
    const double n = static_cast<double>(samples.size() - first);
    if (n < 2) return 0;
    double st = 0, sv = 0, stt = 0, stv = 0;
    for (std::size_t i = first; i < samples.size(); ++i) {
        const double t = samples[i].seconds / 3600.0;
        st += t;
        sv += samples[i].*value;
        stt += t * t;
        stv += t * samples[i].*value;
    }
    const double denominator = n * stt - st * st;
    return denominator == 0 ? 0 : (n * stv - st * sv) / denominator;
}

long lastCount(const Child& child, const std::string& prefix) { return std::atol(child.lastLine(prefix).c_str()); }

void BM_ResidentMemoryWhileStreaming(benchmark::State& state) {
    const passwd* user = ::getpwnam(kUser);
    if (::geteuid() != 0 || !user) {
        state.SkipWithError("needs root and the test user (scripts/test-setup)");
        for (auto _ : state) {
        }
        return;
    }
    const char* configured = std::getenv("TOVRELIN_SOAK_SECONDS");
    const double duration = configured ? std::max(10.0, std::atof(configured)) : 120.0;
    const double interval = std::clamp(duration / 20, 5.0, 60.0);
    const double warmUp = std::clamp(duration / 10, 10.0, 60.0);

    for (auto _ : state) {
        Instance ours(user, R"({"remoteDesktop.viewAllowed":true})");
        Instance idle(user, R"({"direct.sharingWanted":true,"remoteDesktop.viewAllowed":true,)"
                            R"("directMac.onboardingFinished":true,"loginItem.decided":true})");
        if (!ours.start() || !idle.start()) {
            state.SkipWithError("no tray icon");
            break;
        }
        std::string error;
        auto session = connect(ours, error);
        if (!session) {
            state.SkipWithError(("no session: " + error).c_str());
            break;
        }
        std::atomic<bool> stop{false};
        std::thread painter([&] { paint({ours.desktop.display, idle.desktop.display}, stop); });

        std::vector<Sample> samples;
        long framesAtStart = 0;
        const auto begin = SteadyClock::now();
        const auto elapsed = [&] { return std::chrono::duration<double>(SteadyClock::now() - begin).count(); };
        std::string broken;
        double next = warmUp;
        while (broken.empty() && next <= warmUp + duration + 0.5) {
            for (Child* child : {ours.app.get(), idle.app.get(), session->login.get(), session->viewer.get()})
                child->drain();
            if (!ours.app->process.running() || !idle.app->process.running())
                broken = "an application ended";
            else if (!session->viewer->process.running())
                broken = "the viewer ended: " + session->viewer->buffer;
            else if (!session->login->process.running())
                broken = "the ssh login ended: " + session->login->buffer;
            if (!broken.empty() || elapsed() < next) {
                std::this_thread::sleep_for(200ms);
                continue;
            }
            const auto mib = [](long kib) { return double(kib) / 1024.0; };
            samples.push_back({next - warmUp, mib(residentKiB(ours.pid())), mib(statusField(ours.pid(), "RssAnon")),
                               mib(residentKiB(idle.pid())), mib(statusField(idle.pid(), "RssAnon"))});
            const long frames = lastCount(*session->viewer, "frames ");
            if (samples.size() == 1) framesAtStart = frames;
            std::fprintf(stderr, "soak %6.0f s: ours %.1f MiB (anon %.1f), idle %.1f MiB (anon %.1f), frames %ld\n",
                         samples.back().seconds, samples.back().rss, samples.back().anon, samples.back().baseRss,
                         samples.back().baseAnon, frames);
            next += interval;
            if (frames <= framesAtStart && samples.size() > 1) broken = "the stream stalled";
        }
        const long frames = lastCount(*session->viewer, "frames ") - framesAtStart;
        stop = true;
        painter.join();
        if (!broken.empty()) {
            state.SkipWithError(broken.c_str());
            break;
        }
        const Sample& first = samples.front();
        const Sample& last = samples.back();
        const std::size_t half = samples.size() / 2;
        state.counters["rss_start_MiB"] = first.rss;
        state.counters["rss_end_MiB"] = last.rss;
        state.counters["growth_MiB"] = last.rss - first.rss;
        state.counters["slope_MiB_per_h"] = slopePerHour(samples, half, &Sample::rss);
        state.counters["anon_growth_MiB"] = last.anon - first.anon;
        state.counters["baseline_rss_start_MiB"] = first.baseRss;
        state.counters["baseline_rss_end_MiB"] = last.baseRss;
        state.counters["baseline_growth_MiB"] = last.baseRss - first.baseRss;
        state.counters["baseline_slope_MiB_per_h"] = slopePerHour(samples, half, &Sample::baseRss);
        state.counters["baseline_anon_growth_MiB"] = last.baseAnon - first.baseAnon;
        // Our growth over the idle instance's; meaningless when the idle one did not grow.
        if (last.baseRss - first.baseRss >= 0.05) {
            state.counters["growth_over_baseline"] = (last.rss - first.rss) / (last.baseRss - first.baseRss);
        }
        state.counters["frames_per_s"] = double(frames) / std::max(1.0, last.seconds);
        state.counters["seconds"] = last.seconds;
        // The idle instance did run its sharing: its sshd configuration is written.
        state.counters["baseline_sharing"] = fsys::exists(idle.direct() + "sshd_config") ? 1 : 0;
    }
}

BENCHMARK(BM_ResidentMemoryWhileStreaming)->Iterations(1)->Unit(benchmark::kSecond);

// What the whole process does at rest: CPU time (user and system, from /proc/<pid>/stat) and
// wake-ups (context switches of all its threads, from /proc/<pid>/task/*/status) per second.
struct Rest {
    double cpuSeconds = 0;
    long switches = 0;
    std::map<std::string, long> byThread;  // "name (tid)" -> its switches
};

Rest rest(pid_t pid) {
    Rest now;
    const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    // The fields after the command name, which may hold blanks, counted from its closing bracket.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int index = 3; fields >> field && index <= 15; ++index) {
        if (index == 14 || index == 15) ticks += std::atol(field.c_str());  // utime, stime
    }
    now.cpuSeconds = double(ticks) / double(::sysconf(_SC_CLK_TCK));
    for (const auto& task : fsys::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::istringstream status(readText(task.path().string() + "/status"));
        std::string name;
        long switches = 0;
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Name:", 0) == 0) name = trimmed(line.substr(line.find_first_not_of(" \t", 5)));
            if (line.find("ctxt_switches:") != std::string::npos)
                switches += std::atol(line.c_str() + line.find(':') + 1);
        }
        now.switches += switches;
        now.byThread[name + " (" + task.path().filename().string() + ")"] = switches;
    }
    return now;
}

// The threads that woke most between two looks, as "name (tid) N/s", most first.
std::string busiestThreads(const Rest& before, const Rest& after, double seconds) {
    std::vector<std::pair<double, std::string>> rates;
    for (const auto& [thread, switches] : after.byThread) {
        const auto earlier = before.byThread.find(thread);
        const long woke = switches - (earlier == before.byThread.end() ? 0 : earlier->second);
        if (woke > 0) rates.emplace_back(double(woke) / seconds, thread);
    }
    std::sort(rates.rbegin(), rates.rend());
    std::string shown;
    for (std::size_t i = 0; i < rates.size() && i < 4; ++i) {
        char rate[32];
        std::snprintf(rate, sizeof rate, " %.2f/s", rates[i].first);
        shown += (i ? ", " : "") + rates[i].second + rate;
    }
    return shown;
}

// The idle figure: Mac connections on, no device, no window open, after a settling minute, over
// TOVRELIN_IDLE_SECONDS (default 60), in four instances side by side:
// - off: outside access off; the baseline the others are measured against, in the same run;
// - on: outside access on, the router not answering (the mapping is retried now and then);
// - mapped: outside access on a network allowed before, the router mapping the port;
// - first_run: a first start whose first-run window showed its QR and was closed.
// Goal: at most 0.2 % of one core each; cpu_over_goal is the largest share over that goal (at most
// 1 meets it). <case>_over_off is a case's CPU over the baseline's, <case>_wakeups_over_off the same
// for wake-ups.
void BM_IdleWakeupsAndCpu(benchmark::State& state) {
    const passwd* user = ::getpwnam(kUser);
    if (::geteuid() != 0 || !user) {
        state.SkipWithError("needs root and the test user (scripts/test-setup)");
        for (auto _ : state) {
        }
        return;
    }
    const char* configured = std::getenv("TOVRELIN_IDLE_SECONDS");
    const double duration = configured ? std::max(10.0, std::atof(configured)) : 60.0;
    constexpr double kGoalPercent = 0.2;
    const std::string common = R"("direct.sharingWanted":true,"loginItem.decided":true)";
    const std::string finished = common + R"(,"directMac.onboardingFinished":true)";

    for (auto _ : state) {
        Instance off(user, "{" + finished + "}");
        Instance on(user, "{" + finished + R"(,"direct.remoteWanted":true})");
        Instance mapped(user, "{" + finished + R"(,"direct.remoteWanted":true})");
        Instance firstRun(user, "{" + common + "}");
        mapped.approveRouter();
        mapped.answerAsRouter();
        const std::vector<std::pair<std::string, Instance*>> cases = {
            {"off", &off}, {"on", &on}, {"mapped", &mapped}, {"first_run", &firstRun}};
        bool started = true;
        for (const auto& [name, instance] : cases) started = started && instance->start();
        if (!started) {
            state.SkipWithError("no tray icon");
            break;
        }
        // The first-run window starts Mac connections and shows its QR, whose countdown runs; then
        // it is closed.
        if (!firstRun.waitForWindow("^Tovrelin Setup$")) {
            state.SkipWithError("no first-run window");
            break;
        }
        firstRun.key("Return");
        if (!firstRun.scanScreen() || !firstRun.closeWindow("^Tovrelin Setup$")) {
            state.SkipWithError("the first-run window did not show its QR and close");
            break;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(std::min(60.0, duration)));  // settled
        if (mapped.leases().empty()) {
            state.SkipWithError(("the router mapped no port: " + mapped.router->log()).c_str());
            break;
        }
        std::vector<Rest> before;
        for (const auto& entry : cases) before.push_back(rest(entry.second->pid()));
        const auto begin = SteadyClock::now();
        while (std::chrono::duration<double>(SteadyClock::now() - begin).count() < duration) {
            for (const auto& entry : cases) entry.second->app->drain();
            std::this_thread::sleep_for(1s);
        }
        const double seconds = std::chrono::duration<double>(SteadyClock::now() - begin).count();
        std::vector<double> percent, wakeups;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Rest after = rest(cases[i].second->pid());
            percent.push_back(100 * (after.cpuSeconds - before[i].cpuSeconds) / seconds);
            wakeups.push_back(double(after.switches - before[i].switches) / seconds);
            state.counters[cases[i].first + "_cpu_percent"] = percent.back();
            state.counters[cases[i].first + "_wakeups_per_s"] = wakeups.back();
            std::fprintf(stderr, "idle %s: %s\n", cases[i].first.c_str(),
                         busiestThreads(before[i], after, seconds).c_str());
        }
        for (std::size_t i = 1; i < cases.size(); ++i) {
            if (percent[0] > 0) state.counters[cases[i].first + "_over_off"] = percent[i] / percent[0];
            if (wakeups[0] > 0) state.counters[cases[i].first + "_wakeups_over_off"] = wakeups[i] / wakeups[0];
        }
        state.counters["goal_cpu_percent"] = kGoalPercent;
        state.counters["cpu_over_goal"] = *std::max_element(percent.begin(), percent.end()) / kGoalPercent;
        // The router still holds the mapping.
        const std::string leases = mapped.leases();
        state.counters["mapped_ports"] = double(std::count(leases.begin(), leases.end(), '\n'));
        state.counters["seconds"] = seconds;
    }
}

BENCHMARK(BM_IdleWakeupsAndCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
