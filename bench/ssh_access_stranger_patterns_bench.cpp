// A stranger behind the phone's own address (a shared NAT: the same fixed address, its own ports),
// in each pattern below, while the phone logs in 20 times (`--logins COUNT`), a login started every
// second (`--spacing SECONDS` for another spacing), real sshd behind the door, one sshd per
// connection. Each pattern runs on two roads:
//  - the LAN front door, which phone and stranger reach over TCP;
//  - the punched path: the phone punched through to the host (punch_peer, coturn answering STUN,
//    QUIC, the multiplexer, the loopback hand-off, the outside door), and the stranger with a QUIC
//    connection of its own to the phone's session, from another port of the same address, whose
//    streams it uses as the pattern uses connections.
// The two roads of a row run side by side, each with its own host, gate and addresses.
// Each pattern and road runs twice: with a phone whose SSH client sends its identification first
// (OpenSSH's ssh), and with one whose client waits for the server's identification before sending
// its own, as RFC 4253, section 4.2 allows (the same ssh behind a ProxyCommand that holds the
// client's bytes until the server has spoken). Each row gets an address of its own; the phone
// logged in from it once before, except where the pattern says otherwise. Then the outside door:
// 8 addresses whose connections greet and idle, while the phone logs in from an address it logged
// in from before, through that door and through the punched path.
//
// Reported per row and road: the phone's logins in (of 20), refused, p50 and p95 of all attempts (a
// refused one counts as never logged in), and the stranger's connections (the punched path's
// counters are named with "punched_").
// The silent flood's row also reports the most descriptors the process held beside the stranger's
// own ("peak_descriptors", both roads' doors together), which docs/admission.md bounds.
//
// Needs root (namespaces) and the test user of scripts/test-setup.d/20-sshd-user.sh.

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_bench_support.h"
#include "fixture_main.h"
#include "phone_logins.h"
#include "punch/direct_punch_responder.h"
#include "punch/testing/punch_world.h"
#include "ssh_access/testing/front_door_lab.h"
#include "ssh_access/testing/ssh_load.h"

