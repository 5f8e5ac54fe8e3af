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
//
// The phone of a row is one of:
//  - "greets": OpenSSH's ssh, which sends its identification first;
//  - "waits": a client that waits for the server's identification before sending its own, as
//    RFC 4253, section 4.2 allows (the same ssh behind a ProxyCommand that holds the client's bytes
//    until the server has spoken);
//  - "slow150", "slow400": ssh behind a path that delays every packet 150 or 400 ms each way (a
//    slow link: both ends' TCP, or on the punched path the phone's QUIC, see the delay). On the LAN
//    the phone's connections come from ports the slow path carries; on the punched path its
//    punch_peer's UDP socket is carried. The stranger's own connections keep the fast route;
//  - "slow400+fast": two phones on the one address, each its own paired key, logging in side by
//    side: one behind the 400 ms path, one not.
// Each row gets an address of its own; the phone logged in from it once before, except where the
// pattern says otherwise. Then the outside door: 8 addresses whose connections greet and idle,
// while the phone logs in from an address it logged in from before, through that door and through
// the punched path.
//
// Rows are benchmarks named "Stranger/PATTERN/PHONE" (and "OutsideFloodOfGreeters"), so that
// `--benchmark_filter=REGEX` (or BENCHMARK_FILTER in the environment, which `./build.sh bench`
// passes on) runs some alone: "Stranger/keepers8/" runs the 8 keepers with every phone, "/slow400"
// every row of the 400 ms phone.
//
// Reported per row and road: the phone's logins in (of 20), refused, p50 and p95 of all attempts (a
// refused one counts as never logged in), and the stranger's connections (the punched path's
// counters are named with "punched_"). Beside each, the same phone alone on the same road in the
// same run ("Stranger/alone/PHONE", measured first when a filter left it out): "baseline_ratio" is
// its p50 over the row's, "p95_over_alone_s" the row's p95 less its own.
// The silent flood's rows also report the descriptors of this process, which holds both roads'
// doors, at the row's start ("descriptors_before") and at most during it ("peak_descriptors"): all
// the doors, the punch multiplexer's streams and sshd's sockets for both roads' strangers count;
// only the stranger's own ends of its connections (this process opens them too) are left out.
//
// Needs root (namespaces) and the test user of scripts/test-setup.d/20-sshd-user.sh.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_bench_support.h"
#include "base/testing/netns_slow_link.h"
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
    none,              // no stranger: the phone alone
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
    const char* slug;  // the row's name part
    const char* name;
    Act act;
    int count = 0;  // connections kept, or loops
    std::chrono::milliseconds every{0};
    int keys = 1;
    bool beforeFirstLogin = false;
};

const Pattern kAlone = {"alone", "no stranger", Act::none};

// Each with the phone that greets first and with the one that waits for the server.
const Pattern kPatterns[] = {
    {"greeters2", "greets, then idles; 2 kept", Act::greetAndIdle, 2},
    {"greeters2_first", "greets, then idles; 2 kept; before the phone's first login", Act::greetAndIdle, 2, 0ms, 1,
     true},
    {"byte2", "sends S, then idles; 2 kept", Act::byteAndIdle, 2},
    {"slowkex2", "greets, then a key exchange at 1 byte/s; 2 kept", Act::slowKex, 2},
    {"silent_every", "one silent connection every 0.2 s", Act::silentEvery, 0, 200ms},
    {"keepers8", "8 silent keepers that reconnect at once", Act::keepers, 8},
    {"wrongkey", "real ssh, wrong key, back to back", Act::wrongKeys, 1, 0ms, 1},
    {"wrongkey_first", "real ssh, wrong key, back to back; before the phone's first login", Act::wrongKeys, 1, 0ms, 1,
     true},
    {"sixkeys", "six wrong keys a connection", Act::wrongKeys, 1, 0ms, 6},
    {"wrongkey2", "two wrong-key loops", Act::wrongKeys, 2, 0ms, 1},
    {"greet_close4", "greets, reads the banner, closes; 4 loops", Act::greetAndClose, 4},
    {"newline8", "a new line per connection, then idles; 8 kept", Act::newLineAndIdle, 8},
    {"newline16", "a new line per connection, then idles; 16 kept", Act::newLineAndIdle, 16},
    {"phoneline8", "the phone's own line, then idles; 8 kept", Act::phoneLineAndIdle, 8},
    {"phoneline16", "the phone's own line, then idles; 16 kept", Act::phoneLineAndIdle, 16},
    {"newline_close4", "a new line per connection, closed at once; 4 loops", Act::newLineAndClose, 4},
    {"flood1500", "1,500 silent connections kept", Act::silentFlood, 1500},
};

