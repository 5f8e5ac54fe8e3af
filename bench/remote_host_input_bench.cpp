// Input from a viewer to the X server, on a private Xvfb with an X client that records what it
// receives.
//
// Throughput: pointer moves sent by a viewer over loopback TCP, through de-framing, the input
// admission and XTest, with an ack for each, in events per second; the baseline is the same moves
// posted one by one through the injector's XTest calls in the same run, on the same server. The
// viewer's frames are made before the timing starts and its replies are only counted, not decoded,
// so only the host's work and the socket count.
//
// Latency: one click from the moment its frame is written to the socket until an X client has
// the button press, beside a click posted straight through XTest.
//
// Typing: a text of 20 characters from the viewer until its ack and the server has the keys,
// beside the same text typed straight through the injector.
//
// Each runs three times unless asked otherwise, interleaved with its baseline in random order,
// so that the machine's load falls on both alike. The viewer's throughput, its typing and its
// click are also timed in pairs with their baselines, one after the other in turns, and report
// the median of the pairs' ratios (baseline_ratio): a busy moment then spoils one pair, not a
// whole run. The click's X client is polled on the bench thread, so no thread's wake-up is in
// either time.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/json.h"
#include "interleaved_repetitions.h"
#include "realtime_priority.h"
#include "base/main_loop.h"
#include "platform/desktop/testing/fake_desktop.h"
#include "platform/desktop/x11_connection.h"
#include "platform/desktop/x11_input.h"
#include "platform/desktop/testing/x11_test_support.h"
#include "remote_host/remote_desktop_service.h"
#include "remote_host/remote_desktop_service_impl.h"

