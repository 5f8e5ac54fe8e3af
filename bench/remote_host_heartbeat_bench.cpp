// How long the main loop makes other work wait while a screen session runs: a heartbeat is posted
// to the loop every 10 ms from another thread and its delay (from posting to running) recorded,
// while one viewer streams with sound and, from its own thread, moves the pointer, asks for still
// frames, writes and reads the clipboard, switches the stream's quality (a new encoder), and
// another X client changes the display layout. The
// desktop is real: a private Xvfb with the X11 displays, capture, pointer image, input and
// clipboard, and a private PulseAudio server (PipeWire's) with a null sink. Reported: the worst and the 99th
// percentile delay in ms ("worst_ms", "p99_ms"; the goal is a worst delay of at most 20 ms), how
// much of the worst delay the loop's thread spent running ("worst_loop_busy_ms": its own work,
// though on a virtual machine a stall of its processor while it ran counts too; the rest it
// slept, waited for a lock or was kept off a processor), and "baseline_ratio": the same loop's
// worst delay with no session, over the session's.
// A second case measures the same while a viewer asks to unlock a locked screen: a lock service on
// a private session bus says locked, an X client holds the keyboard grab as a locker does, and the
// host asks the service afresh, tests the grab, wakes the display and types a (wrong) password.
// Where the process may (root, or CAP_SYS_NICE), the loop's thread and the heartbeat's run at a
// real-time priority while measured, and the process's other threads at a lower one ("realtime" =
// 1; see realtime() below), so that on a busy machine the figures show what the loop waits on
// rather than how long other programs kept it or a thread it waits for off a processor.
//
// Run: build/bench/bench/remote_host_heartbeat_bench (needs Xvfb, pipewire, wireplumber and pipewire-pulse)

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/defaults.h"
#include "base/json.h"
#include "base/main_loop.h"
#include "base/process.h"
#include "base/testing/openssl_cli.h"
#include "platform/audio/pulse_audio_capture.h"
#include "platform/audio/testing/pulse_test_server.h"
#include "platform/desktop/testing/dbus_test_support.h"
#include "platform/desktop/testing/fake_desktop.h"
#include "platform/desktop/session_screen_lock.h"
#include "platform/desktop/x11_capture.h"
#include "platform/desktop/x11_clipboard.h"
#include "platform/desktop/x11_cursor.h"
#include "platform/desktop/x11_displays.h"
#include "platform/desktop/x11_input.h"
#include "platform/desktop/testing/x11_test_server.h"
#include "platform/desktop/testing/x11_test_support.h"
#include "platform/desktop/x11_wake.h"
#include "remote_host/remote_desktop_service.h"
#include "screen_viewer/screen_viewer.h"

namespace {

using namespace tovrelin;
using SteadyClock = std::chrono::steady_clock;
using Kind = remote::RemoteDesktopMessage::Kind;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// While measured, the loop's thread and the heartbeat's run at real-time priority 2 and the
// process's other threads (encoders, capture, queues) at priority 1. Then no other program keeps
// one of those threads off a processor while it holds a lock the loop needs (the loop's queue's,
// the allocator's), and none of them keeps the loop off one: x264's slice threads alone can fill
// every processor, and at the loop's own priority they would not give way to it. Threads started
// meanwhile begin at the normal policy and are raised at the next heartbeat (every 10 ms).
constexpr int kLoopPriority = 2;
constexpr int kWorkerPriority = 1;

// Raises the calling thread; false where that is not allowed (root or CAP_SYS_NICE is needed).
bool realtime(int priority = kLoopPriority) {
    sched_param param{};
    param.sched_priority = priority;
    return ::pthread_setschedparam(::pthread_self(), SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
}

void normalPriority() {
    sched_param param{};
    ::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &param);
}

// The process's threads at the normal policy, raised to the workers' priority; their ids are
// added to `raised`.
void raiseOtherThreads(std::set<pid_t>& raised) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        const pid_t id = static_cast<pid_t>(std::atol(entry.path().filename().c_str()));
        if (id <= 0 || raised.count(id) || ::sched_getscheduler(id) != SCHED_OTHER) continue;
        sched_param param{};
        param.sched_priority = kWorkerPriority;
        if (::sched_setscheduler(id, SCHED_FIFO, &param) == 0) raised.insert(id);
    }
}