// The phone of a row (see the top of this file).
struct Phone {
    const char* slug;
    bool waits = false;
    std::chrono::milliseconds delay{0};  // one way, on the slow path
    bool fastBeside = false;             // a second phone, not slowed, logs in beside it
};

const Phone kGreets = {"greets"};
const Phone kWaits = {"waits", true};
const Phone kSlow150 = {"slow150", false, 150ms};
const Phone kSlow400 = {"slow400", false, 400ms};
const Phone kSlowAndFast = {"slow400+fast", false, 400ms, true};

struct Row {
    Pattern pattern;
    Phone phone;
    bool outsideFlood = false;
};

// Every row, in the order they run: the baselines first. A row's index is its address's.
const std::vector<Row>& rows() {
    static const std::vector<Row> all = [] {
        std::vector<Row> list;
        for (const Phone& phone : {kGreets, kWaits, kSlow150, kSlow400}) list.push_back({kAlone, phone});
        for (const Pattern& pattern : kPatterns) {
            list.push_back({pattern, kGreets});
            list.push_back({pattern, kWaits});
        }
        auto named = [](const std::string& slug) {
            return *std::find_if(std::begin(kPatterns), std::end(kPatterns),
                                 [&](const Pattern& pattern) { return pattern.slug == slug; });
        };
        for (const Phone& phone : {kSlow150, kSlow400}) {
            for (const char* slug : {"greeters2", "keepers8", "wrongkey"}) list.push_back({named(slug), phone});
        }
        list.push_back({named("wrongkey"), kSlowAndFast});
        // 8 addresses whose connections greet and idle, 16 kept each, through the outside door,
        // while the phone logs in through that door (LAN lab) and through the punched path.
        list.push_back(
            {{"outside_greeters", "outside flood of greeters from 8 addresses", Act::greetAndIdle, 16}, kGreets, true});
        return list;
    }();
    return all;
}

// The identification line of the phone's ssh, as a stranger would copy it.
constexpr const char* kPhoneLine = "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n";

// The stranger's own ends of its connections on both roads (this process opens them), which the
// count of the process's descriptors leaves out. Counted before a socket is opened and after it is
// closed, so that the count never leaves out one of the doors'.
std::atomic<long> strangerSockets{0};

// Descriptors this process has open.
long allDescriptors() {
    std::error_code error;
    long count = 0;
    for (auto entry = std::filesystem::directory_iterator("/proc/self/fd", error);
         !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        ++count;
    }
    return count;
}

// Descriptors this process has open beside the stranger's own ends. Listing them takes a while, in
// which the stranger opens and closes sockets: of its count before and after the listing, the
// larger is taken, so that a socket it closed meanwhile is never counted as the doors'. One it
// opened meanwhile may be left out of both (a few, at the stranger's pace of opening).
long doorDescriptors() {
    const long before = strangerSockets.load();
    const long all = allDescriptors();
    return all - std::max(before, strangerSockets.load());
}

// The ports the LAN's slow path carries: the slow phone's connections come from one of them, the
// stranger's (from the kernel's own range, which ends at 60999) never.
constexpr int kSlowPortFirst = 61440;
constexpr const char* kSlowPorts = "61440-61695";