namespace {

using namespace tovrelin;
using namespace tovrelin::ssh_access;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace lab = tovrelin::ssh_access::testing;
using tovrelin::bench::PhoneLogins;

// The phone's logins per row, on each road: 20 (the whole table, both roads side by side, takes
// about nine minutes); `--logins COUNT` sets another.
int loginsPerRow = 20;
// Between the starts of the phone's logins: long enough for a device's address to earn a token
// back. `--spacing SECONDS` sets another (4.5 for a phone that tries again after a few seconds).
std::chrono::duration<double> phoneSpacing = 1s;
// How long the stranger runs before the phone's first login, and the pause after a row, in which
// its leftovers end before the next row (each row has an address of its own, but the limits in
// all are shared).
constexpr auto kStrangerHeadStart = 1000ms;
constexpr auto kAfterRow = 1000ms;
constexpr const char* kHost = "192.168.77.1";
constexpr const char* kGreeting = "SSH-2.0-x\r\n";

std::string self;  // this program, which also serves as the waiting phone's ProxyCommand

// What the stranger does, on threads of its own.
enum class Act {
    greetAndIdle,      // greets, then sends nothing more
    byteAndIdle,       // sends "S", then nothing more
    slowKex,           // greets, then a key exchange at a byte a second
    silentEvery,       // a silent connection every `every`
    keepers,           // `count` silent connections, each reopened the moment it closes
    wrongKeys,         // `count` loops of the real ssh with `keys` wrong keys
    greetAndClose,     // `count` loops that greet, read the server's identification and close
    newLineAndIdle,    // greets with a new identification line each connection, then idles; `count` kept
    phoneLineAndIdle,  // greets with the phone's own identification line, then idles; `count` kept
    newLineAndClose,   // `count` loops that greet with a new line each connection and close at once
    silentFlood,       // `count` silent connections kept open, reopened as they close
};

struct Pattern {
    const char* name;
    Act act;
    int count = 0;  // connections kept, or loops
    std::chrono::milliseconds every{0};
    int keys = 1;
    bool beforeFirstLogin = false;
};

const Pattern kPatterns[] = {
    {"greets, then idles; 2 kept", Act::greetAndIdle, 2},
    {"greets, then idles; 2 kept; before the phone's first login", Act::greetAndIdle, 2, 0ms, 1, true},
    {"sends S, then idles; 2 kept", Act::byteAndIdle, 2},
    {"greets, then a key exchange at 1 byte/s; 2 kept", Act::slowKex, 2},
    {"one silent connection every 0.2 s", Act::silentEvery, 0, 200ms},
    {"8 silent keepers that reconnect at once", Act::keepers, 8},
    {"real ssh, wrong key, back to back", Act::wrongKeys, 1, 0ms, 1},
    {"real ssh, wrong key, back to back; before the phone's first login", Act::wrongKeys, 1, 0ms, 1, true},
    {"six wrong keys a connection", Act::wrongKeys, 1, 0ms, 6},
    {"two wrong-key loops", Act::wrongKeys, 2, 0ms, 1},
    {"greets, reads the banner, closes; 4 loops", Act::greetAndClose, 4},
    {"a new line per connection, then idles; 8 kept", Act::newLineAndIdle, 8},
    {"a new line per connection, then idles; 16 kept", Act::newLineAndIdle, 16},
    {"the phone's own line, then idles; 8 kept", Act::phoneLineAndIdle, 8},
    {"a new line per connection, closed at once; 4 loops", Act::newLineAndClose, 4},
    {"1,500 silent connections kept", Act::silentFlood, 1500},
};

// The identification line of the phone's ssh, as a stranger would copy it.
constexpr const char* kPhoneLine = "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n";

// The stranger's sockets on both roads, which the flood's count of descriptors leaves out.
std::atomic<long> strangerSockets{0};

// Descriptors this process has open.
long openDescriptors() {
    std::error_code error;
    long count = 0;
    for (auto entry = std::filesystem::directory_iterator("/proc/self/fd", error);
         !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        ++count;
    }
    return count;
}

// How the phone and a stranger on its address reach a row's door: the phone's ssh and the
// stranger's (with one of its keys, paired with nothing) from an address, and one raw connection of
// the stranger's.
struct Road {
    const char* name;
    const lab::DeviceClient* client;
    std::function<lab::DeviceClient::Target(const std::string& from)> phone;
    std::function<lab::DeviceClient::Target(const std::string& from)> stranger;
    std::function<fs::UniqueFd(const std::string& from)> connect;
};

struct Setup : lab::SshdFrontDoorLab {
    Setup() {
        setUpLab();
        addFloodSources();
        for (int i = 0; i < 2 * static_cast<int>(std::size(kPatterns)) + 1; ++i) {
            lan_->addAddress(lan_->peer(), address(i) + "/24");
        }
        for (int i = 0; i < 6; ++i) client_->addKey("stranger" + std::to_string(i));  // paired with nothing
        build({phone()});
        outsidePort = addOutsideDoor().port();
    }
    ~Setup() { tearDownLab(); }

    static std::string address(int index) { return "192.168.77." + std::to_string(100 + index); }

    // Phone and stranger on the peer's side of the LAN, both at the door on `port`.
    Road road(std::uint16_t port) {
        auto at = [this, port](const char* key) {
            return [this, port, key](const std::string& from) {
                auto target = fromPeer(key, from);
                target.port = port;
                return target;
            };
        };
        return Road{"LAN door", client_.get(), at("phone"), at("stranger0"), [this, port](const std::string& from) {
                        return lan_->runIn(lan_->peer(), [&] { return lab::connectTcp(kHost, port, from); });
                    }};
    }

    std::uint16_t outsidePort = 0;
};

Setup& setup() {
    static Setup instance;
    return instance;
}

// The punched path's lab: a host site (an SSH transport of the outside route, its outside door and
// the punch responder handing that door its streams), the phone's site with an address per row,
// and coturn answering STUN.
struct PunchedSetup : lab::SshdHostAndPhone {
    // The outside door listens on the host's LAN address, as behind a router's port mapping; the
    // phone's site reaches it there too.
    static constexpr const char* kDoorAddress = "192.168.231.1";

