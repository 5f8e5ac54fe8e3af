// The LAN front door with the real sshd behind it, under what a hostile or broken LAN produces: a
// connection flood from several addresses (through the LAN door, or through an outside door on the
// same gate), clients that trickle bytes, and a client that logs in and then stops reading. The
// figures each test prints are the ones to quote; the speed goals are measured, not asserted (the
// flood benchmark tracks them).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <thread>

#include "ssh_access/testing/front_door_lab.h"
#include "ssh_access/testing/ssh_load.h"

namespace tovrelin::ssh_access {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FloodOptions;
using testing::FloodRun;
using testing::ProcessLevels;
using tovrelin::testing::eventually;

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size())));
    return values[std::min(values.size(), std::max<std::size_t>(rank, 1)) - 1];
}

// Between two logins of the device: its own token bucket (8, one more every 5 s) lasts a 30 s flood.
constexpr auto kLoginPause = 2500ms;

struct Attempt {
    double at;  // seconds into the flood
    bool ok;
    double took;
};

// Watches the door's own state while traffic runs: the gate's tables, the door's pairs, the
// transport's sessions, and this process's descriptors and memory.
class DoorWatch {
public:
    DoorWatch(testing::SshdFrontDoorLab& lab) : lab_(lab) {
        thread_ = std::thread([this] { run(); });
    }
    ~DoorWatch() { stop(); }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }

    std::vector<std::string> violations;
    std::size_t mostConnections = 0;
    std::size_t mostUnauthenticated = 0;
    std::size_t mostSources = 0;
    std::size_t mostOutsideWaiting = 0;
    std::size_t mostInLine = 0;
    int mostPairs = 0;
    int mostSessions = 0;
    ProcessLevels highest;
    int samples = 0;

private:
    void run() {
        const auto limit = Clock::now() + 120s;
        while (!stopping_ && Clock::now() < limit) {
            sample();
            std::this_thread::sleep_for(20ms);
        }
    }

    void sample() {
        const auto policy = lab_.gate_->snapshot();
        std::map<std::string, std::pair<std::size_t, std::size_t>> perSource;  // held, not logged in
        std::size_t unauthenticated = 0;
        for (const auto& [id, connection] : policy.connections()) {
            auto& counts = perSource[connection.source];
            ++counts.first;
            if (!connection.authenticated) {
                ++counts.second;
                ++unauthenticated;
            }
        }
        auto fail = [&](const std::string& what) {
            if (violations.size() < 20) violations.push_back(what);
        };
        if (policy.connections().size() > DirectSSHAdmissionPolicy::kMaximumConnections) fail("connections");
        if (unauthenticated > DirectSSHAdmissionPolicy::kMaximumUnauthenticated) fail("unauthenticated");
        for (const auto& [source, counts] : perSource) {
            if (counts.first > DirectSSHAdmissionPolicy::kMaximumPerSource) fail("per source " + source);
            if (counts.second > DirectSSHAdmissionPolicy::kMaximumUnauthenticatedPerSource)
                fail("waiting from " + source);
        }
        for (const auto& [source, bucket] : policy.sources()) {
            if (bucket.tokens < 0 || bucket.tokens > DirectSSHAdmissionPolicy::kBucketSize) fail("tokens of " + source);
        }
        if (policy.sources().size() > policy.maximumSources()) fail("sources");
        if (policy.penalties().entries().size() > policy.maximumSources()) fail("penalties");
        // Outside connections never hold the LAN's reserve of waiting slots.
        std::size_t outsideWaiting = 0;
        for (const auto& [id, connection] : policy.connections()) {
            outsideWaiting += connection.outside && !connection.authenticated ? 1 : 0;
        }
        if (outsideWaiting >
            DirectSSHAdmissionPolicy::kMaximumUnauthenticated - DirectSSHAdmissionPolicy::kReservedUnauthenticated) {
            fail("outside waiting");
        }
        mostOutsideWaiting = std::max(mostOutsideWaiting, outsideWaiting);
        // The line of connections waiting for a slot stays within its bounds too.
        std::map<std::string, std::size_t> inLine;
        for (const auto& [id, waiter] : policy.line()) ++inLine[waiter.source];
        if (policy.line().size() > DirectSSHAdmissionPolicy::kMaximumWaiting) fail("line");
        for (const auto& [source, count] : inLine) {
            const std::size_t share = policy.proven(source) ? DirectSSHAdmissionPolicy::kMaximumWaitingPerDevice
                                                            : DirectSSHAdmissionPolicy::kMaximumWaitingPerSource;
            if (count > share) fail("in line from " + source);
        }
        mostInLine = std::max(mostInLine, policy.line().size());
        const int pairs = lab_.pairCount();
        const int sessions = lab_.transport_->connectionCount();
        if (pairs > 8) fail("pairs");
        if (sessions > 8) fail("sessions");
        mostConnections = std::max(mostConnections, policy.connections().size());
        mostUnauthenticated = std::max(mostUnauthenticated, unauthenticated);
        mostSources = std::max(mostSources, policy.sources().size());
        mostPairs = std::max(mostPairs, pairs);
        mostSessions = std::max(mostSessions, sessions);
        highest = ProcessLevels::highest(highest, ProcessLevels::now());
        ++samples;
    }

    testing::SshdFrontDoorLab& lab_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