// How the phone and a stranger on its address reach a row's door: the phone's ssh (and the second
// phone's) and the stranger's (with one of its keys, paired with nothing) from an address, one raw
// connection of the stranger's, and the slow path for the phone's connections from an address.
struct Road {
    const char* name;
    const lab::DeviceClient* client;
    std::function<lab::DeviceClient::Target(const std::string& from)> phone;
    std::function<lab::DeviceClient::Target(const std::string& from)> secondPhone;
    std::function<lab::DeviceClient::Target(const std::string& from)> stranger;
    std::function<fs::UniqueFd(const std::string& from)> connect;
    std::function<std::unique_ptr<tovrelin::testing::NetnsSlowLink>(const std::string& from,
                                                                    std::chrono::milliseconds delay)>
        slow;
    // The slow phone's connections must come from the slow path's ports (the LAN); on the punched
    // path the phone's whole UDP flow is slowed instead.
    bool slowByPort = false;
};

DirectSSHDevice secondPhoneOf(lab::DeviceClient& client) {
    return DirectSSHDevice(Uuid::random(), client.addKey("phone2"), std::nullopt, {}, true, std::nullopt);
}

struct Setup : lab::SshdFrontDoorLab {
    Setup() {
        setUpLab();
        addFloodSources();
        for (std::size_t i = 0; i < rows().size(); ++i) lan_->addAddress(lan_->peer(), address(i) + "/24");
        for (int i = 0; i < 6; ++i) client_->addKey("stranger" + std::to_string(i));  // paired with nothing
        build({phone(), secondPhoneOf(*client_)});
        outsidePort = addOutsideDoor().port();
    }
    ~Setup() { tearDownLab(); }

    static std::string address(std::size_t index) { return "192.168.77." + std::to_string(100 + index); }

