// The direct task channel's throughput: task events delivered to 32 connected phones and acked
// by each, against the same bytes sent and acked over 32 plain TCP sockets between the same
// addresses in the same run, with the same phones and socket settings. The channel is called as a
// delivery worker calls it: the events due are handed to the server's queue in batches, and the
// worker's thread waits for each batch's one completion. Every side works in the same batches:
// per batch it makes each event's line once, sends it once per phone (event by event), then reads
// every phone's acks and checks that they name the batch's events. The benchmark's argument is
// the batch size; size 1 is a hand-off and a completion per event. The plain baseline reads the
// phones in turn, blocking on each; a server whose phones may speak at any time cannot, so a
// second plain baseline waits with epoll as such a server must, to show what that wait costs by
// itself.
//
// Why the sides are judged in alternated turns within one run: the cost is mostly thread
// wake-ups, and under load the CPU per event of the same code moved between 65 and 157 µs from
// one run to the next, so whole-run repetitions in a random order compared two different
// machines (the ratio of one build swung by about ±0.3 under 8 busy loops). So one run connects
// the channel's phones and both baselines' phones once, served by the same phones' thread, and
// measures kRounds rounds; a round times kEventsPerTurn events on each of the three sides, one
// turn right after the other, the sides' order going through all six orders round by round so
// that none always goes first or follows the same one. A round's ratios compare turns a few
// milliseconds apart; baseline_ratio is the median over the rounds of the plain baseline's time
// over ours for the same events (our rate over its rate), baseline_ratio_q1 and _q3 its lower
// and upper quartile over the rounds, and epoll_baseline_ratio (_q1, _q3) the same against the
// epoll baseline. One round of each goes first, not judged.
//
// Besides the ratios, each side reports its events per second and per event: the CPU of the
// whole process, of the benchmark's thread and of the phones; how often the benchmark's thread
// slept and how often it lost its processor while it could run; how often the phones' thread
// slept (under load the two share a processor, and a phone woken by the first line may take it
// before the rest are written). Runs in a network namespace of its own (needs root): the tunnel
// addresses are put on its loopback interface, so no traffic leaves the process's namespace.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/testing/openssl_cli.h"
#include "task_channels/task_direct_server.h"

namespace {

using namespace tovrelin;
using namespace tovrelin::task_channels;
using terminal::TaskDirectMessage;
using terminal::TaskPushEvent;
using terminal::TaskPushKind;
using Kind = TaskDirectMessage::Kind;

constexpr int kPhones = 32;
// A turn takes about 10 ms on a quiet machine: long enough to span several wake-ups of every
// thread, short enough that a busy moment falls on few turns. A multiple of every batch size.
constexpr int kEventsPerTurn = 48;
constexpr int kRounds = 120;  // a multiple of the six orders
const std::string kSession = "tovrelin-claude-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

bool namespaceReady = false;

int connectFrom(const char* source, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    ::inet_pton(AF_INET, "10.77.88.1", &server.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t count = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (count <= 0) return;
        done += std::size_t(count);
    }
}

std::string frameText(const TaskDirectMessage& message) {
    Bytes frame = message.frame();
    return std::string(frame.begin(), frame.end());
}

double microseconds(const timespec& time) { return double(time.tv_sec) * 1e6 + double(time.tv_nsec) / 1e3; }

// The calling thread's CPU time and its switches so far.
struct ThreadUsage {
    double cpuMicroseconds = 0;
    long sleeps = 0;     // times it waited
    long preempted = 0;  // times it lost its processor while it could run

