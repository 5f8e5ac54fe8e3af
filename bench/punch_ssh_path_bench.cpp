// Downloads (`head -c` of /dev/zero over ssh, 64 MiB each) through the punched path (punch_peer's
// attach socket, QUIC across a router, the multiplexer, the loopback hand-off, the outside front
// door, sshd) against the same downloads through the LAN front door (the LAN door, sshd), in the
// same run, alternating piece by piece over one held login per route, with the same key, command
// and sshd. coturn answers STUN.
//
// On the phone, ssh reaches punch_peer over a Unix socket that the hand-over helper
// (punch_hand_over, which links nothing, so that starting it costs little) passes to it
// (ProxyCommand with ProxyUseFdpass): a phone app's SSH library sits on the stream in the same
// process, so the tool's local hop stands for nothing the real phone does, and a loopback TCP
// connection there cost punch_peer a quarter of its time. The LAN route stays plain TCP from
// ssh to the LAN door: that is the phone's real route, its TCP work is part of what it measures.
//
// Both routes cross the same two veth pairs and the same router namespace: the LAN subnet is laid
// over the sites' links to the router, which answers ARP for each side and forwards. In this lab
// the veths and the forwarding cost CPU on the same machine as everything else, which a real LAN
// or internet link would not; a LAN route over a direct veth pair of its own would be spared that
// cost, and the comparison would measure the lab rather than the punched path.
//
// The time to the first byte compares, in the same run, with the same key, command and sshd, a
// phone on the LAN that logs in through the LAN door against a phone outside that is punched
// through first: from the host's taking up the punch request (its STUN query, the spray, the
// QUIC handshake, the multiplexer's open, the loopback hand-off, the outside door) until the
// output of `echo` has come back over ssh. Both include the same ssh login, whose own time varies
// far more than the punch takes, so the two are timed in pairs in alternating order and compared
// by their medians.
//
// The download also reports what each end of the punched path spent per MiB it carried: CPU time
// and context switches of punch_peer (the phone's end) and of the responder's thread (the host's
// end: the busiest of this process's threads named after the responder's queue), counted over
// the measured pieces only.
//
// Because the order swaps every iteration, each route's pieces follow, half the time, a piece of
// the same route (its threads still running, its connection busy a moment ago) and, half the
// time, a piece of the other route (its threads asleep for that piece's length). The download
// reports each route's mean piece time after each kind of predecessor, so that the cost of
// coming back after a pause shows apart from the rate while busy.
//
// Last, a stranger behind the phone's own NAT that has a QUIC connection of its own to the phone's
// session (from another port of the phone's address) opens streams through it to the outside door
// (a silent one every 2 s; or 32 at once sending garbage, reopened as they close, while it holds
// 16 more QUIC streams of its own) while the phone logs in 20 times, 1 s apart, through its own
// connection: the phone's logins in and refused, their percentiles over every attempt (a refused
// one counts as never logged in) and the slowest refusal.
//
// Needs root (namespaces) and the test user of scripts/test-setup.d/20-sshd-user.sh. Afterwards it
// prints the share of the LAN throughput that the punched path keeps.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "app_bench_support.h"
#include "fixture_main.h"
#include "phone_logins.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "ssh_access/ssh_admission.h"
#include "ssh_access/ssh_bridge.h"
#include "ssh_access/ssh_transport.h"
#include "ssh_access/testing/ssh_test_host.h"
#include "ssh_access/testing/sshd_door.h"
#include "punch/direct_punch_responder.h"
#include "punch/testing/punch_world.h"

