// The direct task channel's throughput: task events delivered to 32 connected phones and acked
// by each, against the same bytes sent and acked over 32 plain TCP sockets between the same
// addresses in the same run, with the same phones and socket settings (the channel's benchmark
// names the plain one as its baseline). Per event both sides make the line once, send it once per
// phone and read every phone's ack and check that it names the event. The plain baseline reads
// the phones in turn, blocking on each; a server whose phones may speak at any time cannot, so a
// second plain baseline waits with epoll as such a server must, to show what that wait costs by
// itself. The channel is called as a delivery worker calls it: the benchmark's thread writes the
// lines and waits for the acks itself, as the plain baselines' thread does. Besides the time, each
// reports the CPU per event of the whole process, of the benchmark's thread and of the phones,
// how often the threads were switched out and how often the phones woke, and for the
// benchmark's thread and the phones apart how often each slept and how often it lost its
// processor while it could run (under load the two share a processor, and a phone woken by the
// first line may take it before the rest are written). Runs in a
// network namespace of its own (needs root): the tunnel addresses are put on its loopback
// interface, so no traffic leaves the process's namespace.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/testing/openssl_cli.h"
#include "interleaved_repetitions.h"
#include "task_channels/task_direct_server.h"

namespace {

using namespace tovrelin;
using namespace tovrelin::task_channels;
using terminal::TaskDirectMessage;
using terminal::TaskPushEvent;
using terminal::TaskPushKind;
using Kind = TaskDirectMessage::Kind;

constexpr int kPhones = 32;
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

// 32 phones on one thread: every "event" line is answered with its ack at once.
class Phones {
public:
    explicit Phones(std::vector<int> fds) : fds_(std::move(fds)), thread_([this] { run(); }) {}
    ~Phones() {
        stop();
        for (int fd : fds_) ::close(fd);
    }
    // Stops the phones and gives the CPU their thread used, in µs.
    double stop() {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
        }
        return cpuMicroseconds_;
    }
    std::atomic<long> acks{0};
    std::atomic<long> wakeups{0};  // polls that found lines to read
    long switches() const { return switches_; }  // once stopped: how often the phones' thread was switched out
    long sleeps() const { return sleeps_; }      // of those, how often it waited for lines (the rest: preempted)

private:
    void run() {
        std::vector<std::string> buffers(fds_.size());
        std::vector<pollfd> polls;
        for (int fd : fds_) polls.push_back({fd, POLLIN, 0});
        char chunk[65536];
        while (!stop_) {
            if (::poll(polls.data(), polls.size(), 20) <= 0) continue;
            ++wakeups;
            for (std::size_t i = 0; i < polls.size(); ++i) {
                if (!(polls[i].revents & POLLIN)) continue;
                ssize_t count = ::recv(fds_[i], chunk, sizeof chunk, 0);
                if (count <= 0) {
                    polls[i].fd = -1;
                    continue;
                }
                buffers[i].append(chunk, std::size_t(count));
                std::string replies;
                for (std::size_t newline; (newline = buffers[i].find('\n')) != std::string::npos;) {
                    std::string line = buffers[i].substr(0, newline);
                    buffers[i].erase(0, newline + 1);
                    // The event id is the first UUID after "\"id\":\"" inside the event object.
                    std::size_t at = line.find("\"event\":");
                    if (at == std::string::npos) continue;
                    std::size_t id = line.find("\"id\":\"", at);
                    if (id == std::string::npos) continue;
                    replies += "{\"kind\":\"ack\",\"id\":\"" + line.substr(id + 6, 36) + "\"}\n";
                    ++acks;
                }
                if (!replies.empty()) writeAll(fds_[i], replies);
            }
        }
        timespec used{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
        cpuMicroseconds_ = double(used.tv_sec) * 1e6 + double(used.tv_nsec) / 1e3;
        rusage own{};
        ::getrusage(RUSAGE_THREAD, &own);
        switches_ = own.ru_nvcsw + own.ru_nivcsw;
        sleeps_ = own.ru_nvcsw;
    }

    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    double cpuMicroseconds_ = 0;
    long switches_ = 0;
    long sleeps_ = 0;
    std::thread thread_;
};

// What every thread of the process (server, phones and the benchmark's own) used: CPU time in
// µs, what the work costs apart from how long the busy machine took to run it; and the times a
// thread gave up or lost its processor, each a wake-up that some other thread paid for.
struct Usage {
    double cpuMicroseconds = 0;
    long switches = 0;
    double callerCpuMicroseconds = 0;  // the benchmark's own thread: the caller, or the plain server
    long callerSleeps = 0;    // times the benchmark's thread waited (for acks, or for the server)
    long callerPreempted = 0;  // times it lost its processor while it could run
};

Usage processUsage() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    rusage used{};
    ::getrusage(RUSAGE_SELF, &used);
    timespec caller{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &caller);
    rusage callerUsed{};
    ::getrusage(RUSAGE_THREAD, &callerUsed);
    return {double(now.tv_sec) * 1e6 + double(now.tv_nsec) / 1e3, used.ru_nvcsw + used.ru_nivcsw,
            double(caller.tv_sec) * 1e6 + double(caller.tv_nsec) / 1e3, callerUsed.ru_nvcsw, callerUsed.ru_nivcsw};
}