class SshdFrontDoorLoadTest : public ::testing::Test, protected testing::SshdFrontDoorLab {
protected:
    void SetUp() override {
        ASSERT_TRUE(testing::testUser()) << "scripts/test-setup.d/20-sshd-user.sh creates the test user";
        setUpLab();
    }
    void TearDown() override { tearDownLab(); }

    // One login of the paired device from its own address: (succeeded, seconds it took).
    std::pair<bool, double> deviceLogin() {
        const auto started = Clock::now();
        const auto result = client_->ssh(fromPeer("phone", kDevice), "true", {}, 30s);
        return {result.status() == 0, seconds(Clock::now() - started)};
    }

    bool doorIsIdle() {
        return door().pairCount() == 0 && transport_->connectionCount() == 0 && gate_->snapshot().connections().empty();
    }

    static constexpr const char* kDevice = "192.168.77.20";
};

TEST_F(SshdFrontDoorLoadTest, FloodFromEightAddressesKeepsTheLimitsAndThePairedDeviceStillLogsIn) {
    const auto sources = addFloodSources();
    lan_->addAddress(lan_->peer(), std::string(kDevice) + "/24");
    build({phone()});
    // Settle: the first login starts the transport's sshd machinery once.
    ASSERT_TRUE(deviceLogin().first);
    ASSERT_TRUE(eventually([&] { return doorIsIdle(); }, 10s));
    const ProcessLevels before = ProcessLevels::now();

    const FloodOptions options = floodAt(door().port(), 30s);
    LogCapture penaltyLog;  // also keeps the flood's penalty lines out of the system log
    DoorWatch watch(*this);
    const auto floodStarted = Clock::now();
    FloodRun flood(options);

    std::vector<Attempt> during;
    while (flood.running() && during.size() < 100) {
        const double at = seconds(Clock::now() - floodStarted);
        const auto [ok, took] = deviceLogin();
        during.push_back(Attempt{at, ok, took});
        std::this_thread::sleep_for(kLoginPause);
    }
    ASSERT_TRUE(flood.finish(options.duration + 15s));
    const auto floodEnded = Clock::now();

    // Right after the flood: the device's next successful login.
    double recovery = -1;
    int attemptsAfter = 0;
    while (seconds(Clock::now() - floodEnded) < 30 && attemptsAfter < 60) {
        ++attemptsAfter;
        if (deviceLogin().first) {
            recovery = seconds(Clock::now() - floodEnded);
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(eventually([&] { return doorIsIdle(); }, 15s));
    const bool descriptorsBack =
        eventually([&] { return ProcessLevels::now().descriptors <= before.descriptors; }, 10s);
    watch.stop();
    const ProcessLevels after = ProcessLevels::now();

    int succeeded = 0;
    std::vector<double> times;
    std::vector<double> refusals;
    std::vector<double> timesAfterTen;
    int failedAfterTen = 0;
    for (const auto& attempt : during) {
        succeeded += attempt.ok ? 1 : 0;
        (attempt.ok ? times : refusals).push_back(attempt.took);
        if (attempt.at < 10) continue;
        if (attempt.ok) {
            timesAfterTen.push_back(attempt.took);
        } else {
            ++failedAfterTen;
        }
    }
    std::sort(times.begin(), times.end());
    std::sort(refusals.begin(), refusals.end());
    const auto stats = flood.stats();
    std::printf(
        "flood %.1f s from %zu addresses, %d at once: %lld opened, %lld ended by the door, %lld garbage sent, "
        "%lld connect failures\n",
        seconds(options.duration), sources.size(), options.concurrent, stats.opened, stats.closedByPeer,
        stats.garbageSent, stats.connectFailures);
    std::printf("device logins during the flood: %d of %zu succeeded", succeeded, during.size());
    if (!times.empty()) {
        std::printf(", took min %.2f s, median %.2f s, max %.2f s", times.front(), times[times.size() / 2],
                    times.back());
    }
    if (!refusals.empty()) std::printf(", refused ones took %.2f s to %.2f s", refusals.front(), refusals.back());
    std::printf("\nfrom 10 s into the flood on: %zu logins, %d failed, p95 %.2f s\n",
                timesAfterTen.size() + static_cast<std::size_t>(failedAfterTen), failedAfterTen,
                percentile(timesAfterTen, 0.95));
    std::printf("next successful login %.2f s after the flood ended (%d attempts)\n", recovery, attemptsAfter);
    int devicePenalties = 0;
    for (const auto& entry : penaltyLog.entries()) {
        devicePenalties += entry.message.find(std::string("source=") + kDevice + " ") != std::string::npos ? 1 : 0;
    }
    std::printf(
        "door at most %zu held (%zu waiting, %zu in line), %d pairs, %d sessions, %zu sources, %zu penalised; "
        "%d samples\n",
        watch.mostConnections, watch.mostUnauthenticated, watch.mostInLine, watch.mostPairs, watch.mostSessions,
        watch.mostSources, gate_->snapshot().penalties().entries().size(), watch.samples);
    std::printf(
        "descriptors %d before, %d at most, %d after; heap %ld kB before, %ld kB at most, %ld kB after; "
        "resident %ld kB before, %ld kB at most, %ld kB after%s\n",
        before.descriptors, watch.highest.descriptors, after.descriptors, before.heapKilobytes,
        watch.highest.heapKilobytes, after.heapKilobytes, before.residentKilobytes, watch.highest.residentKilobytes,
        after.residentKilobytes, ProcessLevels::kSanitized ? " (resident includes the sanitizer's quarantine)" : "");

    EXPECT_TRUE(watch.violations.empty()) << ::testing::PrintToString(watch.violations);
    EXPECT_GT(watch.samples, 100);
    EXPECT_GT(stats.opened, 1000);  // the flood really flooded
    EXPECT_TRUE(descriptorsBack) << before.descriptors << " -> " << after.descriptors;
    // Every refused or deadline-closed connection costs the door nothing that stays: bounded
    // while it lasts and back near the start afterwards (the allocator keeps some pages).
    EXPECT_LT(watch.highest.descriptors, before.descriptors + 64);
    EXPECT_LT(watch.highest.heapKilobytes, before.heapKilobytes + 16 * 1024);
    EXPECT_LT(after.heapKilobytes, before.heapKilobytes + 2 * 1024);
    if (!ProcessLevels::kSanitized) {
        EXPECT_LT(watch.highest.residentKilobytes, before.residentKilobytes + 64 * 1024);
        EXPECT_LT(after.residentKilobytes, before.residentKilobytes + 32 * 1024);
    }
    ASSERT_GE(recovery, 0) << "no login within 30 s of the flood's end";
    EXPECT_LE(recovery, 8.0) << "the device must get back in within one login deadline";
    // Once the flood's sources have failed once, they are penalised and share what the reserve
    // leaves: the device is not refused again.
    EXPECT_EQ(failedAfterTen, 0);
    EXPECT_EQ(devicePenalties, 0);
    if (options.duration > 12s) {
        EXPECT_FALSE(timesAfterTen.empty());
    }
}

TEST_F(SshdFrontDoorLoadTest, FloodThroughTheOutsideDoorLeavesLanLoginsAsTheyWere) {
    const auto sources = addFloodSources();
    lan_->addAddress(lan_->peer(), std::string(kDevice) + "/24");
    build({phone()});
    DirectSSHBridge& outside = addOutsideDoor();
    ASSERT_TRUE(deviceLogin().first);
    ASSERT_TRUE(eventually([&] { return doorIsIdle(); }, 10s));

    std::vector<double> quiet;
    for (int i = 0; i < 5; ++i) {
        const auto [ok, took] = deviceLogin();
        ASSERT_TRUE(ok) << "quiet login " << i;
        quiet.push_back(took);
        std::this_thread::sleep_for(kLoginPause);
    }
    const ProcessLevels before = ProcessLevels::now();

    // The outside door makes no address check: these 8 stand for hosts on the internet.
    const FloodOptions options = floodAt(outside.port(), 15s);
    DoorWatch watch(*this);
    FloodRun flood(options);
    std::vector<double> during;
    int failed = 0;
    while (flood.running() && during.size() + static_cast<std::size_t>(failed) < 100) {
        const auto [ok, took] = deviceLogin();
        if (ok) {
            during.push_back(took);
        } else {
            ++failed;
        }
        std::this_thread::sleep_for(kLoginPause);
    }
    ASSERT_TRUE(flood.finish(options.duration + 15s));
    EXPECT_TRUE(eventually([&] { return doorIsIdle(); }, 15s));
    const bool descriptorsBack =
        eventually([&] { return ProcessLevels::now().descriptors <= before.descriptors; }, 10s);
    watch.stop();
    const ProcessLevels after = ProcessLevels::now();

    const auto stats = flood.stats();
    const double quietMedian = percentile(quiet, 0.5);
    const double floodedMedian = percentile(during, 0.5);
    std::printf("outside flood %.1f s from %zu addresses, %d at once: %lld opened, %lld ended by the door\n",
                seconds(options.duration), sources.size(), options.concurrent, stats.opened, stats.closedByPeer);
    std::printf(
        "LAN device logins: quiet median %.3f s; during the flood %zu of %zu succeeded, median %.3f s, "
        "p95 %.3f s (%.2f times quiet)\n",
        quietMedian, during.size(), during.size() + static_cast<std::size_t>(failed), floodedMedian,
        percentile(during, 0.95), floodedMedian / quietMedian);
    std::printf(
        "door at most %zu held (%zu waiting, %zu of them outside, %zu in line); descriptors %d before, %d at most, %d "
        "after; heap %ld kB before, %ld kB at most, %ld kB after\n",
        watch.mostConnections, watch.mostUnauthenticated, watch.mostOutsideWaiting, watch.mostInLine,
        before.descriptors, watch.highest.descriptors, after.descriptors, before.heapKilobytes,
        watch.highest.heapKilobytes, after.heapKilobytes);

    EXPECT_TRUE(watch.violations.empty()) << ::testing::PrintToString(watch.violations);
    EXPECT_GT(stats.opened, 1000);
    EXPECT_EQ(failed, 0) << "nothing from outside may lock the LAN out";
    EXPECT_FALSE(during.empty());
    EXPECT_TRUE(descriptorsBack) << before.descriptors << " -> " << after.descriptors;
    EXPECT_LT(after.heapKilobytes, before.heapKilobytes + 2 * 1024);
}

// Eight paired devices, each on an address of its own, logging in at the same moment, round after
// round: more than the gate lets log in at once, none of them misbehaving. The ones that find the
// slots taken wait in line for one instead of being turned away.
TEST_F(SshdFrontDoorLoadTest, BurstOfHonestDevicesLogsInWithoutARefusal) {
    constexpr int kDevices = 8;
    constexpr int kRounds = 3;
    std::vector<DirectSSHDevice> devices;
    std::vector<std::string> keys;
    for (int i = 0; i < kDevices; ++i) {
        keys.push_back("burst" + std::to_string(i));
        devices.emplace_back(Uuid::random(), client_->addKey(keys.back()), std::nullopt,
                             std::map<DirectSSHRoute, std::string>{}, true, std::nullopt);
        lan_->addAddress(lan_->peer(), "192.168.77." + std::to_string(30 + i) + "/24");
    }
    build(devices);
    DoorWatch watch(*this);
    int refused = 0;
    std::vector<double> times;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::pair<bool, double>> outcomes(kDevices);
        std::vector<std::thread> logins;
        for (int i = 0; i < kDevices; ++i) {
            logins.emplace_back([&, i] {
                const auto started = Clock::now();
                const auto result =
                    client_->ssh(fromPeer(keys[i], "192.168.77." + std::to_string(30 + i)), "true", {}, 30s);
                outcomes[i] = {result.status() == 0, seconds(Clock::now() - started)};
            });
        }
        for (auto& login : logins) login.join();
        for (const auto& [ok, took] : outcomes) {
            refused += ok ? 0 : 1;
            if (ok) times.push_back(took);
        }
    }
    EXPECT_TRUE(eventually([&] { return doorIsIdle(); }, 15s));
    watch.stop();
    std::printf(
        "burst of %d devices, %d rounds: %d refused; logins took median %.2f s, max %.2f s; at most %zu in "
        "line\n",
        kDevices, kRounds, refused, percentile(times, 0.5), percentile(times, 1), watch.mostInLine);
    EXPECT_EQ(refused, 0);
    EXPECT_TRUE(watch.violations.empty()) << ::testing::PrintToString(watch.violations);
    EXPECT_TRUE(gate_->snapshot().penalties().entries().empty());
}

TEST_F(SshdFrontDoorLoadTest, TricklingClientsAreClosedAtTheLoginDeadline) {
    for (int i = 3; i <= 5; ++i) lan_->addAddress(lan_->peer(), "192.168.77." + std::to_string(i) + "/24");
    constexpr auto kDeadline = 4s;
    build({phone()}, DirectSSHRoute::lan, kDeadline);

    struct Client {
        fs::UniqueFd fd;
        Clock::time_point opened;
        std::optional<double> closedAfter;
    };
    std::vector<Client> clients;
    for (int i = 0; i < 8; ++i) {
        const std::string source = "192.168.77." + std::to_string(2 + i % 4);
        auto fd = lan_->runIn(lan_->peer(), [&] { return testing::connectTcp("192.168.77.1", door().port(), source); });
        clients.push_back(Client{std::move(fd), Clock::now(), std::nullopt});
    }
    // One byte every 2 s, never a whole line: far slower than the round trips of the LAN, so no
    // progress, and never a login.
    auto nextByte = Clock::now();
    const auto limit = Clock::now() + 2 * kDeadline + 6s;
    while (Clock::now() < limit) {
        const bool allClosed =
            std::all_of(clients.begin(), clients.end(), [](const Client& c) { return c.closedAfter.has_value(); });
        if (allClosed) break;
        if (Clock::now() >= nextByte) {
            for (auto& client : clients) {
                if (!client.closedAfter) ::send(client.fd.get(), "S", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            nextByte += 2s;
        }
        for (auto& client : clients) {
            if (client.closedAfter) continue;
            char buffer[512];
            const ssize_t count = ::recv(client.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (count == 0 || (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                client.closedAfter = seconds(Clock::now() - client.opened);
            }
        }
        std::this_thread::sleep_for(20ms);
    }

    // The gate takes 4 waiting connections in all; the others wait in line and take the places of
    // those that stalled, and then run into the login deadline themselves: none is held longer than
    // its wait and its deadline.
    const double longest = DirectSSHAdmissionPolicy::kMaximumWaitSeconds + seconds(kDeadline) + 1.5;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        ASSERT_TRUE(clients[i].closedAfter.has_value()) << "client " << i << " still open";
        std::printf("trickling client %zu closed after %.2f s\n", i, *clients[i].closedAfter);
        EXPECT_LT(*clients[i].closedAfter, longest) << i;
    }
    EXPECT_TRUE(eventually([&] { return doorIsIdle(); }, 5s));
}

TEST_F(SshdFrontDoorLoadTest, ClientThatStopsReadingCannotMakeTheRelayBuffer) {
    build({phone()});
    const ProcessLevels before = ProcessLevels::now();
    // A session that sends without end; the client's output goes to /dev/null.
    auto session = client_->startSsh(fromPeer(), "cat /dev/zero");
    ASSERT_TRUE(eventually([&] { return authenticatedInGate() == 1; }, 20s));
    std::this_thread::sleep_for(1s);  // data flowing at full speed

    session.signalGroup(SIGSTOP);  // the client stops reading; everything behind it fills up
    std::this_thread::sleep_for(1s);
    const ProcessLevels stalled = ProcessLevels::now();
    ProcessLevels highest = stalled;
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(200ms);
        highest = ProcessLevels::highest(highest, ProcessLevels::now());
    }
    EXPECT_EQ(door().pairCount(), 1);  // the pair stays; only the relay waits
    std::printf(
        "heap %ld kB before, %ld kB once stalled, %ld kB at most over the next 4 s; resident %ld, %ld, %ld kB\n",
        before.heapKilobytes, stalled.heapKilobytes, highest.heapKilobytes, before.residentKilobytes,
        stalled.residentKilobytes, highest.residentKilobytes);
    // One read buffer per direction: the stalled relay holds still.
    EXPECT_LT(highest.heapKilobytes, stalled.heapKilobytes + 1024);
    EXPECT_LT(highest.residentKilobytes, stalled.residentKilobytes + 4 * 1024);
    EXPECT_LT(highest.heapKilobytes, before.heapKilobytes + 4 * 1024);

    session.signalGroup(SIGCONT);
    session.terminate();
    EXPECT_TRUE(eventually([&] { return doorIsIdle(); }, 10s));
}

}  // namespace
}  // namespace tovrelin::ssh_access