void lowerThreads(const std::set<pid_t>& raised) {
    for (const pid_t id : raised) {
        sched_param param{};
        ::sched_setscheduler(id, SCHED_OTHER, &param);  // fails harmlessly for a thread gone since
    }
}

// The heartbeats' delays, and for each the processor time the loop's thread used meanwhile: a
// delay the loop spent running is its own work; the rest it was asleep or kept off a processor.
struct Beats {
    std::vector<double> delays;    // ms
    std::vector<double> loopBusy;  // ms

    void append(const Beats& more) {
        delays.insert(delays.end(), more.delays.begin(), more.delays.end());
        loopBusy.insert(loopBusy.end(), more.loopBusy.begin(), more.loopBusy.end());
    }
    std::size_t worstIndex() const {
        return static_cast<std::size_t>(std::max_element(delays.begin(), delays.end()) - delays.begin());
    }
    double worst() const { return delays.empty() ? 0 : delays[worstIndex()]; }
    double loopBusyAtWorst() const { return delays.empty() ? 0 : loopBusy[worstIndex()]; }
};

double threadTimeMs(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Posts a closure to the loop every 10 ms and keeps how late each one ran. Made on the loop's
// thread, whose processor time it reads when it posts.
class Heartbeat {
public:
    explicit Heartbeat(MainLoop& loop) : loop_(loop) {
        if (::pthread_getcpuclockid(::pthread_self(), &loopClock_) != 0) loopClock_ = CLOCK_THREAD_CPUTIME_ID;
        thread_ = std::thread([this] { run(); });
    }
    ~Heartbeat() {
        stop_ = true;
        thread_.join();
        lowerThreads(raised_);
    }
    // Ends the record: heartbeats that run later (the loop takes them after the measured time)
    // are not counted.
    Beats beats() {
        std::lock_guard lock(record_->mutex);
        record_->closed = true;
        return record_->beats;
    }

private:
    void run() {
        raising_ = realtime();
        auto next = SteadyClock::now();
        while (!stop_) {
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
            const double loopTime = threadTimeMs(loopClock_);
            const auto posted = SteadyClock::now();
            // The record, not the heartbeat: the last of these run after the heartbeat is gone.
            loop_.post([record = record_, posted, loopTime] {
                const double delay = std::chrono::duration<double, std::milli>(SteadyClock::now() - posted).count();
                const double busy = threadTimeMs(CLOCK_THREAD_CPUTIME_ID) - loopTime;
                std::lock_guard lock(record->mutex);
                if (record->closed) return;
                record->beats.delays.push_back(delay);
                record->beats.loopBusy.push_back(busy);
            });
            if (raising_) raiseOtherThreads(raised_);
        }
    }

    struct Record {
        std::mutex mutex;
        Beats beats;
        bool closed = false;
    };
    MainLoop& loop_;
    clockid_t loopClock_{};
    std::shared_ptr<Record> record_ = std::make_shared<Record>();
    std::atomic<bool> stop_{false};
    bool raising_ = false;    // the heartbeat's thread only
    std::set<pid_t> raised_;  // likewise, until joined
    std::thread thread_;
};

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

// Runs the loop for `duration` with a heartbeat; the delays it saw.
Beats beat(MainLoop& loop, std::chrono::milliseconds duration, bool& raised) {
    Beats beats;
    raised = realtime();
    {
        Heartbeat heartbeat(loop);
        loop.runFor(duration);
        beats = heartbeat.beats();
    }
    normalPriority();
    loop.poll();  // the heartbeats posted last
    return beats;
}

// The screen changes as another client draws; the layout changes as another client asks RandR.
void changeLayout(const std::string& display) {
    ProcessOptions options;
    options.executable = "/usr/bin/xrandr";
    options.arguments = {"--display", display, "--output", "screen", "--primary"};
    options.timeout = std::chrono::seconds(5);
    runProcess(options);
}

// What the viewer got back, to show the session really ran.
struct Received {
    int videoFrames = 0, stills = 0, clipboard = 0, audio = 0, cursors = 0;
    bool closed = false;
};

// The viewer's side, on its own thread so that its work never counts as the host's.
void drive(screen_viewer::ScreenViewer& viewer, desktop::testing::RootPainter& painter, const std::string& display,
           bool localCursor, std::atomic<bool>& stop, Received& received) {
    std::optional<Uuid> geometry;
    auto last = SteadyClock::now();
    int tick = 0;
    bool layoutChanged = false;
    const auto started = SteadyClock::now();
    while (!stop && !viewer.closed()) {
        viewer.pump();
        while (auto message = viewer.take()) {
            if (message->geometryID) geometry = message->geometryID;
            received.stills += message->kind == Kind::frame;
            received.cursors += message->kind == Kind::cursor;
            received.clipboard += message->kind == Kind::clipboardText;
            received.audio += message->kind == Kind::audioFrame;
            if (message->kind == Kind::videoFrame) {
                ++received.videoFrames;
                remote::RemoteDesktopMessage ack(Kind::streamAck, Uuid::random());
                ack.streamSequence = message->streamSequence;
                viewer.send(ack);
            }
        }
        if (SteadyClock::now() - last < std::chrono::milliseconds(16)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        last = SteadyClock::now();
        ++tick;
        painter.fill((tick * 37) % (kWidth - 200), (tick * 23) % (kHeight - 200), 200, 200,
                     static_cast<unsigned long>(tick * 0x010203) & 0xffffff);
        if (geometry) {
            remote::RemoteDesktopMessage input(Kind::input, Uuid::random());
            remote::RemoteDesktopInput move;
            move.kind = remote::RemoteDesktopInput::Kind::move;
            move.geometryID = *geometry;
            move.points = {{(tick % 100) / 100.0, (tick % 77) / 77.0}};
            input.input = move;
            viewer.send(input);
        }
        if (tick % 30 == 0) viewer.send(remote::RemoteDesktopMessage(Kind::frameRequest, Uuid::random()));
        // The viewer switches between the normal and the high-quality stream: a new encoder each time.
        if (tick % 60 == 0) {
            remote::RemoteDesktopMessage restart(Kind::streamStart, Uuid::random());
            restart.maximumEdge = (tick / 60) % 2 ? 3840 : 2048;
            if (localCursor) restart.localCursor = true;
            viewer.send(restart);
        }
        if (tick % 20 == 0) {
            remote::RemoteDesktopMessage write(Kind::clipboardWrite, Uuid::random());
            write.clipboardText = "heartbeat " + std::to_string(tick);
            viewer.send(write);
            viewer.send(remote::RemoteDesktopMessage(Kind::clipboardRead, Uuid::random()));
        }
        if (!layoutChanged && SteadyClock::now() - started > std::chrono::seconds(2)) {
            layoutChanged = true;
            changeLayout(display);
        }
    }
    received.closed = viewer.closed();
}

// Opens a controlling viewer session with a fresh device token (on this thread: the loop is not
// measured yet); none when the host did not answer "ready".
std::unique_ptr<screen_viewer::ScreenViewer> openViewer(MainLoop& loop, remote_host::RemoteDesktopService& service,
                                                        screen_viewer::HelloOptions hello) {
    auto endpoint = service.deviceEndpoint(Uuid::random(), true);
    if (!endpoint) return nullptr;
    hello.token = parseJson(*endpoint).at("token").get<std::string>();
    hello.control = true;
    auto viewer =
        std::make_unique<screen_viewer::ScreenViewer>(static_cast<std::uint16_t>(service.connectionEndpoint()->port()));
    viewer->hello(hello);
    loop.runUntil([&] { return (viewer->pump(), !viewer->messages().empty() || viewer->closed()); },
                  std::chrono::seconds(5));
    auto ready = viewer->take();
    if (!ready || ready->kind != Kind::ready) return nullptr;
    return viewer;
}

struct Session {
    Session() : server(kWidth, kHeight), drawing(server.name()) {
        pulse.playSine(440);
        desktop::FakeDesktop fakes;
        auto platform = fakes.platform();
        platform.displays = std::make_shared<desktop::X11DesktopDisplays>(loop, server.name());
        platform.capture = std::make_shared<desktop::X11ScreenCapture>(server.name());
        platform.cursor = std::make_shared<desktop::X11CursorSource>(server.name());
        platform.input = std::make_shared<desktop::X11InputInjector>(server.name());
        platform.clipboard = std::make_shared<desktop::X11Clipboard>(server.name());
        remote_host::RemoteDesktopServiceOptions options;
        options.directory = (temp.path() / "RemoteDesktop").string();
        options.preferences = &preferences;
        options.desktop = platform;
        options.audio = std::make_shared<audio::PulseAudioCapture>(pulse.address());
        service = std::make_unique<remote_host::RemoteDesktopService>(loop, std::move(options));
        service->configure([] { return true; });
        service->useDirectScreenSecurity();
        service->enable();
        service->setControl(true);
        service->setClipboard(true);
        loop.runUntil([&] { return service->connectionEndpoint().has_value(); });
    }

    ~Session() { service.reset(); }

    std::unique_ptr<screen_viewer::ScreenViewer> open() {
        screen_viewer::HelloOptions hello;
        hello.videoCodecs = std::vector<std::string>{"h264"};
        hello.audioCodecs = std::vector<std::string>{"aac"};
        return openViewer(loop, *service, hello);
    }

    tovrelin::testing::TempDir temp;
    desktop::testing::XvfbServer server;
    desktop::testing::RootPainter drawing;  // used by the viewer's thread only
    audio::testing::PulseServer pulse;
    MainLoop loop;
    UserDefaults preferences{(temp.path() / "defaults.json").string()};
    std::unique_ptr<remote_host::RemoteDesktopService> service;
};

// Range 0: 1 when the viewer draws the pointer itself (the host then follows the pointer's image
// and position every 8 ms), 0 when the pointer is in the picture.
void BM_MainLoopHeartbeatDuringASession(benchmark::State& state) {
    const bool localCursor = state.range(0) != 0;
    Session session;
    Beats idle, busy;
    Received received;
    bool raised = false;
    for (auto _ : state) {
        idle = beat(session.loop, std::chrono::milliseconds(1000), raised);
        auto viewer = session.open();
        if (!viewer) {
            state.SkipWithError("no session");
            break;
        }
        std::atomic<bool> stop{false};
        // Stream and sound are asked for from the viewer's thread too, so that starting them counts.
        viewer->send(remote::RemoteDesktopMessage(Kind::audioStart, Uuid::random()));
        remote::RemoteDesktopMessage start(Kind::streamStart, Uuid::random());
        if (localCursor) start.localCursor = true;
        viewer->send(start);
        std::thread viewerThread(
            [&] { drive(*viewer, session.drawing, session.server.name(), localCursor, stop, received); });
        busy = beat(session.loop, std::chrono::milliseconds(5000), raised);
        stop = true;
        viewerThread.join();
        viewer.reset();
        session.loop.runFor(std::chrono::milliseconds(300));  // the host sees the viewer go
    }
    const double worst = busy.worst();
    const double idleWorst = idle.worst();
    state.counters["worst_ms"] = worst;
    state.counters["worst_loop_busy_ms"] = busy.loopBusyAtWorst();
    state.counters["p99_ms"] = percentile(busy.delays, 0.99);
    state.counters["beats"] = static_cast<double>(busy.delays.size());
    state.counters["idle_worst_ms"] = idleWorst;
    state.counters["baseline_ratio"] = worst > 0 ? idleWorst / worst : 0;
    state.counters["realtime"] = raised ? 1 : 0;
    state.counters["video_frames"] = received.videoFrames;
    state.counters["stills"] = received.stills;
    state.counters["clipboard_reads"] = received.clipboard;
    state.counters["audio_packets"] = received.audio;
    state.counters["cursor_updates"] = received.cursors;
    if (received.closed) state.SkipWithError("the host closed the viewer");
}
BENCHMARK(BM_MainLoopHeartbeatDuringASession)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// The host's side of an unlock: everything it asks of the desktop is real.
struct LockedDesktop {
    LockedDesktop() : server(kWidth, kHeight), saver(bus.address(), true), locker(server.name(), true) {
        desktop::SessionScreenLockOptions lockOptions;
        lockOptions.displayName = server.name();
        lockOptions.sessionBusAddress = bus.address();
        lockOptions.systemBusAddress = "";
        lockOptions.post = [this](std::function<void()> work) { loop.post(std::move(work)); };
        lock = std::make_shared<desktop::SessionScreenLock>(lockOptions);
        desktop::FakeDesktop fakes;
        auto platform = fakes.platform();
        platform.lock = lock;
        platform.input = std::make_shared<desktop::X11InputInjector>(server.name());
        remote_host::RemoteDesktopServiceOptions options;
        options.directory = (temp.path() / "RemoteDesktop").string();
        options.preferences = &preferences;
        options.desktop = platform;
        service = std::make_unique<remote_host::RemoteDesktopService>(loop, std::move(options));
        // A service with its own folder does not wake the display by itself; this one does, as the
        // application's does.
        auto wake = std::make_shared<desktop::X11DisplayWake>(server.name());
        service->hooks().wakeDisplay = [wake] {
            std::uint32_t assertion = 0;
            return wake->declareActivity(remote_host::RemoteDesktopService::kWakeAssertionName, assertion);
        };
        service->configure([] { return true; });
        service->useDirectScreenSecurity();
        service->enable();
        service->setControl(true);
        loop.runUntil([&] { return service->connectionEndpoint().has_value() && lock->positivelyLocked(); },
                      std::chrono::seconds(5));
        // The watchdog's first pass pauses sharing for the lock, closing whatever is connected then.
        loop.runFor(std::chrono::milliseconds(1200));
    }
    ~LockedDesktop() { service.reset(); }

    std::unique_ptr<screen_viewer::ScreenViewer> open() {
        screen_viewer::HelloOptions hello;
        hello.supportsUnlock = true;
        return openViewer(loop, *service, hello);
    }

    tovrelin::testing::TempDir temp;
    desktop::testing::XvfbServer server;
    desktop::testing::PrivateSessionBus bus;
    desktop::testing::FakeScreenSaverService saver;
    desktop::testing::EventRecorder locker;
    MainLoop loop;
    UserDefaults preferences{(temp.path() / "defaults.json").string()};
    std::shared_ptr<desktop::SessionScreenLock> lock;
    std::unique_ptr<remote_host::RemoteDesktopService> service;
};

// One unlock request per iteration, from a fresh desktop (the request holds its session for the
// wait after typing): the heartbeat's worst delay while the host gathers its evidence and types.
void BM_MainLoopHeartbeatDuringAnUnlock(benchmark::State& state) {
    Beats idle, busy;
    bool raised = false;
    std::size_t typed = 0;
    for (auto _ : state) {
        LockedDesktop desktop;
        auto more = beat(desktop.loop, std::chrono::milliseconds(500), raised);
        idle.append(more);
        auto viewer = desktop.open();
        if (!viewer) {
            state.SkipWithError("no session");
            break;
        }
        remote::RemoteDesktopMessage unlock(Kind::unlockRequest, Uuid::random());
        unlock.unlockPassword = "not the password";
        viewer->send(unlock);
        more = beat(desktop.loop, std::chrono::milliseconds(1500), raised);
        busy.append(more);
        typed += desktop.locker.returns();
    }
    const double worst = busy.worst();
    const double idleWorst = idle.worst();
    state.counters["worst_ms"] = worst;
    state.counters["worst_loop_busy_ms"] = busy.loopBusyAtWorst();
    state.counters["p99_ms"] = percentile(busy.delays, 0.99);
    state.counters["idle_worst_ms"] = idleWorst;
    state.counters["baseline_ratio"] = worst > 0 ? idleWorst / worst : 0;
    state.counters["realtime"] = raised ? 1 : 0;
    state.counters["passwords_typed"] = static_cast<double>(typed);
}
BENCHMARK(BM_MainLoopHeartbeatDuringAnUnlock)->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