// The phones' share is given apart: they are the same code on both sides, but how often they wake
// depends on how the lines reach them.
void reportCpu(benchmark::State& state, const Usage& atStart, Phones& phones) {
    const Usage atEnd = processUsage();
    const double phonesCpu = phones.stop();
    const long phoneWakeups = phones.wakeups.load();
    if (state.iterations() == 0) return;
    const auto events = static_cast<double>(state.iterations());
    state.counters["process_cpu_us_per_event"] = (atEnd.cpuMicroseconds - atStart.cpuMicroseconds) / events;
    state.counters["phones_cpu_us_per_event"] = phonesCpu / events;
    state.counters["caller_cpu_us_per_event"] = (atEnd.callerCpuMicroseconds - atStart.callerCpuMicroseconds) / events;
    state.counters["context_switches_per_event"] = double(atEnd.switches - atStart.switches) / events;
    state.counters["phone_wakeups_per_event"] = double(phoneWakeups) / events;
    state.counters["phones_context_switches_per_event"] = double(phones.switches()) / events;
    // Sleeps are the wake-ups each thread paid for; the other switches are the load taking the
    // processor away.
    state.counters["phones_sleeps_per_event"] = double(phones.sleeps()) / events;
    state.counters["caller_sleeps_per_event"] = double(atEnd.callerSleeps - atStart.callerSleeps) / events;
    state.counters["caller_preemptions_per_event"] = double(atEnd.callerPreempted - atStart.callerPreempted) / events;
}

TaskPushEvent makeEvent() {
    return TaskPushEvent(kSession, TaskPushKind::completed, std::string("turn-1"), SystemClock().wallSinceReference(),
                         Uuid::random());
}

void BM_DirectChannelDeliverAndAck(benchmark::State& state) {
    if (!namespaceReady) {
        state.SkipWithError("needs root for a network namespace of its own");
        return;
    }
    TaskDirectServer server([](bool) {});
    server.start();
    std::vector<TaskDirectAuthorization> granted;
    std::set<Uuid> everyone;
    std::vector<int> fds;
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
        fds.push_back(fd);
    }
    Phones phones(fds);
    state.SetLabel("baseline=BM_PlainSocketsBaseline");
    const Usage atStart = processUsage();
    for (auto _ : state) {
        TaskPushEvent event = makeEvent();
        // Written and waited for on this thread, as a delivery worker does: the phones' acks wake it
        // directly, as they wake the plain baseline.
        std::set<Uuid> acked = server.deliverAndAwaitHere(event, everyone, std::chrono::seconds(10));
        if (acked.size() != everyone.size()) {
            state.SkipWithError("a phone did not acknowledge in time");
            break;
        }
        server.forget(event.id);
    }
    reportCpu(state, atStart, phones);
    state.SetItemsProcessed(state.iterations() * kPhones);
    server.stop();
}