    // Phone and stranger on the peer's side of the LAN, both at the door on `port`.
    Road road(std::uint16_t port) {
        auto at = [this, port](const char* key) {
            return [this, port, key](const std::string& from) {
                auto target = fromPeer(key, from);
                target.port = port;
                return target;
            };
        };
        Road road{"LAN door",
                  client_.get(),
                  at("phone"),
                  at("phone2"),
                  at("stranger0"),
                  [this, port](const std::string& from) {
                      return lan_->runIn(lan_->peer(), [&] { return lab::connectTcp(kHost, port, from); });
                  }};
        road.slow = [this](const std::string& from, std::chrono::milliseconds delay) {
            return std::make_unique<tovrelin::testing::NetnsSlowLink>(
                lan_->peer().ns, lan_->host().ns, delay,
                std::vector<std::string>{"from", from, "sport", kSlowPorts, "ipproto", "tcp"},
                std::vector<std::string>{"to", from, "dport", kSlowPorts, "ipproto", "tcp"});
        };
        road.slowByPort = true;
        return road;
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
        for (std::size_t i = 0; i < rows().size(); ++i) {
            world.net.addAddress(world.net.site("phone"), address(i) + "/24");
        }
        for (const auto& source : floodSources()) world.net.addAddress(world.net.site("phone"), source + "/24");
        punch::DirectPunchResponderOptions options;
        options.stunServers = {world.stun()};
        const std::vector<DirectSSHDevice> devices = {phone(), secondPhoneOf(*client_)};
        world.net.runIn(world.net.site("host"), [&] {
            lab::becomeUser(user_);
            transport = std::make_shared<DirectSSHTransport>(configuration(DirectSSHRoute::wan), devices);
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
    static std::string address(std::size_t index) { return "100.128.2." + std::to_string(100 + index); }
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

// One row's punched path: the phone punched through from `from`; with `stranger`, the stranger's
// QUIC connection of its own from another port of that address; with `second`, the second phone's
// likewise.
class PunchedRow {
public:
    PunchedRow(PunchedSetup& lab, const std::string& from, bool stranger, bool second) : lab_(lab), from_(from) {
        const std::string peer = bench::toolPath("punch_peer");
        phone_ = lab.world.punchPeer(*lab.responder, peer, "phone", {"--from", from});
        if (stranger)
            stranger_ = lab.world.connectPeer(*lab.responder, peer, "phone", phone_.listening, {"--from", from});
        if (second) second_ = lab.world.connectPeer(*lab.responder, peer, "phone", phone_.listening, {"--from", from});
    }
    ~PunchedRow() {
        second_.process.terminate();
        stranger_.process.terminate();
        phone_.process.terminate();
    }
    PunchedRow(const PunchedRow&) = delete;
    PunchedRow& operator=(const PunchedRow&) = delete;

    // The stranger's connections are streams through its own QUIC connection.
    Road road() {
        Road road{"punched path",
                  lab_.client_.get(),
                  [this](const std::string&) { return lab_.attached("phone", phone_.attachPort); },
                  [this](const std::string&) { return lab_.attached("phone2", second_.attachPort); },
                  [this](const std::string&) { return lab_.attached("stranger0", stranger_.attachPort); },
                  [this](const std::string&) { return lab_.connect("127.0.0.1", stranger_.attachPort, std::nullopt); }};
        // The phone's punched UDP flow, both ways, between the phone's site and the host's.
        road.slow = [this](const std::string&, std::chrono::milliseconds delay) {
            const std::string port = std::to_string(phone_.mappedPort);
            const auto& net = lab_.world.net;
            return std::make_unique<tovrelin::testing::NetnsSlowLink>(
                net.site("phone").ns, net.site("host").ns, delay,
                std::vector<std::string>{"from", from_, "sport", port, "ipproto", "udp"},
                std::vector<std::string>{"to", from_, "dport", port, "ipproto", "udp"});
        };
        return road;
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
    std::string from_;
    punch::testing::PunchWorld::AttachedPeer phone_;
    punch::testing::PunchWorld::AttachedPeer stranger_;
    punch::testing::PunchWorld::AttachedPeer second_;
};

// One login at `target`; with `waits` its client waits for the server's identification, with
// `slowPorts` its connection comes from the LAN's slow path's ports (either through this program
// as its ProxyCommand, connecting from the target's source address when it names one).
std::pair<bool, double> loginAt(const Road& road, const lab::DeviceClient::Target& target, bool waits, bool slowPorts) {
    std::vector<std::string> extra;
    if (waits || slowPorts) {
        extra = {"-o", "ProxyCommand=" + self + " --phone-proxy " + target.host + " " + std::to_string(target.port) +
                           " " + target.bindAddress.value_or("-") + " " +
                           std::to_string(slowPorts ? kSlowPortFirst : 0) + " " + (waits ? "1" : "0")};
    }
    const auto started = Steady::now();
    const auto result = road.client->ssh(target, "true", extra, 30s);
    return {result.status() == 0, std::chrono::duration<double>(Steady::now() - started).count()};
}

// The row's phone's login (the slow one's when there are two).
std::pair<bool, double> login(const Road& road, const std::string& from, const Phone& phone) {
    return loginAt(road, road.phone(from), phone.waits, phone.delay.count() > 0 && road.slowByPort);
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
        if (pattern.act == Act::none) return;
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
            ++strangerSockets;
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
                --strangerSockets;
            }
        };
        auto next = Steady::now();
        while (!stopping_) {
            const auto kept = std::partition(held.begin(), held.end(), [](Held& h) {
                return !closedByPeer(h.fd.get()) && Steady::now() - h.since <= 20s;
            });
            for (auto at = kept; at != held.end(); ++at) {
                --strangerSockets;  // before it closes: a count never takes it for the doors'
                at->fd.reset();
            }
            held.erase(kept, held.end());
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
            std::this_thread::sleep_for(5ms);
        }
        for (auto& h : held) {
            --strangerSockets;
            h.fd.reset();
        }
        held.clear();
    }

    const Road& road_;
    const Pattern& pattern_;
    std::vector<std::string> addresses_;
    std::atomic<bool> stopping_{false};
    std::atomic<long long> opened_{0};
    std::vector<std::thread> threads_;
};

// `count` logins, one started every `phoneSpacing` (or when the one before ended).
PhoneLogins phoneLogins(const std::function<std::pair<bool, double>()>& one) {
    PhoneLogins logins;
    auto next = Steady::now();
    const auto spacing = std::chrono::duration_cast<Steady::duration>(phoneSpacing);
    for (int i = 0; i < loginsPerRow; ++i) {
        std::this_thread::sleep_until(next);
        next += spacing;
        const auto [ok, took] = one();
        logins.add(ok, took);
        if (Steady::now() > next) next = Steady::now();
    }
    return logins;
}

// One road's part of a row: the slow path when the phone has one, the phone's first login from
// `address` (unless the pattern comes before it), the stranger from `sources` for `headStart`, then
// the phone's logins (and the second phone's beside them) meanwhile.
struct RoadResult {
    PhoneLogins logins;
    PhoneLogins second;  // the fast phone's, in a row of two
    long long connections = 0;
    std::string error;
};

RoadResult runOnRoad(const Road& road, const Row& row, const std::string& address,
                     const std::vector<std::string>& sources, Steady::duration headStart) {
    RoadResult result;
    std::unique_ptr<tovrelin::testing::NetnsSlowLink> slow;
    if (row.phone.delay.count() > 0) slow = road.slow(address, row.phone.delay);
    if (!row.pattern.beforeFirstLogin && !login(road, address, row.phone).first) {
        result.error = std::string("the phone's first login failed (") + road.name + ")";
        return result;
    }
    Stranger stranger(road, row.pattern, sources);
    std::this_thread::sleep_for(headStart);
    std::thread second;
    if (row.phone.fastBeside) {
        second = std::thread([&] {
            result.second = phoneLogins([&] { return loginAt(road, road.secondPhone(address), false, false); });
        });
    }
    result.logins = phoneLogins([&] { return login(road, address, row.phone); });
    if (second.joinable()) second.join();
    stranger.stop();
    result.connections = stranger.connections();
    return result;
}

// The phone alone on each road, per phone, as measured in this run: the rows' baselines.
std::mutex baselinesMutex;
std::map<std::string, PhoneLogins> baselines;  // "ROAD/PHONE"

std::optional<PhoneLogins> baseline(const std::string& road, const std::string& phone) {
    std::lock_guard lock(baselinesMutex);
    const auto found = baselines.find(road + "/" + phone);
    if (found == baselines.end()) return std::nullopt;
    return found->second;
}

// What a row's figures are against the phone alone: its p50 over the row's, and the row's p95 less
// its own (the slow phone's goal).
struct AgainstAlone {
    double ratio = 0;
    double p95Over = 0;
    bool known = false;
};

AgainstAlone against(const PhoneLogins& logins, const std::optional<PhoneLogins>& alone) {
    AgainstAlone figures;
    if (!alone) return figures;
    figures.known = true;
    const double p50 = logins.percentile(0.5);
    figures.ratio = std::isfinite(p50) && p50 > 0 ? alone->percentile(0.5) / p50 : 0;
    const double p95 = logins.percentile(0.95);
    figures.p95Over = std::isfinite(p95) ? p95 - alone->percentile(0.95) : 1e9;
    return figures;
}

std::string shownAgainst(const AgainstAlone& figures) {
    if (!figures.known) return "no baseline";
    char text[80];
    if (figures.p95Over >= 1e9) {
        std::snprintf(text, sizeof text, "x%.2f of alone, p95 refused", figures.ratio);
    } else {
        std::snprintf(text, sizeof text, "x%.2f of alone, p95 %+.2f s", figures.ratio, figures.p95Over);
    }
    return text;
}

std::size_t indexOf(const Row& row) { return static_cast<std::size_t>(&row - rows().data()); }

void bothRoads(benchmark::State& state, const Row& row);

// The phone alone on both roads, once a run, before the first row that compares with it.
void ensureBaseline(benchmark::State& state, const Phone& phone) {
    if (baseline("LAN door", phone.slug) && baseline("punched path", phone.slug)) return;
    for (const Row& candidate : rows()) {
        if (candidate.pattern.act == Act::none && std::string(candidate.phone.slug) == phone.slug) {
            bothRoads(state, candidate);
            std::this_thread::sleep_for(kAfterRow);
            return;
        }
    }
}

// A row on both roads at once (each has its own host, gate and addresses, so neither sees the
// other's stranger; running them side by side keeps the whole table within a benchmark run's time):
// the LAN lab's road on this thread, the punched path's on another. Reports both, the LAN door's
// counters without a prefix and the punched path's with "punched_".
void bothRoads(benchmark::State& state, const Row& row) {
    const Pattern& pattern = row.pattern;
    const bool flood = row.outsideFlood;
    const std::size_t index = indexOf(row);
    Setup& near = setup();
    PunchedSetup& far = punchedSetup();
    const std::string nearAddress = Setup::address(index);
    const std::string farAddress = PunchedSetup::address(index);
    std::unique_ptr<PunchedRow> path;
    try {
        path = std::make_unique<PunchedRow>(far, farAddress, !flood && pattern.act != Act::none, row.phone.fastBeside);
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

    // The process's descriptors beside the stranger's own ends, both roads together.
    const bool countDescriptors = pattern.act == Act::silentFlood;
    const long descriptorsBefore = doorDescriptors();
    std::atomic<long> peakDescriptors{descriptorsBefore};
    std::atomic<bool> rowOver{false};
    std::thread counter;
    if (countDescriptors) {
        counter = std::thread([&] {
            while (!rowOver) {
                peakDescriptors = std::max(peakDescriptors.load(), doorDescriptors());
                std::this_thread::sleep_for(5ms);
            }
        });
    }

    RoadResult farResult;
    std::thread farThread([&] {
        try {
            farResult = runOnRoad(farRoad, row, farAddress, farSources, headStart);
        } catch (const std::exception& error) {
            farResult.error = error.what();
        }
    });
    RoadResult nearResult;
    try {
        nearResult = runOnRoad(nearRoad, row, nearAddress, nearSources, headStart);
    } catch (const std::exception& error) {
        nearResult.error = error.what();
    }
    farThread.join();
    rowOver = true;
    if (counter.joinable()) counter.join();

    if (pattern.act == Act::none && nearResult.error.empty() && farResult.error.empty()) {
        std::lock_guard lock(baselinesMutex);
        baselines[std::string("LAN door/") + row.phone.slug] = nearResult.logins;
        baselines[std::string("punched path/") + row.phone.slug] = farResult.logins;
    }
    const std::string phoneName = row.phone.fastBeside ? "slow400" : row.phone.slug;
    const char* what = flood ? "flood connections" : "stranger connections";
    for (const auto* result : {&nearResult, &farResult}) {
        const Road& road = result == &nearResult ? nearRoad : farRoad;
        const std::string roadKey = result == &farResult ? "punched path" : "LAN door";
        if (!result->error.empty()) {
            std::printf("| %s | %s | %s | %s |\n", pattern.name, road.name, row.phone.slug, result->error.c_str());
            continue;
        }
        // `phone`: whose baseline; `shown`: the phone as the line names it.
        auto line = [&](const std::string& phone, const std::string& shown, const PhoneLogins& logins) {
            std::printf("| %s | %s | %s | %zu of %d | p50 %s | p95 %s | %s | %lld %s |", pattern.name, road.name,
                        shown.c_str(), logins.in(), loginsPerRow, PhoneLogins::shown(logins.percentile(0.5)).c_str(),
                        PhoneLogins::shown(logins.percentile(0.95)).c_str(),
                        shownAgainst(against(logins, baseline(roadKey, phone))).c_str(), result->connections, what);
            if (countDescriptors)
                std::printf(" descriptors %ld before, %ld at most |", descriptorsBefore, peakDescriptors.load());
            std::printf("\n");
        };
        if (row.phone.fastBeside) {
            line(phoneName, "slow400 beside a fast one", result->logins);
            line("greets", "greets beside a slow400 one", result->second);
        } else {
            line(phoneName, phoneName, result->logins);
        }
    }
    std::fflush(stdout);
    if (!nearResult.error.empty() || !farResult.error.empty()) {
        state.SkipWithError(nearResult.error.empty() ? farResult.error.c_str() : nearResult.error.c_str());
        return;
    }
    auto report = [&](const RoadResult& result, const std::string& roadKey, const std::string& prefix) {
        result.logins.report(state, prefix);
        const auto figures = against(result.logins, baseline(roadKey, phoneName));
        if (figures.known) {
            state.counters[prefix + "baseline_ratio"] = figures.ratio;
            state.counters[prefix + "p95_over_alone_s"] = figures.p95Over;
        }
        if (row.phone.fastBeside) {
            const auto& fast = result.second;
            state.counters[prefix + "fast_logged_in"] = static_cast<double>(fast.in());
            state.counters[prefix + "fast_p50_s"] = fast.percentile(0.5);
            state.counters[prefix + "fast_p95_s"] = fast.percentile(0.95);
        }
    };
    report(nearResult, "LAN door", "");
    report(farResult, "punched path", "punched_");
    state.counters[flood ? "flood_connections" : "stranger_connections"] = static_cast<double>(nearResult.connections);
    state.counters[flood ? "punched_flood_connections" : "punched_stranger_connections"] =
        static_cast<double>(farResult.connections);
    if (countDescriptors) {
        state.counters["descriptors_before"] = static_cast<double>(descriptorsBefore);
        state.counters["peak_descriptors"] = static_cast<double>(peakDescriptors.load());
    }
}

void runRow(benchmark::State& state, const Row* row) {
    for (auto _ : state) {
        if (row->pattern.act != Act::none) {
            ensureBaseline(state, row->phone.fastBeside ? kSlow400 : row->phone);
            if (row->phone.fastBeside) ensureBaseline(state, kGreets);
        }
        bothRoads(state, *row);
        std::this_thread::sleep_for(kAfterRow);
    }
}

void registerRows() {
    for (const Row& row : rows()) {
        const std::string name = row.outsideFlood ? std::string("OutsideFloodOfGreeters")
                                                  : std::string("Stranger/") + row.pattern.slug + "/" + row.phone.slug;
        benchmark::RegisterBenchmark(name.c_str(),
                                     [&row](benchmark::State& state) {
                                         state.SetLabel(std::string(row.pattern.name) + "; phone " + row.phone.slug);
                                         runRow(state, &row);
                                     })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
}

// The phone's ProxyCommand: connects from `from` ("-": any address; from one of the slow path's
// ports when `firstPort` is not 0) to the door and passes bytes both ways; with `waits`, holding
// the client's until the server's first bytes have come.
int phoneProxy(const char* host, const char* port, const char* from, int firstPort, bool waits) {
    fs::UniqueFd door;
    if (firstPort == 0) {
        try {
            door = lab::connectTcp(host, static_cast<std::uint16_t>(std::stoi(port)),
                                   std::string(from) == "-" ? std::nullopt : std::optional<std::string>(from));
        } catch (const std::exception&) {
            return 1;
        }
    } else {
        // The first of the 256 ports that is free (one in TIME_WAIT is not).
        sockaddr_in local{};
        local.sin_family = AF_INET;
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
        if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 || ::inet_pton(AF_INET, host, &remote.sin_addr) != 1) {
            return 1;
        }
        for (int candidate = firstPort; candidate < firstPort + 256 && !door; ++candidate) {
            fs::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            local.sin_port = htons(static_cast<std::uint16_t>(candidate));
            if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) continue;
            if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
                if (errno == EADDRNOTAVAIL || errno == EADDRINUSE) continue;
                return 1;
            }
            door = std::move(fd);
        }
        if (!door) return 1;
    }
    std::string held;
    bool serverSpoke = !waits;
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
    if (argc == 7 && std::string(argv[1]) == "--phone-proxy") {
        return phoneProxy(argv[2], argv[3], argv[4], std::atoi(argv[5]), std::string(argv[6]) == "1");
    }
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
    registerRows();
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