    static ThreadUsage now() {
        timespec cpu{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
        rusage used{};
        ::getrusage(RUSAGE_THREAD, &used);
        return {microseconds(cpu), used.ru_nvcsw, used.ru_nivcsw};
    }
    ThreadUsage& operator+=(const ThreadUsage& other) {
        cpuMicroseconds += other.cpuMicroseconds;
        sleeps += other.sleeps;
        preempted += other.preempted;
        return *this;
    }
    ThreadUsage operator-(const ThreadUsage& other) const {
        return {cpuMicroseconds - other.cpuMicroseconds, sleeps - other.sleeps, preempted - other.preempted};
    }
};

double processCpuMicroseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return microseconds(now);
}

// The phones of every side on one thread, answering each "event" line with its ack at once. It
// polls only the group of connections in use, so each side is served by the same thread doing
// the same work; use() switches groups through an eventfd, and the thread's usage is summed per
// group.
class Phones {
public:
    explicit Phones(std::vector<std::vector<int>> groups)
        : groups_(std::move(groups)),
          usage_(groups_.size()),
          wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          thread_([this] { run(); }) {}
    ~Phones() {
        stop();
        for (const auto& group : groups_)
            for (int fd : group) ::close(fd);
        ::close(wake_);
    }
    // Later lines go to the phones of `group`; the lines sent so far must have been answered.
    void use(std::size_t group) {
        if (active_.exchange(group) == group) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(wake_, &one, sizeof one);
    }
    void stop() {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
        }
    }
    // Once stopped: what the thread used while serving `group`.
    const ThreadUsage& usage(std::size_t group) const { return usage_[group]; }

private:
    void run() {
        std::vector<std::vector<std::string>> buffers;
        for (const auto& group : groups_) buffers.emplace_back(group.size());
        std::size_t serving = active_.load();
        ThreadUsage since = ThreadUsage::now();
        std::vector<pollfd> polls;
        auto listen = [&] {
            polls.clear();
            for (int fd : groups_[serving]) polls.push_back({fd, POLLIN, 0});
            polls.push_back({wake_, POLLIN, 0});
        };
        listen();
        char chunk[65536];
        while (!stop_) {
            if (active_.load() != serving) {
                const ThreadUsage now = ThreadUsage::now();
                usage_[serving] += now - since;
                since = now;
                serving = active_.load();
                listen();
            }
            if (::poll(polls.data(), polls.size(), 20) <= 0) continue;
            if (polls.back().revents & POLLIN) {
                std::uint64_t count;
                [[maybe_unused]] ssize_t got = ::read(wake_, &count, sizeof count);
            }
            const std::vector<int>& fds = groups_[serving];
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (!(polls[i].revents & POLLIN)) continue;
                ssize_t count = ::recv(fds[i], chunk, sizeof chunk, 0);
                if (count <= 0) {
                    polls[i].fd = -1;
                    continue;
                }
                std::string& buffer = buffers[serving][i];
                buffer.append(chunk, std::size_t(count));
                std::string replies;
                for (std::size_t newline; (newline = buffer.find('\n')) != std::string::npos;) {
                    std::string line = buffer.substr(0, newline);
                    buffer.erase(0, newline + 1);
                    // The event id is the first UUID after "\"id\":\"" inside the event object.
                    std::size_t at = line.find("\"event\":");
                    if (at == std::string::npos) {
                        // The channel's liveness pings, answered as a phone must (else the
                        // server lets the phone go after a minute).
                        if (line.find("\"kind\":\"ping\"") != std::string::npos) replies += pong_;
                        continue;
                    }
                    std::size_t id = line.find("\"id\":\"", at);
                    if (id == std::string::npos) continue;
                    replies += "{\"kind\":\"ack\",\"id\":\"" + line.substr(id + 6, 36) + "\"}\n";
                }
                if (!replies.empty()) writeAll(fds[i], replies);
            }
        }
        usage_[serving] += ThreadUsage::now() - since;
    }

    const std::string pong_ = frameText(TaskDirectMessage(Kind::pong));
    std::vector<std::vector<int>> groups_;
    std::vector<ThreadUsage> usage_;
    int wake_;
    std::atomic<std::size_t> active_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TaskPushEvent makeEvent() {
    return TaskPushEvent(kSession, TaskPushKind::completed, std::string("turn-1"), SystemClock().wallSinceReference(),
                         Uuid::random());
}