// 32 plain TCP connections between the same addresses, accepted with the same settings.
struct PlainConnections {
    PlainConnections() {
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
    // A new event's line, made once and sent to every phone; gives the event's id.
    std::string sendEvent() {
        TaskPushEvent event = makeEvent();
        std::string line = frameText(TaskDirectMessage(Kind::event, std::nullopt, event));
        for (int fd : serverFds) writeAll(fd, line);
        return event.id.string();
    }
    int listener = -1;
    std::vector<int> phoneFds;  // handed to the phones, which close them
    std::vector<int> serverFds;
};

// Takes the whole ack lines out of `pending` and counts those that name the event, as the server
// must to learn who acknowledged what.
int takeAcks(std::string& pending, const std::string& eventID) {
    int acks = 0;
    for (std::size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
        if (pending.compare(0, newline, "{\"kind\":\"ack\",\"id\":\"" + eventID + "\"}") == 0) ++acks;
        pending.erase(0, newline + 1);
    }
    return acks;
}

// The same event and ack lines over plain sockets: the line made once per event, one send per
// phone, and each phone's ack read and checked for the event's id. It reads the phones in turn,
// blocking on each: simpler than any server of phones that speak at any time can be, since
// those must wait for whichever phone has bytes (the next baseline does, with epoll).
void BM_PlainSocketsBaseline(benchmark::State& state) {
    if (!namespaceReady) {
        state.SkipWithError("needs root for a network namespace of its own");
        return;
    }
    PlainConnections plain;
    Phones phones(plain.phoneFds);
    std::vector<std::string> pending(kPhones);
    char chunk[4096];
    const Usage atStart = processUsage();
    for (auto _ : state) {
        const std::string id = plain.sendEvent();
        for (int i = 0; i < kPhones; ++i) {
            int acks = 0;
            while (acks == 0) {
                ssize_t count = ::recv(plain.serverFds[std::size_t(i)], chunk, sizeof chunk, 0);
                if (count <= 0) break;
                pending[std::size_t(i)].append(chunk, std::size_t(count));
                acks = takeAcks(pending[std::size_t(i)], id);
            }
        }
    }
    reportCpu(state, atStart, phones);
    state.SetItemsProcessed(state.iterations() * kPhones);
}

// The same, waiting as a server of many phones must: one epoll set of the 32 connections, and
// on each wake-up one read of every connection that has bytes, until all have acknowledged.
void BM_PlainSocketsEpollBaseline(benchmark::State& state) {
    if (!namespaceReady) {
        state.SkipWithError("needs root for a network namespace of its own");
        return;
    }
    PlainConnections plain;
    const int ready = ::epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < kPhones; ++i) {
        epoll_event interest{};
        interest.events = EPOLLIN;
        interest.data.u32 = std::uint32_t(i);
        ::epoll_ctl(ready, EPOLL_CTL_ADD, plain.serverFds[std::size_t(i)], &interest);
    }
    Phones phones(plain.phoneFds);
    std::vector<std::string> pending(kPhones);
    char chunk[4096];
    epoll_event events[kPhones];
    const Usage atStart = processUsage();
    for (auto _ : state) {
        const std::string id = plain.sendEvent();
        int acks = 0;
        while (acks < kPhones) {
            const int count = ::epoll_wait(ready, events, kPhones, 1000);
            if (count <= 0) break;
            for (int e = 0; e < count; ++e) {
                const std::size_t i = events[e].data.u32;
                ssize_t got = ::recv(plain.serverFds[i], chunk, sizeof chunk, 0);
                if (got <= 0) continue;
                pending[i].append(chunk, std::size_t(got));
                acks += takeAcks(pending[i], id);
            }
        }
    }
    reportCpu(state, atStart, phones);
    state.SetItemsProcessed(state.iterations() * kPhones);
    ::close(ready);
}

BENCHMARK(BM_DirectChannelDeliverAndAck)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainSocketsBaseline)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainSocketsEpollBaseline)->UseRealTime()->Unit(benchmark::kMicrosecond);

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
    // Thread wake-ups dominate both, and they move with the machine's load: repetitions in a
    // random order let a busy moment fall on either. Nine of them: with three, the ratio of the
    // same build moved between 0.5 and 1.3 from run to run on a loaded machine.
    std::vector<char*> arguments = tovrelin::bench::withInterleavedRepetitions(argc, argv, 9);
    int count = static_cast<int>(arguments.size()) - 1;
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