namespace {

using namespace tovrelin;
using namespace tovrelin::pairing;
using namespace tovrelin::signed_records;
using namespace tovrelin::ssh_access;
using namespace tovrelin::punch;
using namespace std::chrono_literals;
using tovrelin::bench::toolPath;
namespace host = tovrelin::ssh_access::testing;
namespace stdfs = std::filesystem;

// 24 pairs of 64 MiB pieces: 1.5 GiB through each route.
constexpr std::size_t kPieceBytes = 64u << 20;
constexpr int kPairs = 24;
// Pairs of first-byte logins: enough that the medians hold still from run to run (16 still let
// the ratio move by 0.1 between runs on a loaded machine), few enough that the admission bucket's
// pace (past the first few, one login per route every second once a route's address is a paired
// key's, else every 5 s) keeps the run short.
constexpr int kFirstBytePairs = 24;
std::string peerPath() { return toolPath("punch_peer"); }

// CPU seconds and context switches of a process, or of a thread of this one.
struct Usage {
    double cpuSeconds = 0;
    double switches = 0;
};

Usage usageOf(pid_t id, bool thread) {
    Usage usage;
    // The kernel's CPU clock of another process or of a thread by its id.
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(id)) << 3) | (thread ? 6 : 2);
    timespec spent{};
    if (::clock_gettime(clock, &spent) == 0) usage.cpuSeconds = static_cast<double>(spent.tv_sec) + spent.tv_nsec / 1e9;
    std::ifstream status((thread ? "/proc/self/task/" : "/proc/") + std::to_string(id) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.find("ctxt_switches:") != std::string::npos)
            usage.switches += std::stod(line.substr(line.find(':') + 1));
    }
    return usage;
}

// This process's threads named after the responder's queue (names are cut to 15 characters).
std::map<pid_t, Usage> responderThreads() {
    const std::string name = std::string(DirectPunchResponder::kQueueLabel).substr(0, 15);
    std::map<pid_t, Usage> found;
    for (const auto& entry : stdfs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string text;
        std::getline(comm, text);
        if (text != name) continue;
        const pid_t id = static_cast<pid_t>(std::stol(entry.path().filename().string()));
        found[id] = usageOf(id, true);
    }
    return found;
}

struct Setup : host::SshdHostAndPhone {
    punch::testing::PunchWorld world{{"host", "phone", "stun"}};
    std::shared_ptr<DirectSSHAdmissionGate> gate = std::make_shared<DirectSSHAdmissionGate>();
    std::shared_ptr<DirectSSHTransport> lanTransport;
    std::shared_ptr<DirectSSHTransport> wanTransport;
    std::unique_ptr<DirectSSHBridge> lanDoor;
    std::unique_ptr<DirectSSHBridge> wanDoor;
    std::unique_ptr<DirectPunchResponder> responder;
    ChildProcess phone;
    std::uint16_t attachPort = 0;
    std::string attachSocket;

    Setup() {
        setUpHostAndPhone();
        world.net.sameSubnetThroughRouter(world.net.site("host"), world.net.site("phone"), "192.168.231.1",
                                          "192.168.231.2");
        DirectPunchResponder::Options options;
        options.stunServers = {world.stun()};
        world.net.runIn(world.net.site("host"), [&] {
            host::becomeUser(user_);
            auto make = [&](DirectSSHRoute route) {
                // The member `phone` is the running peer; the paired device is the fixture's.
                return std::make_shared<DirectSSHTransport>(configuration(route),
                                                            std::vector<DirectSSHDevice>{SshdHostAndPhone::phone()});
            };
            lanTransport = make(DirectSSHRoute::lan);
            wanTransport = make(DirectSSHRoute::wan);
            const auto lanPort = lanTransport->start();
            const auto wanPort = wanTransport->start();
            lanDoor = std::make_unique<DirectSSHBridge>(DirectPairingLAN::findAddress("192.168.231.1"), 0, lanPort,
                                                        false, gate, true);
            wanDoor = std::make_unique<DirectSSHBridge>(DirectPairingLAN::findAddress("192.168.231.1"), 0, wanPort,
                                                        true, gate, false);
            wanDoor->authorize(Uuid::random(), wanPort);
            responder = std::make_unique<DirectPunchResponder>(
                DirectPunchIdentity::loadOrCreate(folder_->direct().string()),
                [door = wanDoor.get()](fs::UniqueFd connection, std::string ip) {
                    door->acceptPunched(std::move(connection), std::move(ip));
                },
                options);
        });
        host::connectDoor(*lanDoor, lanTransport);
        host::connectDoor(*wanDoor, wanTransport);
        attachPort = punch(phone, nullptr, &attachSocket);
    }

