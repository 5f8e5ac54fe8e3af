// A stranger behind the phone's own address (a shared NAT: the same fixed address, its own ports),
// in each pattern below, while the phone logs in 16 times (`--logins COUNT`) through the LAN front
// door (real sshd behind it, one sshd per connection), a login started every second (`--spacing
// SECONDS` for another spacing). The punched path is not among the doors here: its rows would take
// the whole table past the time a benchmark run allows (punch_ssh_path_bench measures that path).
// Each pattern runs twice: with a phone whose SSH client sends its identification first (OpenSSH's
// ssh), and with one whose client waits for the server's identification before sending its own, as
// RFC 4253, section 4.2 allows (the same ssh behind a ProxyCommand that holds the client's bytes
// until the server has spoken). Each pattern and phone gets an address of its own; the phone logged
// in from it once before, except where the pattern says otherwise. Then the outside door: 8
// addresses whose connections greet and idle, while the phone logs in through that door from an
// address it logged in from before.
//
// Reported per row: the phone's logins in (of 16), refused, p50 and p95 of all attempts (a refused
// one counts as never logged in), and the stranger's connections.
//
// Needs root (namespaces) and the test user of scripts/test-setup.d/20-sshd-user.sh.

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fixture_main.h"
#include "phone_logins.h"
#include "ssh_access/testing/front_door_lab.h"
#include "ssh_access/testing/ssh_load.h"

namespace {

using namespace tovrelin;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace lab = tovrelin::ssh_access::testing;
using tovrelin::bench::PhoneLogins;

// The phone's logins per row: 16, so that the whole table takes about eight minutes on a loaded
// machine; `--logins COUNT` sets another (20 for the figures of 20).
int loginsPerRow = 16;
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
    greetAndIdle,   // greets, then sends nothing more
    byteAndIdle,    // sends "S", then nothing more
    slowKex,        // greets, then a key exchange at a byte a second
    silentEvery,    // a silent connection every `every`
    keepers,        // `count` silent connections, each reopened the moment it closes
    wrongKeys,      // `count` loops of the real ssh with `keys` wrong keys
    greetAndClose,  // `count` loops that greet, read the server's identification and close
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

    // One login of the phone from `from` through the door at `port`; `waits`: its client waits for
    // the server's identification.
    std::pair<bool, double> login(const std::string& from, std::uint16_t port, bool waits) {
        auto target = fromPeer("phone", from);
        target.port = port;
        std::vector<std::string> extra;
        if (waits) {
            extra = {"-o", "ProxyCommand=" + self + " --server-first-proxy " + kHost + " " + std::to_string(port) +
                               " " + from};
        }
        const auto started = Steady::now();
        const auto result = client_->ssh(target, "true", extra, 30s);
        return {result.status() == 0, std::chrono::duration<double>(Steady::now() - started).count()};
    }

    fs::UniqueFd connect(const std::string& from, std::uint16_t port) {
        return lan_->runIn(lan_->peer(), [&] { return lab::connectTcp(kHost, port, from); });
    }

    std::uint16_t outsidePort = 0;
};

Setup& setup() {
    static Setup instance;
    return instance;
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
    Stranger(Setup& lab, const Pattern& pattern, std::vector<std::string> addresses, std::uint16_t port)
        : lab_(lab), pattern_(pattern), addresses_(std::move(addresses)), port_(port) {
        const int threads = pattern.act == Act::wrongKeys || pattern.act == Act::greetAndClose ? pattern.count : 1;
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
            default: return hold(from);
        }
    }

    void wrongKeys(const std::string& from) {
        std::vector<std::string> extra;
        for (int i = 1; i < pattern_.keys; ++i) {
            extra.insert(extra.end(), {"-i", (lab_.client_->folder() / ("stranger" + std::to_string(i))).string()});
        }
        auto target = lab_.fromPeer("stranger0", from);
        target.port = port_;
        while (!stopping_) {
            lab_.client_->ssh(target, "true", extra, 30s);
            ++opened_;
        }
    }

    void greetAndClose(const std::string& from) {
        while (!stopping_) {
            try {
                auto fd = lab_.connect(from, port_);
                ++opened_;
                sendText(fd.get(), kGreeting);
                pollfd entry{fd.get(), POLLIN, 0};
                ::poll(&entry, 1, 2000);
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
                auto fd = lab_.connect(from, port_);
                ++opened_;
                if (pattern_.act == Act::greetAndIdle || pattern_.act == Act::slowKex) sendText(fd.get(), kGreeting);
                if (pattern_.act == Act::byteAndIdle) sendText(fd.get(), "S");
                held.push_back(Held{std::move(fd), Steady::now(), Steady::now() + 1s});
            } catch (const std::exception&) {
            }
        };
        auto next = Steady::now();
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
            std::this_thread::sleep_for(5ms);
        }
    }

    Setup& lab_;
    const Pattern& pattern_;
    std::vector<std::string> addresses_;
    std::uint16_t port_;
    std::atomic<bool> stopping_{false};
    std::atomic<long long> opened_{0};
    std::vector<std::thread> threads_;
};