namespace {

using namespace tovrelin;
using namespace tovrelin::remote_host;
using remote::RemoteDesktopInput;
using remote::RemoteDesktopMessage;

constexpr int kBatch = 64;

struct Bench {
    Bench() {
        char pattern[] = "/tmp/tovrelin-input-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        folder = pattern;
        auto platform = desktop.platform();
        platform.input = direct;
        RemoteDesktopServiceOptions options;
        options.directory = folder + "/RemoteDesktop";
        options.clock = &clock;
        options.desktop = platform;
        service = std::make_unique<RemoteDesktopService>(loop, std::move(options));
        service->configure([] { return true; });
        service->useDirectScreenSecurity();
        service->enable();
        service->setControl(true);
        loop.runUntil([&] { return service->connectionEndpoint().has_value(); });
        const auto token = parseJson(*service->deviceEndpoint(Uuid::random(), true)).at("token").get<std::string>();

        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(service->connectionEndpoint()->port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

        RemoteDesktopMessage hello(RemoteDesktopMessage::Kind::hello, Uuid::random());
        hello.token = token;
        hello.screenProtocolVersion = 2;
        hello.control = true;
        write(hello.frame());
        if (!waitReplies(1)) std::abort();
        auto client = service->impl().viewers.authenticated();
        if (!client) std::abort();
        client->picture.show(geometry, 1, {0, 0, 1440, 900}, clock.uptime());
    }
    ~Bench() {
        ::close(fd);
        service.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    void write(const Bytes& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const auto count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (count > 0) {
                sent += static_cast<std::size_t>(count);
            } else {
                loop.poll();
            }
        }
    }

    // Runs the loop until `count` replies have come back.
    bool waitReplies(std::size_t count) {
        std::size_t seen = 0;
        std::uint8_t buffer[65536];
        return loop.runUntil(
            [&] {
                const auto got = ::recv(fd, buffer, sizeof buffer, 0);
                if (got > 0) seen += countFrames(ByteView(buffer, static_cast<std::size_t>(got)));
                return seen >= count;
            },
            std::chrono::seconds(10));
    }

    Bytes inputFrame(RemoteDesktopInput::Kind kind, double x, double y) {
        RemoteDesktopMessage message(RemoteDesktopMessage::Kind::input, Uuid::random());
        RemoteDesktopInput input;
        input.kind = kind;
        input.geometryID = geometry;
        input.points = {{x, y}};
        message.input = input;
        return message.frame();
    }

    std::size_t presses() const { return recorder.presses(); }
    void waitPresses(std::size_t count) {
        while (presses() < count) loop.poll();
    }

    std::string folder;
    desktop::testing::XvfbServer server;
    desktop::testing::EventRecorder recorder{server.name()};
    std::shared_ptr<desktop::X11InputInjector> direct = std::make_shared<desktop::X11InputInjector>(server.name());
    MainLoop loop;
    ManualClock clock;
    desktop::FakeDesktop desktop;
    std::unique_ptr<RemoteDesktopService> service;
    Uuid geometry = Uuid::random();
    int fd = -1;
    // The replies are only counted, by their length prefixes: decoding them is the viewer's work.
    std::size_t countFrames(ByteView chunk) {
        append(pending, chunk);
        std::size_t count = 0, at = 0;
        while (pending.size() - at >= 4) {
            const std::size_t length = std::size_t{pending[at]} << 24 | std::size_t{pending[at + 1]} << 16 |
                                       std::size_t{pending[at + 2]} << 8 | pending[at + 3];
            if (pending.size() - at - 4 < length) break;
            at += 4 + length;
            ++count;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
        return count;
    }
    Bytes pending;
};

Bench& bench() {
    static Bench instance;
    return instance;
}

void BM_InputDirectXTest(benchmark::State& state) {
    auto& b = bench();
    int step = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i, ++step) {
            desktop::InputEvent move;
            move.location = {static_cast<double>(step % 1000), static_cast<double>(step % 700)};
            b.direct->post(move);
        }
        b.direct->sync();  // a round trip: the server has taken every move
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Times of pairs (baseline, ours) and the figures made of them.
struct Pairs {
    std::vector<double> baseline, ours, ratios;

    void add(double baselineSeconds, double oursSeconds) {
        baseline.push_back(baselineSeconds);
        ours.push_back(oursSeconds);
        if (oursSeconds > 0) ratios.push_back(baselineSeconds / oursSeconds);
    }
    // One pair, timed by `baseline` and `ours`; which goes first alternates, so that neither
    // always finds the server busy with the other's work.
    template <typename Baseline, typename Ours>
    void run(benchmark::State& state, Baseline&& baselineRun, Ours&& oursRun) {
        double baselineSeconds = 0, oursSeconds = 0;
        if (ours.size() % 2 == 0) {
            baselineSeconds = baselineRun();
            oursSeconds = oursRun();
        } else {
            oursSeconds = oursRun();
            baselineSeconds = baselineRun();
        }
        add(baselineSeconds, oursSeconds);
        state.SetIterationTime(oursSeconds);
    }
    void report(benchmark::State& state, const char* unit, double scale) {
        state.counters[std::string("baseline_") + unit] = median(baseline) * scale;
        state.counters[std::string("ours_") + unit] = median(ours) * scale;
        state.counters["baseline_ratio"] = median(ratios);
    }
    // Every iteration a pair, with the bench thread and the X server at a real-time priority (both
    // wait blocked here); times reported in microseconds.
    template <typename Baseline, typename Ours>
    void runRealtime(benchmark::State& state, Baseline&& baselineRun, Ours&& oursRun, const char* unit) {
        bench::RealtimeWhile realtime(bench().server.pid());
        for (auto _ : state) run(state, baselineRun, oursRun);
        state.counters["realtime"] = realtime.raised() ? 1 : 0;
        report(state, unit, 1e6);
    }
};

// The viewer's frames written at once, until `replies` acks have come and the server has taken
// what they asked for; in seconds.
double viewerRound(benchmark::State& state, const Bytes& frames, std::size_t replies) {
    auto& b = bench();
    const auto start = std::chrono::steady_clock::now();
    b.write(frames);
    if (!b.waitReplies(replies)) state.SkipWithError("no acks");
    b.direct->sync();
    return secondsSince(start);
}

void BM_InputViewerToXTest(benchmark::State& state) {
    auto& b = bench();
    // The same moves as the direct run's, framed beforehand.
    std::vector<Bytes> batches;
    for (int step = 0; step < 1000 * 700; step += kBatch) {
        Bytes frames;
        for (int i = 0; i < kBatch; ++i) {
            const int at = step + i;
            append(frames, b.inputFrame(RemoteDesktopInput::Kind::move, (at % 1000) / 1439.0, (at % 700) / 899.0));
        }
        batches.push_back(std::move(frames));
        if (batches.size() == 256) break;
    }
    std::size_t next = 0;
    int step = 0;
    auto direct = [&] {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i, ++step) {
            desktop::InputEvent move;
            move.location = {static_cast<double>(step % 1000), static_cast<double>(step % 700)};
            b.direct->post(move);
        }
        b.direct->sync();
        return secondsSince(start);
    };
    auto viewer = [&] { return viewerRound(state, batches[next++ % batches.size()], kBatch); };
    Pairs().runRealtime(state, direct, viewer, "us_per_batch");
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// Typed text, per character: a text input of 20 characters from the viewer until its ack and the
// server has the keys, against the same text posted through the injector.
constexpr const char* kText = "typed text, 20 char";

// The text straight through the injector, until the server has taken every key.
void typeDirectly(desktop::X11InputInjector& injector) {
    desktop::InputEvent down;
    down.type = desktop::InputEvent::Type::keyDown;
    down.text = kText;
    auto up = down;
    up.type = desktop::InputEvent::Type::keyUp;
    injector.post(down);
    injector.post(up);
    injector.sync();  // a round trip: the server has taken every key
}

void BM_TypeTextDirectXTest(benchmark::State& state) {
    auto& b = bench();
    for (auto _ : state) typeDirectly(*b.direct);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(std::strlen(kText)));
}

// Timed in pairs with the same text typed directly, as the moves are: one text takes about a
// tenth of a millisecond, so a whole run's mean against another run's moved with the machine's
// load (0.87 in one run, 3.10 in the next) far more than with the code.
void BM_TypeTextViewerToXTest(benchmark::State& state) {
    auto& b = bench();
    RemoteDesktopMessage message(RemoteDesktopMessage::Kind::input, Uuid::random());
    RemoteDesktopInput input;
    input.kind = RemoteDesktopInput::Kind::text;
    input.geometryID = b.geometry;
    input.text = kText;
    message.input = input;
    const Bytes frame = message.frame();
    auto direct = [&] {
        const auto start = std::chrono::steady_clock::now();
        typeDirectly(*b.direct);
        return secondsSince(start);
    };
    auto viewer = [&] { return viewerRound(state, frame, 1); };
    Pairs().runRealtime(state, direct, viewer, "us_per_text");
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(std::strlen(kText)));
}

// A click straight through the injector: its press and its release.
void postClick(desktop::X11InputInjector& injector, desktop::DesktopPoint at) {
    desktop::InputEvent down;
    down.type = desktop::InputEvent::Type::mouseDown;
    down.location = at;
    auto up = down;
    up.type = desktop::InputEvent::Type::mouseUp;
    injector.post(down);
    injector.post(up);
}

void BM_ClickLatencyDirectXTest(benchmark::State& state) {
    auto& b = bench();
    for (auto _ : state) {
        const auto before = b.presses();
        postClick(*b.direct, {700, 400});
        b.waitPresses(before + 1);
    }
}

// A window over the whole screen, above the recorder's, that takes the clicks while it is there;
// its events are read by whoever polls it, without a thread of its own.
class ClickTarget {
public:
    explicit ClickTarget(const std::string& displayName)
        : connection_(desktop::x11::openDisplay(displayName)), display_(connection_.get()) {
        const int screen = DefaultScreen(display_);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.event_mask = ButtonPressMask | ButtonReleaseMask;
        window_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0,
                                static_cast<unsigned>(DisplayWidth(display_, screen)),
                                static_cast<unsigned>(DisplayHeight(display_, screen)), 0, CopyFromParent, InputOnly,
                                CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
        XMapRaised(display_, window_);
        XSync(display_, False);
        for (int i = 0; i < 200; ++i) {
            XWindowAttributes current;
            XGetWindowAttributes(display_, window_, &current);
            if (current.map_state == IsViewable) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~ClickTarget() { XDestroyWindow(display_, window_); }
    // Whether an event of `type` has come, reading what the server sent without waiting.
    bool arrived(int type) {
        while (XEventsQueued(display_, QueuedAfterReading) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == type) return true;
        }
        return false;
    }

private:
    desktop::x11::DisplayPtr connection_;
    Display* display_;
    Window window_ = 0;
};

// Baseline and ours in turns, each timed from the click's start until the X client has the press.
void BM_ClickLatencySocketToXEvent(benchmark::State& state) {
    auto& b = bench();
    ClickTarget target(b.server.name());
    const Bytes click = b.inputFrame(RemoteDesktopInput::Kind::click, 0.5, 0.5);
    auto until = [&](int type) {
        while (!target.arrived(type)) b.loop.poll();
    };
    auto direct = [&] {
        const auto start = std::chrono::steady_clock::now();
        // Where the viewer's click at the middle of its 1440x900 display lands.
        postClick(*b.direct, {719.5, 449.5});
        until(ButtonPress);
        const double seconds = secondsSince(start);
        until(ButtonRelease);
        return seconds;
    };
    auto viewer = [&] {
        const auto start = std::chrono::steady_clock::now();
        b.write(click);
        until(ButtonPress);
        const double seconds = secondsSince(start);
        until(ButtonRelease);
        if (!b.waitReplies(1)) state.SkipWithError("no ack");
        return seconds;
    };
    Pairs pairs;
    for (auto _ : state) pairs.run(state, direct, viewer);
    pairs.report(state, "us", 1e6);
}

// For each benchmark timed in pairs with its baseline, the median pair's ratio (the baseline's
// time over ours, 1.00 is parity) of each of its repetitions.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            if (auto found = run.counters.find("baseline_ratio"); found != run.counters.end()) {
                paired_[run.benchmark_name()].push_back(found->second.value);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // Those timed in pairs with their baselines: the median pair's ratio of each repetition.
        for (const auto& [name, ratios] : paired_) {
            std::printf("%s: paired with its baseline (baseline time / ours):", name.c_str());
            for (double value : ratios) std::printf(" %.2f", value);
            std::printf("\n");
        }
    }

private:
    std::map<std::string, std::vector<double>> paired_;
};

}  // namespace

BENCHMARK(BM_InputDirectXTest)->UseRealTime();
BENCHMARK(BM_InputViewerToXTest)->UseManualTime();
BENCHMARK(BM_TypeTextDirectXTest)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TypeTextViewerToXTest)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClickLatencyDirectXTest)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClickLatencySocketToXEvent)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    auto arguments = tovrelin::bench::withInterleavedRepetitions(argc, argv);
    argc = static_cast<int>(arguments.size()) - 1;
    argv = arguments.data();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