    // Starts a phone, answers its punch request and returns the phone's attach port, and in
    // `socket` the path of its attach socket; `started`, when given, receives the moment the host
    // takes up the request.
    std::uint16_t punch(ChildProcess& device, std::chrono::steady_clock::time_point* started, std::string* socket,
                        std::string* listening = nullptr) {
        static int count = 0;
        *socket = (world.scratch / ("phone" + std::to_string(count++) + ".sock")).string();
        auto attached = world.punchPeer(*responder, peerPath(), "phone", {"--attach-unix", *socket}, started);
        device = std::move(attached.process);
        if (listening) *listening = attached.listening;
        return attached.attachPort;
    }

    ~Setup() {
        phone.terminate();
        responder.reset();
        lanDoor.reset();
        wanDoor.reset();
        lanTransport.reset();
        wanTransport.reset();
    }

    // ssh's options for reaching the phone's attach socket (none for the LAN route).
    static std::vector<std::string> through(const std::string& socket) {
        if (socket.empty()) return {};
        return {"-o", "ProxyCommand=" + toolPath("punch_hand_over") + " " + socket, "-o", "ProxyUseFdpass=yes"};
    }

    host::DeviceClient::Target target(bool punched) {
        host::DeviceClient::Target target;
        target.namespaceName = world.net.site("phone").ns;
        target.host = punched ? "127.0.0.1" : "192.168.231.1";
        target.port = punched ? attachPort : lanDoor->port();
        target.key = "phone";
        return target;
    }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

double bytesPerSecond[2] = {0, 0};  // [lan, punched]

// Logs in and waits for one line of output; false when it did not come.
bool firstByte(const host::DeviceClient::Target& target, const std::string& socket) {
    ProcessOptions options = setup().client_->sshOptions(target, "echo x", Setup::through(socket));
    options.timeout = 30s;
    const auto result = runProcess(options);
    return result.status() == 0 && !result.output.empty();
}

// One ssh login per route, held open: each request line asks the remote shell for that many
// bytes of /dev/zero, which come back on ssh's standard output. Many downloads then cost two
// logins in all, so the routes can alternate often enough for a shared machine's changing load
// to fall on both alike.
class HeldSession {
public:
    HeldSession(const host::DeviceClient::Target& target, const std::string& socket) {
        int input[2], output[2];
        if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        if (::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        toRemote_ = fs::UniqueFd(input[1]);
        fromRemote_ = fs::UniqueFd(output[0]);
        fs::UniqueFd childInput(input[0]), childOutput(output[1]);
        ::fcntl(output[0], F_SETPIPE_SZ, 1 << 20);
        const ProcessOptions options = setup().client_->sshOptions(
            target, "while read -r n; do head -c \"$n\" /dev/zero; done", Setup::through(socket));
        SpawnOptions spawn;
        spawn.executable = options.executable;
        spawn.arguments = options.arguments;
        spawn.environment = options.environment;
        spawn.descriptors = {{0, childInput.get()}, {1, childOutput.get()}};
        ssh_ = ChildProcess::spawn(spawn);
    }
    ~HeldSession() {
        toRemote_.reset();
        ssh_.terminate();
    }

    // The time in seconds from the request to the last byte, or nothing when the session broke.
    std::optional<double> download(std::size_t bytes) {
        const std::string request = std::to_string(bytes) + "\n";
        const auto started = std::chrono::steady_clock::now();
        if (::write(toRemote_.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
            return std::nullopt;
        }
        for (std::size_t received = 0; received < bytes;) {
            pollfd entry{fromRemote_.get(), POLLIN, 0};
            if (::poll(&entry, 1, 60000) != 1) return std::nullopt;
            const ssize_t count = ::read(fromRemote_.get(), buffer_.data(), std::min(buffer_.size(), bytes - received));
            if (count <= 0) return std::nullopt;
            received += static_cast<std::size_t>(count);
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        return elapsed.count();
    }

private:
    ChildProcess ssh_;
    fs::UniqueFd toRemote_;
    fs::UniqueFd fromRemote_;
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(1 << 20);
};

// Each iteration downloads one piece through each route, the order swapped every iteration, so
// that both see the same load on a shared machine; the punched download's time is the
// iteration's. The first piece of each session warms its windows up and is not counted.
void BM_DownloadThroughPunchedPath(benchmark::State& state) {
    HeldSession lan(setup().target(false), "");
    HeldSession punched(setup().target(true), setup().attachSocket);
    if (!lan.download(kPieceBytes) || !punched.download(kPieceBytes)) {
        state.SkipWithError("ssh failed");
        return;
    }
    double seconds[2] = {0, 0};      // [lan, punched]
    double afterSeconds[2][2] = {};  // [route][the piece before was the same route]
    int afterCount[2][2] = {};
    int previous = 1;  // the punched warm-up piece came last
    bool punchedFirst = false;
    const pid_t peer = setup().phone.pid();
    const Usage peerBefore = usageOf(peer, false);
    const auto hostBefore = responderThreads();
    for (auto _ : state) {
        std::optional<double> times[2];
        for (int step = 0; step < 2; ++step) {
            const int route = (step == 0) == punchedFirst ? 1 : 0;
            times[route] = (route == 1 ? punched : lan).download(kPieceBytes);
            if (times[route]) {
                afterSeconds[route][previous == route] += *times[route];
                ++afterCount[route][previous == route];
            }
            previous = route;
        }
        punchedFirst = !punchedFirst;
        if (!times[0] || !times[1]) {
            state.SkipWithError("ssh failed");
            break;
        }
        seconds[0] += *times[0];
        seconds[1] += *times[1];
        state.SetIterationTime(*times[1]);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPieceBytes));
    const double mebibytes = static_cast<double>(state.iterations() * (kPieceBytes >> 20));
    const Usage peerAfter = usageOf(peer, false);
    Usage host;  // the responder's thread: the one that worked most meanwhile
    for (const auto& [id, after] : responderThreads()) {
        const auto before = hostBefore.find(id);
        if (before == hostBefore.end()) continue;
        const double spent = after.cpuSeconds - before->second.cpuSeconds;
        if (spent > host.cpuSeconds) host = {spent, after.switches - before->second.switches};
    }
    if (mebibytes > 0) {
        state.counters["peer_cpu_ms_per_mib"] = 1000 * (peerAfter.cpuSeconds - peerBefore.cpuSeconds) / mebibytes;
        state.counters["peer_switches_per_mib"] = (peerAfter.switches - peerBefore.switches) / mebibytes;
        state.counters["host_cpu_ms_per_mib"] = 1000 * host.cpuSeconds / mebibytes;
        state.counters["host_switches_per_mib"] = host.switches / mebibytes;
    }
    const char* const routeNames[2] = {"lan", "punched"};
    for (int route = 0; route < 2; ++route) {
        for (int same = 0; same < 2; ++same) {
            if (afterCount[route][same] == 0) continue;
            const std::string name =
                std::string(routeNames[route]) + "_ms_after_" + routeNames[same ? route : 1 - route];
            state.counters[name] = 1000 * afterSeconds[route][same] / afterCount[route][same];
        }
    }
    if (seconds[0] > 0 && seconds[1] > 0) {
        state.counters["baseline_ratio"] = seconds[0] / seconds[1];
        for (int route = 0; route < 2; ++route) {
            bytesPerSecond[route] = static_cast<double>(state.iterations() * kPieceBytes) / seconds[route];
        }
    }
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Every login takes an admission token of its source (the phone's LAN address on one route, its
// outside address on the other): waits, untimed, until each source the gate knows has one to
// spare, so that a long run is paced by the bucket instead of refused by it.
void waitForLoginTokens() {
    const double now = Clock::system().uptime();
    double wait = 0;
    const DirectSSHAdmissionPolicy policy = setup().gate->snapshot();
    for (const auto& [source, bucket] : policy.sources()) {
        // The phone's addresses are a paired key's, which earn their tokens faster.
        const double perToken = policy.proven(source) ? DirectSSHAdmissionPolicy::kProvenSecondsPerToken
                                                      : DirectSSHAdmissionPolicy::kSecondsPerToken;
        const double tokens = std::min(DirectSSHAdmissionPolicy::kBucketSize,
                                       bucket.tokens + std::max(0.0, now - bucket.updated) / perToken);
        wait = std::max(wait, (1.5 - tokens) * perToken);
    }
    if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
}

std::string firstByteSummary;

// Each iteration is a pair: a login through the LAN door (from starting ssh to the command's
// output) and a fresh phone punched through (a new session) and logged in through it (from the
// host's taking up the request to the output); which goes first alternates. ssh's own start and
// its login vary by tens to hundreds of milliseconds from one run to the next on either route, so
// the routes compare by their medians over the pairs, not by sums. The punched time also shows
// apart the punch (request to the phone's attach socket) and the login through it.
void BM_FirstByteThroughPunchedPath(benchmark::State& state) {
    auto& set = setup();
    std::vector<double> lanSeconds, punchedSeconds, punchSeconds, punchedLoginSeconds, pairRatios;
    for (auto _ : state) {
        waitForLoginTokens();
        const bool punchedFirst = pairRatios.size() % 2 == 1;
        double lanElapsed = -1, punchedElapsed = -1, punchElapsed = 0;
        for (const bool punchedNow : {punchedFirst, !punchedFirst}) {
            if (!punchedNow) {
                const auto started = std::chrono::steady_clock::now();
                const bool ok = firstByte(set.target(false), "");
                const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
                lanElapsed = ok ? elapsed.count() : -1;
                continue;
            }
            ChildProcess phone;
            std::string socket;
            std::chrono::steady_clock::time_point started;
            const std::uint16_t port = set.punch(phone, &started, &socket);
            const auto attached = std::chrono::steady_clock::now();
            auto target = set.target(true);
            target.port = port;
            const bool ok = firstByte(target, socket);
            const auto done = std::chrono::steady_clock::now();
            // Ended before the other route's turn, so that its teardown is timed by neither.
            phone.terminate();
            punchElapsed = std::chrono::duration<double>(attached - started).count();
            punchedElapsed = ok ? std::chrono::duration<double>(done - started).count() : -1;
        }
        if (lanElapsed <= 0 || punchedElapsed <= 0) {
            state.SkipWithError(lanElapsed > 0 ? "no output through the punched path"
                                               : "no output through the LAN door");
            return;
        }
        lanSeconds.push_back(lanElapsed);
        punchedSeconds.push_back(punchedElapsed);
        punchSeconds.push_back(punchElapsed);
        punchedLoginSeconds.push_back(punchedElapsed - punchElapsed);
        pairRatios.push_back(lanElapsed / punchedElapsed);
        state.SetIterationTime(punchedElapsed);
    }
    if (pairRatios.empty()) return;
    const double lan = median(lanSeconds), punched = median(punchedSeconds);
    state.counters["baseline_ratio"] = lan / punched;
    state.counters["lan_ms"] = 1000 * lan;
    state.counters["punched_ms"] = 1000 * punched;
    state.counters["punch_ms"] = 1000 * median(punchSeconds);
    state.counters["punched_login_ms"] = 1000 * median(punchedLoginSeconds);
    state.counters["pair_ratio_median"] = median(pairRatios);
    char line[320];
    std::snprintf(line, sizeof line,
                  "first byte: LAN door / punched path %.2f (medians of %zu pairs: LAN %.0f ms, punched %.0f ms = "
                  "punch %.0f ms + login %.0f ms; LAN %.0f to %.0f ms, punched %.0f to %.0f ms; median pair %.2f)",
                  lan / punched, pairRatios.size(), 1000 * lan, 1000 * punched, 1000 * median(punchSeconds),
                  1000 * median(punchedLoginSeconds), 1000 * *std::min_element(lanSeconds.begin(), lanSeconds.end()),
                  1000 * *std::max_element(lanSeconds.begin(), lanSeconds.end()),
                  1000 * *std::min_element(punchedSeconds.begin(), punchedSeconds.end()),
                  1000 * *std::max_element(punchedSeconds.begin(), punchedSeconds.end()), median(pairRatios));
    firstByteSummary = line;
}

// A source has eight admission tokens (one more every 5 s, every second for an address a paired key
// logged in from), and each login takes one: the downloads take one per route, the first-byte
// pairs one per route each (waiting for the bucket once it runs low). The first-byte runs go
// last: their sessions push the download's out of the responder's table.
// The stranger's streams through its own QUIC connection to the phone's session.
void BM_StrangerThroughItsOwnQuicConnection(benchmark::State& state) {
    const bool hammering = state.range(0) == 1;
    state.SetLabel(hammering ? "32 streams at once sending garbage" : "a silent stream every 2 s");
    auto& set = setup();
    for (auto _ : state) {
        ChildProcess phone;
        std::string socket;
        std::string listening;
        const std::uint16_t phonePort = set.punch(phone, nullptr, &socket, &listening);
        auto target = set.target(true);
        target.port = phonePort;
        if (!firstByte(target, socket)) {
            state.SkipWithError("the phone's first login failed");
            return;
        }
        // The stranger: its own QUIC connection from another port of the phone's address; hammering,
        // it also holds as many QUIC streams of its own as it is let.
        std::uint16_t strangerPort = 0;
        ChildProcess stranger;
        try {
            auto attached = set.world.connectPeer(
                *set.responder, peerPath(), "phone", listening,
                hammering ? std::vector<std::string>{"--probes", "16"} : std::vector<std::string>{});
            stranger = std::move(attached.process);
            strangerPort = attached.attachPort;
        } catch (const std::exception&) {
            state.SkipWithError("the stranger did not connect");
            return;
        }
        std::atomic<bool> stopping{false};
        std::atomic<long long> streams{0};
        std::thread streamer([&] {
            set.world.net.runIn(set.world.net.site("phone"), [&] {
                std::vector<fs::UniqueFd> open;
                auto next = std::chrono::steady_clock::now();
                static const char kGarbage[] = "GET / HTTP/1.1\r\n\r\n\x01\x02\xff garbage";
                while (!stopping) {
                    // What the door closed (behind sshd's banner, read here) is gone.
                    std::erase_if(open, [](fs::UniqueFd& fd) {
                        char buffer[512];
                        ssize_t got = 0;
                        while ((got = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
                        }
                        return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
                    });
                    const bool due = hammering ? open.size() < 32 : std::chrono::steady_clock::now() >= next;
                    if (due) {
                        try {
                            open.push_back(host::connectTcp("127.0.0.1", strangerPort));
                            if (hammering) ::send(open.back().get(), kGarbage, sizeof kGarbage, MSG_NOSIGNAL);
                            ++streams;
                        } catch (const std::exception&) {
                        }
                        next += 2s;
                        continue;
                    }
                    std::this_thread::sleep_for(hammering ? 1ms : 50ms);
                }
            });
        });
        std::this_thread::sleep_for(5s);
        tovrelin::bench::PhoneLogins logins;
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < 20; ++i) {
            std::this_thread::sleep_until(next);
            // Long enough for a device's address to earn a token back.
            next += 1000ms;
            const auto started = std::chrono::steady_clock::now();
            const bool ok = firstByte(target, socket);
            logins.add(ok, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        }
        stopping = true;
        streamer.join();
        stranger.terminate();
        phone.terminate();
        logins.report(state);
        state.counters["stranger_streams"] = static_cast<double>(streams.load());
        std::printf("stranger through its own QUIC connection, %s: %s; %lld stranger streams\n",
                    hammering ? "32 streams at once sending garbage" : "a silent stream every 2 s",
                    logins.summary().c_str(), streams.load());
    }
}

BENCHMARK(BM_DownloadThroughPunchedPath)->Iterations(kPairs)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstByteThroughPunchedPath)->Iterations(kFirstBytePairs)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrangerThroughItsOwnQuicConnection)
    ->DenseRange(0, 1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!tovrelin::bench::runWithFixture(argc, argv, setup)) return 1;
    if (bytesPerSecond[0] > 0 && bytesPerSecond[1] > 0) {
        std::printf("punched path keeps %.2fx of the LAN front door's throughput (%.0f vs %.0f MiB/s)\n",
                    bytesPerSecond[1] / bytesPerSecond[0], bytesPerSecond[1] / (1 << 20),
                    bytesPerSecond[0] / (1 << 20));
    }
    if (!firstByteSummary.empty()) std::printf("%s\n", firstByteSummary.c_str());
    return 0;
}