// The channel's server with 32 phones connected and authorized.
struct ChannelConnections {
    ChannelConnections() : server([](bool) {}) {
        server.start();
        std::vector<TaskDirectAuthorization> granted;
        for (int i = 0; i < kPhones; ++i) {
            terminal::TaskDirectRegistration registration{Uuid::random(), base64Encode(crypto::randomBytes(32)),
                                                          base64Encode(crypto::randomBytes(32))};
            granted.push_back({terminal::TaskDirectRecipient{registration, "10.77.88.5", 0}, Uuid::random()});
            everyone.insert(registration.installationID);
        }
        server.update(granted);
        for (const auto& g : granted) {
            int fd = connectFrom("10.77.88.5", TaskDirectMessage::port);
            writeAll(fd, frameText(TaskDirectMessage(Kind::hello, g.recipient.registration)));
            char welcome[256];
            ::recv(fd, welcome, sizeof welcome, 0);  // one short line
            phoneFds.push_back(fd);
        }
    }
    // A batch handed to the server's queue and waited for on this thread, as a delivery worker
    // does. False when a phone did not acknowledge.
    bool deliver(int batch) {
        std::vector<TaskDirectDelivery> deliveries;
        deliveries.reserve(std::size_t(batch));
        for (int i = 0; i < batch; ++i) deliveries.push_back({makeEvent(), everyone});
        std::vector<Uuid> ids;
        for (const TaskDirectDelivery& delivery : deliveries) ids.push_back(delivery.event.id);
        const std::vector<std::set<Uuid>> acked =
            server.deliverAllAndAwait(std::move(deliveries), std::chrono::seconds(10)).get();
        bool everyoneAcked = acked.size() == ids.size();
        for (const std::set<Uuid>& installations : acked) everyoneAcked &= installations.size() == everyone.size();
        for (const Uuid& id : ids) server.forget(id);
        return everyoneAcked;
    }
    TaskDirectServer server;
    std::set<Uuid> everyone;
    std::vector<int> phoneFds;  // handed to the phones, which close them
};

// Takes the whole ack lines out of `pending` and counts those that name the next events of the
// batch, as the server must to learn who acknowledged what; a phone answers in the order it was
// sent. `next` is the phone's count of the batch's events acknowledged so far.
int takeAcks(std::string& pending, const std::vector<std::string>& acks, std::size_t& next) {
    int taken = 0;
    for (std::size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
        if (next < acks.size() && pending.compare(0, newline, acks[next]) == 0) {
            ++next;
            ++taken;
        }
        pending.erase(0, newline + 1);
    }
    return taken;
}

// 32 plain TCP connections between the same addresses, accepted with the same settings.
struct PlainConnections {
    PlainConnections() : pending(kPhones) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, "10.77.88.1", &address.sin_addr);
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 64);
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        for (int i = 0; i < kPhones; ++i) {
            phoneFds.push_back(connectFrom("10.77.88.5", ntohs(address.sin_port)));
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            serverFds.push_back(fd);
        }
    }
    ~PlainConnections() {
        for (int fd : serverFds) ::close(fd);
        ::close(listener);
    }
    // A batch of new events, each line made once and sent to every phone, event by event; gives
    // the ack line each phone is to answer with, in order, and starts every phone's count.
    std::vector<std::string> sendEvents(int batch) {
        std::vector<std::string> acks;
        for (int i = 0; i < batch; ++i) {
            TaskPushEvent event = makeEvent();
            std::string line = frameText(TaskDirectMessage(Kind::event, std::nullopt, event));
            for (int fd : serverFds) writeAll(fd, line);
            acks.push_back("{\"kind\":\"ack\",\"id\":\"" + event.id.string() + "\"}");
        }
        std::fill(next.begin(), next.end(), 0);
        return acks;
    }
    // Reads the phones in turn, blocking on each: simpler than any server of phones that speak
    // at any time can be, since those must wait for whichever phone has bytes (see EpollWait).
    bool deliver(int batch) {
        const std::vector<std::string> acks = sendEvents(batch);
        char chunk[4096];
        for (std::size_t i = 0; i < std::size_t(kPhones); ++i) {
            while (next[i] < acks.size()) {
                ssize_t count = ::recv(serverFds[i], chunk, sizeof chunk, 0);
                if (count <= 0) return false;
                pending[i].append(chunk, std::size_t(count));
                takeAcks(pending[i], acks, next[i]);
            }
        }
        return true;
    }
    int listener = -1;
    std::vector<int> phoneFds;  // handed to the phones, which close them
    std::vector<int> serverFds;
    std::vector<std::string> pending;
    std::vector<std::size_t> next = std::vector<std::size_t>(kPhones);  // each phone's acks taken of the batch
};