    PunchedSetup() {
        setUpHostAndPhone();
        for (int i = 0; i < 6; ++i) client_->addKey("stranger" + std::to_string(i));
        world.net.sameSubnetThroughRouter(world.net.site("host"), world.net.site("phone"), kDoorAddress,
                                          "192.168.231.2");
        for (int i = 0; i < 2 * static_cast<int>(std::size(kPatterns)) + 1; ++i) {
            world.net.addAddress(world.net.site("phone"), address(i) + "/24");
        }
        for (const auto& source : floodSources()) world.net.addAddress(world.net.site("phone"), source + "/24");
        punch::DirectPunchResponderOptions options;
        options.stunServers = {world.stun()};
        world.net.runIn(world.net.site("host"), [&] {
            lab::becomeUser(user_);
            transport = std::make_shared<DirectSSHTransport>(configuration(DirectSSHRoute::wan),
                                                             std::vector<DirectSSHDevice>{phone()});
            const auto port = transport->start();
            door = std::make_unique<DirectSSHBridge>(pairing::DirectPairingLAN::findAddress(kDoorAddress), 0, port,
                                                     true, gate, false);
            const Uuid authorization = Uuid::random();
            door->authorize(authorization, port);
            door->setAcceptingConnections(true, authorization);
            responder = std::make_unique<punch::DirectPunchResponder>(
                punch::DirectPunchIdentity::loadOrCreate(folder_->direct().string()),
                [door = door.get()](fs::UniqueFd connection, std::string ip) {
                    door->acceptPunched(std::move(connection), std::move(ip));
                },
                options);
        });
        lab::connectDoor(*door, transport);
    }
    ~PunchedSetup() {
        responder.reset();
        door.reset();
        transport.reset();
    }

    // The phone's site's addresses: one per row, as on the LAN, and 8 for the outside flood.
    static std::string address(int index) { return "100.128.2." + std::to_string(100 + index); }
    static std::vector<std::string> floodSources() {
        std::vector<std::string> sources;
        for (int i = 0; i < 8; ++i) sources.push_back("100.128.2." + std::to_string(50 + i));
        return sources;
    }

    const std::string& phoneSite() const { return world.net.site("phone").ns; }

    lab::DeviceClient::Target attached(const char* key, std::uint16_t port) const {
        lab::DeviceClient::Target target;
        target.namespaceName = phoneSite();
        target.host = "127.0.0.1";
        target.port = port;
        target.key = key;
        return target;
    }

    fs::UniqueFd connect(const std::string& host, std::uint16_t port, const std::optional<std::string>& from) {
        return world.net.runIn(world.net.site("phone"), [&] { return lab::connectTcp(host, port, from); });
    }

    punch::testing::PunchWorld world{{"host", "phone", "stun"}};
    std::shared_ptr<DirectSSHAdmissionGate> gate = std::make_shared<DirectSSHAdmissionGate>();
    std::shared_ptr<DirectSSHTransport> transport;
    std::unique_ptr<DirectSSHBridge> door;
    std::unique_ptr<punch::DirectPunchResponder> responder;
};

PunchedSetup& punchedSetup() {
    static PunchedSetup instance;
    return instance;
}

// One row's punched path: the phone punched through from `from`, and, with `stranger`, the
// stranger's QUIC connection of its own from another port of that address.
class PunchedRow {
public:
    PunchedRow(PunchedSetup& lab, const std::string& from, bool stranger) : lab_(lab) {
        const std::string peer = bench::toolPath("punch_peer");
        phone_ = lab.world.punchPeer(*lab.responder, peer, "phone", {"--from", from});
        if (stranger)
            stranger_ = lab.world.connectPeer(*lab.responder, peer, "phone", phone_.listening, {"--from", from});
    }
    ~PunchedRow() {
        stranger_.process.terminate();
        phone_.process.terminate();
    }
    PunchedRow(const PunchedRow&) = delete;
    PunchedRow& operator=(const PunchedRow&) = delete;