PhoneLogins phoneLogins(Setup& lab, const std::string& from, std::uint16_t port, bool waits) {
    PhoneLogins logins;
    auto next = Steady::now();
    const auto spacing = std::chrono::duration_cast<Steady::duration>(phoneSpacing);
    for (int i = 0; i < loginsPerRow; ++i) {
        std::this_thread::sleep_until(next);
        next += spacing;
        const auto [ok, took] = lab.login(from, port, waits);
        logins.add(ok, took);
        if (Steady::now() > next) next = Steady::now();
    }
    return logins;
}

void BM_StrangerOnThePhonesAddress(benchmark::State& state) {
    const Pattern& pattern = kPatterns[state.range(0)];
    const bool waits = state.range(1) != 0;
    state.SetLabel(std::string(pattern.name) + (waits ? "; phone waits for the server" : "; phone greets first"));
    for (auto _ : state) {
        Setup& lab = setup();
        const std::string address = Setup::address(2 * static_cast<int>(state.range(0)) + (waits ? 1 : 0));
        const std::uint16_t port = lab.door().port();
        if (!pattern.beforeFirstLogin && !lab.login(address, port, false).first) {
            state.SkipWithError("the phone's first login failed");
            break;
        }
        Stranger stranger(lab, pattern, {address}, port);
        std::this_thread::sleep_for(kStrangerHeadStart);
        const PhoneLogins logins = phoneLogins(lab, address, port, waits);
        stranger.stop();
        logins.report(state);
        state.counters["stranger_connections"] = static_cast<double>(stranger.connections());
        std::printf("| %s | %s | %zu of %d | p95 %s | %lld stranger connections |\n", pattern.name,
                    waits ? "waits for the server" : "greets first", logins.in(), loginsPerRow,
                    PhoneLogins::shown(logins.percentile(0.95)).c_str(), stranger.connections());
        std::fflush(stdout);
        std::this_thread::sleep_for(kAfterRow);
    }
}

// 8 addresses whose connections greet and idle, 16 kept each, through the outside door.
const Pattern kGreetersFlood = {"outside flood of greeters from 8 addresses", Act::greetAndIdle, 16};

void BM_OutsideFloodOfGreeters(benchmark::State& state) {
    state.SetLabel(kGreetersFlood.name);
    for (auto _ : state) {
        Setup& lab = setup();
        const std::string address = Setup::address(2 * static_cast<int>(std::size(kPatterns)));
        if (!lab.login(address, lab.outsidePort, false).first) {
            state.SkipWithError("the phone's first login failed");
            break;
        }
        std::vector<std::string> sources;
        for (int i = 2; i <= 9; ++i) sources.push_back("192.168.77." + std::to_string(i));
        Stranger flood(lab, kGreetersFlood, sources, lab.outsidePort);
        std::this_thread::sleep_for(5s);
        const PhoneLogins logins = phoneLogins(lab, address, lab.outsidePort, false);
        flood.stop();
        logins.report(state);
        state.counters["flood_connections"] = static_cast<double>(flood.connections());
        std::printf("| %s | greets first | %zu of %d | p95 %s | %lld flood connections |\n", kGreetersFlood.name,
                    logins.in(), loginsPerRow, PhoneLogins::shown(logins.percentile(0.95)).c_str(),
                    flood.connections());
        std::fflush(stdout);
    }
}

BENCHMARK(BM_StrangerOnThePhonesAddress)
    ->ArgsProduct({benchmark::CreateDenseRange(0, static_cast<int>(std::size(kPatterns)) - 1, 1), {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutsideFloodOfGreeters)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The waiting phone's ProxyCommand: connects from `from` to the door and passes bytes both ways,
// holding the client's until the server's first bytes have come.
int serverFirstProxy(const char* host, const char* port, const char* from) {
    fs::UniqueFd door;
    try {
        door = lab::connectTcp(host, static_cast<std::uint16_t>(std::stoi(port)), std::string(from));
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
    return tovrelin::bench::runWithFixture(count, arguments.data(), setup) ? 0 : 1;
}