// The same, waiting as a server of many phones must: one epoll set of the 32 connections, and
// on each wake-up one read of every connection that has bytes, until all have acknowledged.
struct EpollWait {
    EpollWait() : ready(::epoll_create1(EPOLL_CLOEXEC)) {
        for (int i = 0; i < kPhones; ++i) {
            epoll_event interest{};
            interest.events = EPOLLIN;
            interest.data.u32 = std::uint32_t(i);
            ::epoll_ctl(ready, EPOLL_CTL_ADD, plain.serverFds[std::size_t(i)], &interest);
        }
    }
    ~EpollWait() { ::close(ready); }
    bool deliver(int batch) {
        const std::vector<std::string> acks = plain.sendEvents(batch);
        char chunk[4096];
        epoll_event events[kPhones];
        int taken = 0;
        while (taken < kPhones * batch) {
            const int count = ::epoll_wait(ready, events, kPhones, 1000);
            if (count <= 0) return false;
            for (int e = 0; e < count; ++e) {
                const std::size_t i = events[e].data.u32;
                ssize_t got = ::recv(plain.serverFds[i], chunk, sizeof chunk, 0);
                if (got <= 0) continue;
                plain.pending[i].append(chunk, std::size_t(got));
                taken += takeAcks(plain.pending[i], acks, plain.next[i]);
            }
        }
        return true;
    }
    PlainConnections plain;
    int ready;
};

// What one side's turns took, summed over the judged rounds.
struct SideTally {
    std::vector<double> turnSeconds;  // one per round, judged ones only
    double seconds = 0;
    double processCpuMicroseconds = 0;
    ThreadUsage caller;
    long events = 0;
};

double quantile(std::vector<double> values, double at) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const double position = at * double(values.size() - 1);
    const auto below = std::size_t(position);
    const std::size_t above = std::min(below + 1, values.size() - 1);
    return values[below] + (values[above] - values[below]) * (position - double(below));
}