    // The stranger's connections are streams through its own QUIC connection.
    Road road() {
        return Road{
            "punched path", lab_.client_.get(),
            [this](const std::string&) { return lab_.attached("phone", phone_.attachPort); },
            [this](const std::string&) { return lab_.attached("stranger0", stranger_.attachPort); },
            [this](const std::string&) { return lab_.connect("127.0.0.1", stranger_.attachPort, std::nullopt); }};
    }

    // The phone through the punched path, and the stranger's connections to the outside door from
    // the addresses they come from.
    Road floodRoad() {
        Road flood = road();
        flood.connect = [this](const std::string& from) {
            return lab_.connect(PunchedSetup::kDoorAddress, lab_.door->port(), from);
        };
        return flood;
    }

private:
    PunchedSetup& lab_;
    punch::testing::PunchWorld::AttachedPeer phone_;
    punch::testing::PunchWorld::AttachedPeer stranger_;
};

// One login of the phone at `target`; `waits`: its client waits for the server's identification
// (through this program as its ProxyCommand, connecting from the target's source address when it
// names one).
std::pair<bool, double> login(const Road& road, const std::string& from, bool waits) {
    const auto target = road.phone(from);
    std::vector<std::string> extra;
    if (waits) {
        extra = {"-o", "ProxyCommand=" + self + " --server-first-proxy " + target.host + " " +
                           std::to_string(target.port) + " " + target.bindAddress.value_or("-")};
    }
    const auto started = Steady::now();
    const auto result = road.client->ssh(target, "true", extra, 30s);
    return {result.status() == 0, std::chrono::duration<double>(Steady::now() - started).count()};
}

bool closedByPeer(int fd) {
    char buffer[512];
    ssize_t got = 0;
    while ((got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
    }
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

void sendText(int fd, const char* text) { (void)::send(fd, text, std::strlen(text), MSG_NOSIGNAL); }

// The stranger's pattern from its addresses until stopped.
class Stranger {
public:
    Stranger(const Road& road, const Pattern& pattern, std::vector<std::string> addresses)
        : road_(road), pattern_(pattern), addresses_(std::move(addresses)) {
        const bool loops =
            pattern.act == Act::wrongKeys || pattern.act == Act::greetAndClose || pattern.act == Act::newLineAndClose;
        const int threads = loops ? pattern.count : 1;
        for (std::size_t a = 0; a < addresses_.size(); ++a) {
            for (int i = 0; i < threads; ++i) threads_.emplace_back([this, a] { run(addresses_[a]); });
        }
    }
    ~Stranger() { stop(); }
    void stop() {
        stopping_ = true;
        for (auto& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }
    long long connections() const { return opened_; }
    // The most descriptors the process held beside the stranger's own, where it counted them.
    long peakDescriptors() const { return peak_; }

private:
    void run(const std::string& from) {
        switch (pattern_.act) {
            case Act::wrongKeys: return wrongKeys(from);
            case Act::greetAndClose: return greetAndClose(from);
            case Act::newLineAndClose: return newLineAndClose(from);
            default: return hold(from);
        }
    }

    void wrongKeys(const std::string& from) {
        std::vector<std::string> extra;
        for (int i = 1; i < pattern_.keys; ++i) {
            extra.insert(extra.end(), {"-i", (road_.client->folder() / ("stranger" + std::to_string(i))).string()});
        }
        const auto target = road_.stranger(from);
        while (!stopping_) {
            road_.client->ssh(target, "true", extra, 30s);
            ++opened_;
        }
    }

    void greetAndClose(const std::string& from) {
        while (!stopping_) {
            try {
                auto fd = road_.connect(from);
                ++opened_;
                sendText(fd.get(), kGreeting);
                pollfd entry{fd.get(), POLLIN, 0};
                ::poll(&entry, 1, 2000);
            } catch (const std::exception&) {
                std::this_thread::sleep_for(5ms);
            }
        }
    }

    void newLineAndClose(const std::string& from) {
        while (!stopping_) {
            try {
                auto fd = road_.connect(from);
                const std::string line = "SSH-2.0-x" + std::to_string(++opened_) + "\r\n";
                sendText(fd.get(), line.c_str());
            } catch (const std::exception&) {
                std::this_thread::sleep_for(5ms);
            }
        }
    }

    void hold(const std::string& from) {
        struct Held {
            fs::UniqueFd fd;
            Steady::time_point since;
            Steady::time_point nextByte;
        };
        std::vector<Held> held;
        auto open = [&] {
            try {
                auto fd = road_.connect(from);
                ++opened_;
                if (pattern_.act == Act::greetAndIdle || pattern_.act == Act::slowKex) sendText(fd.get(), kGreeting);
                if (pattern_.act == Act::byteAndIdle) sendText(fd.get(), "S");
                if (pattern_.act == Act::phoneLineAndIdle) sendText(fd.get(), kPhoneLine);
                if (pattern_.act == Act::newLineAndIdle) {
                    sendText(fd.get(), ("SSH-2.0-x" + std::to_string(opened_.load()) + "\r\n").c_str());
                }
                held.push_back(Held{std::move(fd), Steady::now(), Steady::now() + 1s});
            } catch (const std::exception&) {
            }
        };
        auto next = Steady::now();
        long counted = 0;  // of `held`, in strangerSockets
        while (!stopping_) {
            std::erase_if(held, [](Held& h) { return closedByPeer(h.fd.get()) || Steady::now() - h.since > 20s; });
            if (pattern_.act == Act::slowKex) {
                for (auto& h : held) {
                    if (Steady::now() < h.nextByte) continue;
                    sendText(h.fd.get(), "\x14");
                    h.nextByte += 1s;
                }
            }
            if (pattern_.act == Act::silentEvery) {
                if (Steady::now() >= next) {
                    open();
                    next += pattern_.every;
                }
            } else {
                const int keep = pattern_.count;
                while (static_cast<int>(held.size()) < keep && !stopping_) {
                    const auto before = held.size();
                    open();
                    if (held.size() == before) break;  // refused: again at the next turn
                }
            }
            if (pattern_.act == Act::silentFlood) {
                strangerSockets += static_cast<long>(held.size()) - counted;
                counted = static_cast<long>(held.size());
                peak_ = std::max(peak_.load(), openDescriptors() - strangerSockets.load());
            }
            std::this_thread::sleep_for(5ms);
        }
        strangerSockets -= counted;
    }

    const Road& road_;
    const Pattern& pattern_;
    std::vector<std::string> addresses_;
    std::atomic<bool> stopping_{false};
    std::atomic<long long> opened_{0};
    std::atomic<long> peak_{0};
    std::vector<std::thread> threads_;
};

PhoneLogins phoneLogins(const Road& road, const std::string& from, bool waits) {
    PhoneLogins logins;
    auto next = Steady::now();
    const auto spacing = std::chrono::duration_cast<Steady::duration>(phoneSpacing);
    for (int i = 0; i < loginsPerRow; ++i) {
        std::this_thread::sleep_until(next);
        next += spacing;
        const auto [ok, took] = login(road, from, waits);
        logins.add(ok, took);
        if (Steady::now() > next) next = Steady::now();
    }
    return logins;
}

// One road's part of a row: the phone's first login from `address` (unless the pattern comes
// before it), the stranger from `sources` for `headStart`, then the phone's logins meanwhile.
struct RoadResult {
    PhoneLogins logins;
    long long connections = 0;
    long descriptors = 0;
    std::string error;
};

RoadResult runOnRoad(const Road& road, const Pattern& pattern, const std::string& address,
                     const std::vector<std::string>& sources, bool waits, Steady::duration headStart) {
    RoadResult result;
    if (!pattern.beforeFirstLogin && !login(road, address, false).first) {
        result.error = std::string("the phone's first login failed (") + road.name + ")";
        return result;
    }
    Stranger stranger(road, pattern, sources);
    std::this_thread::sleep_for(headStart);
    result.logins = phoneLogins(road, address, waits);
    stranger.stop();
    result.connections = stranger.connections();
    result.descriptors = stranger.peakDescriptors();
    return result;
}

// A row on both roads at once (each has its own host, gate and addresses, so neither sees the
// other's stranger; running them side by side keeps the whole table within a benchmark run's time):
// the LAN lab's road on this thread, the punched path's on another. Reports both, the LAN door's
// counters without a prefix and the punched path's with "punched_".
void bothRoads(benchmark::State& state, const Pattern& pattern, int row, bool waits, bool flood) {
    Setup& near = setup();
    PunchedSetup& far = punchedSetup();
    const std::string nearAddress = Setup::address(row);
    const std::string farAddress = PunchedSetup::address(row);
    std::unique_ptr<PunchedRow> path;
    try {
        path = std::make_unique<PunchedRow>(far, farAddress, !flood);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    Road nearRoad = near.road(flood ? near.outsidePort : near.door().port());
    std::vector<std::string> nearSources = {nearAddress};
    Road farRoad = flood ? path->floodRoad() : path->road();
    std::vector<std::string> farSources = {farAddress};
    if (flood) {
        nearRoad.name = "outside door";
        nearSources.clear();
        for (int i = 2; i <= 9; ++i) nearSources.push_back("192.168.77." + std::to_string(i));
        farSources = PunchedSetup::floodSources();
    }
    const auto headStart = flood ? Steady::duration(5s) : Steady::duration(kStrangerHeadStart);
    RoadResult farResult;
    std::thread farThread([&] {
        try {
            farResult = runOnRoad(farRoad, pattern, farAddress, farSources, waits, headStart);
        } catch (const std::exception& error) {
            farResult.error = error.what();
        }
    });
    RoadResult nearResult;
    try {
        nearResult = runOnRoad(nearRoad, pattern, nearAddress, nearSources, waits, headStart);
    } catch (const std::exception& error) {
        nearResult.error = error.what();
    }
    farThread.join();
    const char* what = flood ? "flood connections" : "stranger connections";
    for (const auto* result : {&nearResult, &farResult}) {
        const Road& road = result == &nearResult ? nearRoad : farRoad;
        if (!result->error.empty()) {
            std::printf("| %s | %s | %s |\n", pattern.name, road.name, result->error.c_str());
            continue;
        }
        std::printf("| %s | %s | %s | %zu of %d | p95 %s | %lld %s |\n", pattern.name, road.name,
                    waits ? "waits for the server" : "greets first", result->logins.in(), loginsPerRow,
                    PhoneLogins::shown(result->logins.percentile(0.95)).c_str(), result->connections, what);
    }
    std::fflush(stdout);
    if (!nearResult.error.empty() || !farResult.error.empty()) {
        state.SkipWithError(nearResult.error.empty() ? farResult.error.c_str() : nearResult.error.c_str());
        return;
    }
    nearResult.logins.report(state);
    farResult.logins.report(state, "punched_");
    state.counters[flood ? "flood_connections" : "stranger_connections"] = static_cast<double>(nearResult.connections);
    if (pattern.act == Act::silentFlood) {
        // The process's descriptors beside the stranger's own, both roads' doors together.
        state.counters["peak_descriptors"] =
            static_cast<double>(std::max(nearResult.descriptors, farResult.descriptors));
    }
    state.counters[flood ? "punched_flood_connections" : "punched_stranger_connections"] =
        static_cast<double>(farResult.connections);
}

void BM_StrangerOnThePhonesAddress(benchmark::State& state) {
    const Pattern& pattern = kPatterns[state.range(0)];
    const bool waits = state.range(1) != 0;
    state.SetLabel(std::string(pattern.name) + (waits ? "; phone waits for the server" : "; phone greets first"));
    for (auto _ : state) {
        bothRoads(state, pattern, 2 * static_cast<int>(state.range(0)) + (waits ? 1 : 0), waits, false);
        std::this_thread::sleep_for(kAfterRow);
    }
}

// 8 addresses whose connections greet and idle, 16 kept each, through the outside door, while the
// phone logs in through that door (LAN lab) and through the punched path.
const Pattern kGreetersFlood = {"outside flood of greeters from 8 addresses", Act::greetAndIdle, 16};

void BM_OutsideFloodOfGreeters(benchmark::State& state) {
    state.SetLabel(kGreetersFlood.name);
    for (auto _ : state) bothRoads(state, kGreetersFlood, 2 * static_cast<int>(std::size(kPatterns)), false, true);
}

BENCHMARK(BM_StrangerOnThePhonesAddress)
    ->ArgsProduct({benchmark::CreateDenseRange(0, static_cast<int>(std::size(kPatterns)) - 1, 1), {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutsideFloodOfGreeters)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The waiting phone's ProxyCommand: connects from `from` ("-": any address) to the door and passes
// bytes both ways, holding the client's until the server's first bytes have come.
int serverFirstProxy(const char* host, const char* port, const char* from) {
    fs::UniqueFd door;
    try {
        door = lab::connectTcp(host, static_cast<std::uint16_t>(std::stoi(port)),
                               std::string(from) == "-" ? std::nullopt : std::optional<std::string>(from));
    } catch (const std::exception&) {
        return 1;
    }
    std::string held;
    bool serverSpoke = false;
    bool clientOpen = true;
    char buffer[16384];
    auto writeAll = [](int fd, const char* data, std::size_t size) {
        while (size > 0) {
            pollfd entry{fd, POLLOUT, 0};
            const ssize_t put = ::write(fd, data, size);
            if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                ::poll(&entry, 1, 1000);
                continue;
            }
            if (put <= 0) return false;
            data += put;
            size -= static_cast<std::size_t>(put);
        }
        return true;
    };
    for (;;) {
        pollfd entries[2] = {{clientOpen ? 0 : -1, POLLIN, 0}, {door.get(), POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (entries[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t got = ::read(0, buffer, sizeof buffer);
            if (got <= 0) {
                clientOpen = false;
                if (serverSpoke) ::shutdown(door.get(), SHUT_WR);
            } else if (serverSpoke) {
                if (!writeAll(door.get(), buffer, static_cast<std::size_t>(got))) return 1;
            } else {
                held.append(buffer, static_cast<std::size_t>(got));
            }
        }
        if (entries[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t got = ::recv(door.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (got <= 0) return 0;
            if (!writeAll(1, buffer, static_cast<std::size_t>(got))) return 1;
            if (!serverSpoke) {
                serverSpoke = true;
                if (!writeAll(door.get(), held.data(), held.size())) return 1;
                held.clear();
                if (!clientOpen) ::shutdown(door.get(), SHUT_WR);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--server-first-proxy") return serverFirstProxy(argv[2], argv[3], argv[4]);
    self = std::filesystem::read_symlink("/proc/self/exe").string();
    // Our own options, taken out before the benchmark library reads the rest.
    std::vector<char*> arguments(argv, argv + argc);
    for (auto at = arguments.begin() + 1; at != arguments.end();) {
        const std::string option = *at;
        if (option != "--spacing" && option != "--logins") {
            ++at;
            continue;
        }
        double value = 0;
        try {
            value = at + 1 != arguments.end() ? std::stod(*(at + 1)) : 0;
        } catch (const std::exception&) {
        }
        if (option == "--spacing") {
            if (!(value > 0 && value <= 60)) {
                std::fprintf(stderr, "--spacing takes the seconds between the phone's logins (0 to 60)\n");
                return 2;
            }
            phoneSpacing = std::chrono::duration<double>(value);
        } else {
            if (!(value >= 1 && value <= 1000 && value == static_cast<int>(value))) {
                std::fprintf(stderr, "--logins takes the phone's logins per row (1 to 1000)\n");
                return 2;
            }
            loginsPerRow = static_cast<int>(value);
        }
        at = arguments.erase(at, at + 2);
    }
    int count = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);
    return tovrelin::bench::runWithFixture(count, arguments.data(),
                                           [] {
                                               setup();
                                               punchedSetup();
                                           })
               ? 0
               : 1;
}