void BM_DirectChannelAgainstPlainSockets(benchmark::State& state) {
    if (!namespaceReady) {
        state.SkipWithError("needs root for a network namespace of its own");
        return;
    }
    const int batch = int(state.range(0));
    if (batch <= 0 || kEventsPerTurn % batch != 0) {
        state.SkipWithError("the batch size must divide a turn");
        return;
    }
    enum Side : std::size_t { kOurs, kPlain, kEpoll, kSides };
    ChannelConnections channel;
    PlainConnections plain;
    EpollWait epoll;
    Phones phones({channel.phoneFds, plain.phoneFds, epoll.plain.phoneFds});
    const std::array<std::function<bool()>, kSides> deliver = {[&] { return channel.deliver(batch); },
                                                               [&] { return plain.deliver(batch); },
                                                               [&] { return epoll.deliver(batch); }};
    static constexpr std::array<std::array<Side, kSides>, 6> kOrders = {{{kOurs, kPlain, kEpoll},
                                                                         {kPlain, kEpoll, kOurs},
                                                                         {kEpoll, kOurs, kPlain},
                                                                         {kOurs, kEpoll, kPlain},
                                                                         {kEpoll, kPlain, kOurs},
                                                                         {kPlain, kOurs, kEpoll}}};
    std::array<SideTally, kSides> tally;
    for (auto _ : state) {
        for (int round = -1; round < kRounds; ++round) {
            const bool judged = round >= 0;
            for (Side side : kOrders[std::size_t(std::max(round, 0)) % kOrders.size()]) {
                phones.use(side);
                const ThreadUsage callerBefore = ThreadUsage::now();
                const double processBefore = processCpuMicroseconds();
                const auto began = std::chrono::steady_clock::now();
                for (int event = 0; event < kEventsPerTurn; event += batch) {
                    if (!deliver[side]()) {
                        state.SkipWithError("a phone did not acknowledge in time");
                        return;
                    }
                }
                const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
                if (!judged) continue;
                SideTally& mine = tally[side];
                mine.turnSeconds.push_back(took);
                mine.seconds += took;
                mine.processCpuMicroseconds += processCpuMicroseconds() - processBefore;
                mine.caller += ThreadUsage::now() - callerBefore;
                mine.events += kEventsPerTurn;
            }
        }
    }
    phones.stop();
    std::array<std::vector<double>, kSides> ratios;  // a baseline's turn time over ours, per round
    for (std::size_t round = 0; round < tally[kOurs].turnSeconds.size(); ++round)
        for (Side side : {kPlain, kEpoll})
            ratios[side].push_back(tally[side].turnSeconds[round] / tally[kOurs].turnSeconds[round]);
    state.counters["baseline_ratio"] = quantile(ratios[kPlain], 0.5);
    state.counters["baseline_ratio_q1"] = quantile(ratios[kPlain], 0.25);
    state.counters["baseline_ratio_q3"] = quantile(ratios[kPlain], 0.75);
    state.counters["epoll_baseline_ratio"] = quantile(ratios[kEpoll], 0.5);
    state.counters["epoll_baseline_ratio_q1"] = quantile(ratios[kEpoll], 0.25);
    state.counters["epoll_baseline_ratio_q3"] = quantile(ratios[kEpoll], 0.75);
    const std::array<const char*, kSides> names = {"ours_", "plain_", "epoll_"};
    for (Side side : {kOurs, kPlain, kEpoll}) {
        const SideTally& mine = tally[side];
        const auto events = double(mine.events);
        const std::string name = names[side];
        state.counters[name + "events_per_second"] = events / mine.seconds;
        state.counters[name + "process_cpu_us_per_event"] = mine.processCpuMicroseconds / events;
        state.counters[name + "caller_cpu_us_per_event"] = mine.caller.cpuMicroseconds / events;
        state.counters[name + "caller_sleeps_per_event"] = double(mine.caller.sleeps) / events;
        state.counters[name + "caller_preemptions_per_event"] = double(mine.caller.preempted) / events;
        state.counters[name + "phones_cpu_us_per_event"] = phones.usage(side).cpuMicroseconds / events;
        state.counters[name + "phones_sleeps_per_event"] = double(phones.usage(side).sleeps) / events;
    }
    channel.server.stop();
}

BENCHMARK(BM_DirectChannelAgainstPlainSockets)
    ->ArgName("batch")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Arg(48)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A namespace of this process alone, with the tunnel's Mac and phone addresses on loopback.
bool enterPrivateNamespace() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    using tovrelin::testing::runCommand;
    return runCommand({"ip", "link", "set", "lo", "up"}).exitCode == 0 &&
           runCommand({"ip", "addr", "add", "10.77.88.1/32", "dev", "lo"}).exitCode == 0 &&
           runCommand({"ip", "addr", "add", "10.77.88.5/32", "dev", "lo"}).exitCode == 0;
}

}  // namespace

int main(int argc, char** argv) {
    namespaceReady = enterPrivateNamespace();  // before any thread starts, so all of them share it
    if (!namespaceReady) std::fprintf(stderr, "no private network namespace (not root?): benchmarks skip\n");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
