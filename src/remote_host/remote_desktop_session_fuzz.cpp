// Drives whole viewer connections through the screen service: the input is what two viewers send,
// handed over in pieces, with the host's replies taken as they come. The service runs on a fake
// desktop (one small display) and a clock that moves only when told to. One service per token
// mode is made and started once; at the end of every input its sessions are reset (or, after the
// host's side was stirred, it is shut down and started again by the next input), and the fake
// desktop and the clock are set back, so that an input does the same alone as after any others
// (scripts/fuzz --reproduce checks that). Its workers (and the ones retired captures
// end on and encoders close on) are held and their queues run on this thread, so a run is one
// thread, the same bytes take the same path, and no input waits for another thread.
//
// Input: two leading bytes of settings, then the viewer's bytes.
//   first:  bit 0 one-use token mode, bit 1 screen locked, bit 2 control switched on, bits 3-4 how
//           many seconds pass after the bytes, bits 5-7 the piece size (8 << n bytes, at least
//           1/32 of the bytes)
//   second: bit 0 clipboard switched on, bit 1 a batch of sound after every piece, bit 2 a
//           captured frame after every piece, bit 3 no screenshot to be had, bits 4-5 how long
//           each piece takes (0, 10 ms, 200 ms, 1.1 s), bit 6 the lock switches halfway, bit 7 a
//           second display appears halfway
// The viewer's bytes may begin with "<<host", one byte and ">>": that byte says what else happens
// on the host's side:
//           bit 0 the listener fails halfway, bit 1 Mac connections go away halfway and come back at
//           three quarters (the app then resumes the service), bit 2 the service is shut down
//           halfway (as the app does when it stops) and resumed at three quarters, bit 3 the
//           control permission is missing, bit 4 the capture permission goes away halfway, bit 5
//           the display does not wake, bit 6 the host's token store fails, bit 7 captures fail to
//           open
// Stills and stream frames come from small stand-ins (the codecs have targets and tests of their
// own; what is fuzzed here is the session around them), which keeps an input cheap and lets every
// allocation of an input end within it. remote_desktop_codec_session_fuzz is this target built
// with TOVRELIN_SESSION_FUZZ_REAL_CODECS: there every input encodes with libjpeg and x264. An
// input that opens a real encoder costs about ten times one that does not, so the two kinds have
// targets and corpora of their own: mixed in one, the few that open one took a third of the time.
// Two viewers are connected from the start: the bytes before "<<viewer 2>>" are the first one's,
// the bytes after it the second one's (silent when it is absent), handed over piece for piece in
// turn, so that one viewer's close can fall in the middle of the other's reply.
// Every 44-byte run of "@…@=" becomes a token the service just issued (one per viewer), so that
// the handshake can succeed, every "00000000-0000-0000-0000-00000000C0DE" the geometry of the
// newest frame the host sent, and every "4444444444" the sequence of the newest video frame, as a
// viewer echoes them, so that input and the stream's acknowledgements are reached.

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <asio.hpp>

#include "base/clock.h"
#include "base/main_loop.h"
#include "platform/desktop/testing/fake_desktop.h"
#include "remote/remote_desktop_framer.h"
#include "remote/testing/remote_test_pictures.h"
#include "remote_host/remote_desktop_media.h"
#include "remote_host/remote_desktop_service.h"
#include "remote_host/remote_desktop_service_impl.h"
#include "remote_host/remote_desktop_video_stream.h"
#include "remote_host/testing/memory_viewer_connection.h"

using namespace tovrelin;
using namespace tovrelin::remote_host;
using namespace tovrelin::remote_host::testing;

// The sanitizers' allocation hooks (declared here: not every compiler ships their header); absent
// in a build without them.
extern "C" __attribute__((weak)) int __sanitizer_install_malloc_and_free_hooks(
    void (*onAllocation)(const volatile void*, std::size_t), void (*onFree)(const volatile void*));

namespace {

const std::string kPlaceholder = std::string(43, '@') + "=";
const std::string kGeometryPlaceholder = "00000000-0000-0000-0000-00000000C0DE";
const std::string kSequencePlaceholder = "4444444444";
const std::string kSecondViewer = "<<viewer 2>>";
const std::string kHostEvents = "<<host";
#ifndef TOVRELIN_SESSION_FUZZ_REAL_CODECS
#define TOVRELIN_SESSION_FUZZ_REAL_CODECS 0
#endif
constexpr bool kRealCodecs = TOVRELIN_SESSION_FUZZ_REAL_CODECS;
// Small enough that a still or a stream frame costs little.
constexpr int kWidth = 96;
constexpr int kHeight = 60;

// Where `marker` next occurs in `text` from `from`, or npos. Compared byte by byte, not through
// memcmp: libFuzzer's memcmp hook would note every near miss of the driver's own markers (all in
// the dictionary already), which took a few percent of the time. Candidates are found by the
// marker's last byte: the geometry placeholder's first, '0', is in most inputs many times, its
// last, 'E', seldom.
std::size_t findMarker(std::string_view text, std::string_view marker, std::size_t from = 0) {
    if (marker.empty() || marker.size() > text.size()) return std::string::npos;
    const std::size_t last = text.size() - marker.size();
    const std::size_t tail = marker.size() - 1;
    for (std::size_t at = from; at <= last; ++at) {
        const void* end = std::memchr(text.data() + at + tail, marker[tail], last - at + 1);
        if (!end) break;
        at = static_cast<std::size_t>(static_cast<const char*>(end) - text.data()) - tail;
        std::size_t same = 0;
        while (same < tail && text[at + same] == marker[same]) ++same;
        if (same == tail) return at;
    }
    return std::string::npos;
}

bool startsWith(std::string_view text, std::string_view marker, std::size_t at = 0) {
    return at <= text.size() && findMarker(text.substr(at, marker.size()), marker) == 0;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (auto at = findMarker(text, from); at != std::string::npos; at = findMarker(text, from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

std::vector<std::size_t> slotsOf(const std::string& text, const std::string& placeholder) {
    std::vector<std::size_t> slots;
    for (auto found = findMarker(text, placeholder); found != std::string::npos;
         found = findMarker(text, placeholder, found + placeholder.size())) {
        slots.push_back(found);
    }
    return slots;
}

void check(bool condition, int line = __builtin_LINE()) {
    if (condition) return;
    std::fprintf(stderr, "session fuzz: check on line %d failed\n", line);
    std::abort();
}

// The token of an endpoint record the service issued. Read from the text as the service writes
// it, a Base64 string whose only escape is "\/", without a parser's token buffers.
std::string tokenOf(std::string_view endpoint) {
    static constexpr std::string_view kKey = "\"token\":\"";
    const auto at = findMarker(endpoint, kKey);
    check(at != std::string::npos);
    std::string token;
    token.reserve(endpoint.size() - at);
    for (auto next = at + kKey.size(); next < endpoint.size() && endpoint[next] != '"'; ++next) {
        if (endpoint[next] == '\\') ++next;
        if (next < endpoint.size()) token.push_back(endpoint[next]);
    }
    check(!token.empty());
    return token;
}

// Whether `bytes` are whole frames, each a length the framer takes and that many bytes.
bool framedWhole(const Bytes& bytes) {
    std::size_t at = 0;
    while (bytes.size() - at >= 4) {
        const std::size_t length = (std::size_t{bytes[at]} << 24) | (std::size_t{bytes[at + 1]} << 16) |
                                   (std::size_t{bytes[at + 2]} << 8) | std::size_t{bytes[at + 3]};
        if (length == 0 || length > remote::RemoteDesktopFramer::maximumFrame || bytes.size() - at - 4 < length) {
            return false;
        }
        at += 4 + length;
    }
    return at == bytes.size();
}

// Stand-ins for the encoders: bytes shaped like their output, as long as the real ones' rules
// allow (a still above its limit or at a quality that is not a number has none).
std::optional<Bytes> standInStill(const media::PixelBuffer& picture, double quality, std::int64_t limit) {
    if (std::isnan(quality)) return std::nullopt;
    Bytes jpeg{0xff, 0xd8, 0xff, 0xdb};
    jpeg.resize(static_cast<std::size_t>(8 + (picture.width() + picture.height()) * std::clamp(quality, 0.0, 1.0)),
                0x5a);
    jpeg.insert(jpeg.end(), {0xff, 0xd9});
    if (static_cast<std::int64_t>(jpeg.size()) > limit) return std::nullopt;
    return jpeg;
}

remote::RemoteVideoPacket standInFrame(const media::PixelBuffer& picture, bool keyframe) {
    remote::RemoteVideoPacket packet;
    packet.keyframe = keyframe;
    packet.data = keyframe ? Bytes{0, 0, 0, 2, 0x65, 0x88} : Bytes{0, 0, 0, 2, 0x41, 0x9a};
    if (keyframe) packet.parameterSets = {{0x67, 0x64, 0x00, 0x0a}, {0x68, 0xee, 0x3c, 0x80}};
    packet.width = picture.width();
    packet.height = picture.height();
    return packet;
}

// A clock that moves only when told to, like ManualClock, and that every input starts at the same
// reading: sums of the same steps from another start round differently, so that a stream paced
// by it could send one frame more or fewer after a longer run of inputs.
class InputClock final : public Clock {
public:
    double uptime() const override { return kStart + elapsed_; }
    double continuous() const override { return kStart + elapsed_; }
    double wallSince1970() const override { return 1'800'000'000.0 + elapsed_; }
    void advance(double seconds) { elapsed_ = elapsed_ + seconds; }
    // Only between inputs, when the service has nothing timed left.
    void rewind() { elapsed_ = 0; }

private:
    static constexpr double kStart = 1000;
    std::atomic<double> elapsed_ = 0;
};

// The desktop's input, holding what the service must give back: no mouse button is left down
// once every viewer has gone.
class HeldButtons final : public desktop::InputInjector {
public:
    bool post(const desktop::InputEvent& event) override {
        using Type = desktop::InputEvent::Type;
        const auto button = static_cast<std::size_t>(event.button) & 1;
        if (event.type == Type::mouseDown) down[button] = true;
        if (event.type == Type::mouseUp) down[button] = false;
        return true;
    }
    std::optional<desktop::DesktopPoint> pointerLocation() const override { return std::nullopt; }
    bool anyDown() const { return down[0] || down[1]; }
    bool down[2] = {false, false};
};

// A worker queue taken over by this thread: its own thread waits inside a task for good (through
// the program's exit too), and what is queued meanwhile runs when this thread polls the queue's
// context.
void holdWorker(SerialQueue& queue) {
    // Never set nor destroyed.
    static auto* never = new std::promise<void>();
    static const auto forever = never->get_future().share();
    std::promise<void> parked;
    auto waiting = parked.get_future();
    queue.async([&parked] {
        parked.set_value();
        forever.wait();
    });
    waiting.wait();
}

// A capture's start, and its sound's, run at once on this thread too: on the fake desktop they
// only note the start, and a thread of its own for every capture cost more than a short input.
std::future<void> startAtOnce(std::function<void()> work) {
    work();
    std::promise<void> done;
    done.set_value();
    return done.get_future();
}

// The listening socket of the service, found among this process's descriptors by its port.
// Read with readdir: a directory iterator allocates a path for every descriptor.
int listeningSocket(std::uint16_t port) {
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder) return -1;
    int found = -1;
    while (const dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == ::dirfd(folder)) continue;
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
        int listening = 0;
        socklen_t size = sizeof listening;
        if (address.sin_family == AF_INET && ntohs(address.sin_port) == port &&
            ::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening) {
            found = static_cast<int>(fd);
            break;
        }
    }
    ::closedir(folder);
    return found;
}

// The pointer the desktop shows at the start of every input; made once, before any input is
// measured, and copied into the room the desktop's copy has.
const desktop::CursorImage& pointerImage() {
    static const desktop::CursorImage image = [] {
        desktop::CursorImage made;
        made.width = made.height = 4;
        made.serial = 1;
        made.argb.assign(4 * 4 * 4, 0xff);
        return made;
    }();
    return image;
}

struct Host {
    explicit Host(bool oneUse) {
        // Memory-backed where there is such a folder: a start writes the endpoint file through to disk.
        folder = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        folder += "/tovrelin-session-fuzz-XXXXXX";
        check(::mkdtemp(folder.data()) != nullptr);
        auto platform = desktop.platform();
        platform.input = input;
        RemoteDesktopServiceOptions options;
        options.directory = folder + "/RemoteDesktop";
        options.clock = &clock;
        options.desktop = platform;
        options.maximumQueuedBytes = 1 << 20;
        service = std::make_unique<RemoteDesktopService>(loop, std::move(options));
        service->configure([this] { return home; });
        if (oneUse) service->useDirectScreenSecurity();
        service->setTokenConsumed([this] {
            if (tokenStoreFails) throw std::runtime_error("the token store is gone");
        });
        // The media the picture code would make on first use, made now so that its encoders are
        // held before any work reaches them.
        auto& media = mediaOf(*service);
        media.environment.startRunner = startAtOnce;
        holdWorker(service->impl().desktopWork);
        holdWorker(media.stillEncoder);
        holdWorker(media.streamEncoder);
        // Where retired captures end and opened encoders are closed: what they do then happens
        // within the input that set it going, on this thread.
        holdWorker(media.captureCloser);
        holdWorker(*media.encoderCloser);
        restore();
        workers = {&service->impl().desktopWork, &media.stillEncoder, &media.streamEncoder, &media.captureCloser,
                   media.encoderCloser.get()};
    }

    static media::PixelBuffer picture(media::PixelFormat format) {
        auto shade = [](int x, int y) { return remote::testing::Rgb{double(x * 2), double(y * 3), 90}; };
        return format == media::PixelFormat::bgra ? remote::testing::makeBgra(kWidth, kHeight, shade)
                                                  : remote::testing::makeNv12(kWidth, kHeight, shade);
    }

    // Sets the desktop and what the service shows back to how an input finds them. Done at the
    // end of every input, so that what an input changed is freed within it (libFuzzer takes memory
    // that outlives an input for a leak and runs the input again to see) and no input sees what
    // the one before it left.
    void restore() {
        desktop.displays->set({{1, "Fake-1", {0, 0, kWidth, kHeight}, true, 60}}, 1);
        // Only taken away by an input, never changed: copied back only then.
        static const auto shot = picture(media::PixelFormat::bgra);
        if (!desktop.capture->picture) desktop.capture->picture = shot;
        desktop.capture->sessions.clear();
        desktop.capture->failOpen = false;
        desktop.cursor->image = pointerImage();
        desktop.clipboard->text.reset();
        desktop.clipboard->refuseWrites = false;
        desktop.lock->fresh.reset();
        desktop.lock->keyboardHeld = true;
        desktop.lock->set(desktop::ScreenLockState::unlocked);
        desktop.wake->refuse = false;
        desktop.permissions->capture = true;
        desktop.permissions->control = true;
        home = true;
        tokenStoreFails = false;
        input->down[0] = input->down[1] = false;
        // A start clears it too; a message left from a stop would otherwise be freed by the next input.
        if (service->message.get()) service->message.set(std::optional<std::string>());
    }

    // Sets up what this input changes of the desktop and starts the service when the last input
    // left it stopped (as the user's switch does); otherwise the start the last input reset is used.
    void begin(bool screenshot, std::uint8_t events) {
        if (!screenshot) desktop.capture->picture.reset();
        desktop.capture->failOpen = (events & 128) != 0;
        desktop.wake->refuse = (events & 32) != 0;
        desktop.permissions->control = (events & 8) == 0;
        if (running) return;
        running = true;
        service->enable();
        // The listener reports ready from a handler it posted; nothing to wait for. A shutdown
        // leaves the loop without work, which stops its context.
        loop.context().restart();
        while (!service->connectionEndpoint() && runLoop()) {
        }
        check(service->connectionEndpoint().has_value());
    }

    // Ends the input's sessions. A start costs more than most inputs (a listening socket, the
    // endpoint file), so the service keeps running and only what the input set going ends, unless
    // the host's side was stirred (a shutdown, a failed listener, Mac connections gone, a stop):
    // then it is shut down and the next input starts it afresh. Either way the next input finds
    // the service as a start leaves it, its clock at the same reading.
    void end(std::uint8_t events) {
        if (events == 0) {
            clock.rewind();
            if (service->resetSessions()) return;
        }
        running = false;
        // A capture this input opened ends on the held retiring worker, which posts its last word back.
        service->shutdown();
    }

    // Runs the loop's ready handlers, a bounded number of them: the service's timers look at the
    // manual clock again after a short real wait, which on a busy machine can be over before the
    // handler that set it has returned, so that a plain poll would never end.
    // `emptied` tells whether it stopped because nothing was left rather than at the bound.
    bool runLoop(bool* emptied = nullptr) {
        int ran = 0;
        while (ran < 1000 && loop.context().poll_one() > 0) ++ran;
        if (emptied) *emptied = ran < 1000;
        return ran > 0;
    }

    // Runs what the service's workers have queued; true when anything ran. A queue with nothing
    // posted is not polled: everything the service queues goes through the queue's own async().
    bool runWorkers() {
        bool ran = false;
        for (auto* queue : workers) {
            if (queue->pending() > 0) ran = queue->context().poll() > 0 || ran;
        }
        return ran;
    }

    std::string folder;
    MainLoop loop;
    InputClock clock;
    desktop::FakeDesktop desktop;
    std::shared_ptr<HeldButtons> input = std::make_shared<HeldButtons>();
    bool home = true;
    bool tokenStoreFails = false;
    bool running = false;  // started, and reset to how its start left it
    // The held workers' queues, the service's and its media state's (made once).
    std::array<SerialQueue*, 5> workers{};
    // Never destroyed: its held workers never finish their task.
    std::unique_ptr<RemoteDesktopService> service;
};

Host& hostFor(bool oneUse) {
    static Host* hosts[2] = {nullptr, nullptr};
    if (!hosts[0]) {
        // Nothing of a fuzz run belongs in the system log. Where there is no log socket (most
        // machines that fuzz), every line would also cost a socket and a failing connect, and
        // a real codec's statistics alone are a dozen lines an input.
        ::setlogmask(LOG_MASK(LOG_EMERG));
        hosts[0] = new Host(false);
        hosts[1] = new Host(true);
        std::atexit([] {
            std::error_code ignored;
            for (auto* host : hosts) std::filesystem::remove_all(host->folder, ignored);
        });
    }
    return *hosts[oneUse ? 1 : 0];
}

// What an input did, for a check that it does the same alone and after others: the kinds of
// the replies each viewer read (and the error of a failure), in order. Reserved once, so that
// noting it allocates nothing.
struct Outcome {
    Outcome() {
        for (auto& text : replies) text.reserve(1 << 20);
    }
    void clear() {
        for (auto& text : replies) text.clear();
    }
    std::string replies[2];
};

// The two viewers' connections, made once, before any input is measured, and handed to every input
// again once the service has let go of them: a new one's queue and buffers cost a dozen
// allocations an input.
std::shared_ptr<MemoryViewerConnection>* spareConnections() {
    static auto* spare = [] {
        auto* made = new std::shared_ptr<MemoryViewerConnection>[2];
        for (int n = 0; n < 2; ++n) {
            made[n] = std::make_shared<MemoryViewerConnection>(1 << 20);
            made[n]->reserve(4096, 64);
        }
        return made;
    }();
    return spare;
}

std::shared_ptr<MemoryViewerConnection> connectionFor(int viewer) {
    auto& spare = spareConnections()[viewer];
    if (spare.use_count() == 1) {
        spare->reuse();
    } else {
        // Still held from an earlier input: this one gets a new connection.
        spare = std::make_shared<MemoryViewerConnection>(1 << 20);
    }
    return spare;
}

void runSession(const std::uint8_t* data, std::size_t size, Outcome* outcome) {
    if (size < 2) return;
    const std::uint8_t settings = data[0];
    const std::uint8_t more = data[1];
    // Read in place: each viewer's bytes are copied once, into its own string.
    std::string_view all(reinterpret_cast<const char*>(data + 2), size - 2);
    std::uint8_t events = 0;
    if (all.size() >= kHostEvents.size() + 3 && startsWith(all, kHostEvents) &&
        startsWith(all, ">>", kHostEvents.size() + 1)) {
        events = static_cast<std::uint8_t>(all[kHostEvents.size()]);
        all.remove_prefix(kHostEvents.size() + 3);
    }
    Host& h = hostFor(settings & 1);
    h.begin(!(more & 8), events);
    auto& service = *h.service;
    auto& encoders = *service.impl().media;
    encoders.encodeStill = kRealCodecs ? nullptr : standInStill;
    encoders.encodeFrame = kRealCodecs ? nullptr : standInFrame;

    h.desktop.lock->set((settings & 2) ? desktop::ScreenLockState::locked : desktop::ScreenLockState::unlocked);
    service.setControl((settings & 4) != 0);
    service.setClipboard((more & 1) != 0);
    // The first watchdog pass settles the switches and the lock (a lock revokes the tokens issued before it).
    h.clock.advance(1);
    service.runDueTimers();

    // One viewer's side: its bytes, where the echoed values go, and its connection.
    struct Viewer {
        std::string bytes;
        // Filled in with the newest geometry and video sequence until each has gone out whole.
        std::vector<std::size_t> geometrySlots;
        std::vector<std::size_t> sequenceSlots;
        std::shared_ptr<MemoryViewerConnection> connection;
    };
    Viewer viewers[2];
    for (int n = 0; n < 2; ++n) viewers[n].connection = connectionFor(n);
    if (auto split = findMarker(all, kSecondViewer); split != std::string::npos) {
        viewers[0].bytes = all.substr(0, split);
        viewers[1].bytes = all.substr(split + kSecondViewer.size());
    } else {
        viewers[0].bytes = all;
    }
    static const Uuid devices[2] = {Uuid::random(), Uuid::random()};
    for (int n = 0; n < 2; ++n) {
        auto& viewer = viewers[n];
        // A token is issued only for bytes that present it: one nobody presents changes nothing
        // an input can see, and issuing it costs a good share of a short input.
        if (findMarker(viewer.bytes, kPlaceholder) != std::string::npos) {
            if (auto text = service.deviceEndpoint(devices[n], true)) {
                const std::string token = tokenOf(*text);
                replaceAll(viewer.bytes, kPlaceholder, token);
            }
        }
        viewer.geometrySlots = slotsOf(viewer.bytes, kGeometryPlaceholder);
        viewer.sequenceSlots = slotsOf(viewer.bytes, kSequencePlaceholder);
        acceptViewerConnection(service, viewer.connection);
    }
    auto allClosed = [&] { return viewers[0].connection->closed() && viewers[1].connection->closed(); };

    // 8 … 1024 bytes, but at most 32 pieces: a long input should not spend its time being handed over.
    const std::size_t longest = std::max(viewers[0].bytes.size(), viewers[1].bytes.size());
    const std::size_t piece = std::max(std::size_t{1} << (((settings >> 5) & 7) + 3), (longest + 31) / 32);
    static constexpr double kPieceTimes[] = {0, 0.01, 0.2, 1.1};
    const double pieceTime = kPieceTimes[(more >> 4) & 3];
    remote::RemoteDesktopFramer replies[2];
    std::string geometry;  // of the newest frame, as text
    std::string sequence;  // of the newest video frame, as text as wide as its placeholder
    auto takeReplies = [&] {
        bool moved = false;
        // Each pump may close a viewer from inside its handler while the other's replies wait.
        for (bool again = true; again;) {
            again = false;
            for (auto& viewer : viewers) again = viewer.connection->pump() || again;
            moved = moved || again;
        }
        // Decoding every reply costs as much as a good part of the session's own work, so it is
        // done only while a placeholder still waits for what the replies carry (and when the
        // outcome is noted); otherwise only their framing is checked.
        const bool echoes = outcome || [&] {
            for (auto& viewer : viewers) {
                if (viewer.connection->closed()) continue;
                if (!viewer.geometrySlots.empty() || !viewer.sequenceSlots.empty()) return true;
            }
            return false;
        }();
        for (int n = 0; n < 2; ++n) {
            auto& written = viewers[n].connection->written();
            for (auto& frame : written) {
                if (!echoes) {
                    check(framedWhole(frame));
                    continue;
                }
                // The host only ever sends frames a viewer can read.
                for (std::size_t at = 0; at < frame.size(); at += 4096) {
                    for (auto& reply : replies[n].receive(
                             ByteView(frame.data() + at, std::min<std::size_t>(4096, frame.size() - at)))) {
                        using Kind = remote::RemoteDesktopMessage::Kind;
                        if (outcome && outcome->replies[n].size() < (1 << 20) - 64) {
                            auto& text = outcome->replies[n];
                            text += std::to_string(static_cast<int>(reply.kind));
                            if (reply.error && reply.error->size() < 32) (text += ':') += *reply.error;
                            text += ' ';
                        }
                        if (reply.kind == Kind::frame && reply.geometryID) {
                            geometry.assign(Uuid::view(reply.geometryID->text()));  // in the room it has
                        }
                        if (reply.kind == Kind::videoFrame && reply.streamSequence) {
                            sequence = std::to_string(*reply.streamSequence);
                            sequence.resize(std::max(sequence.size(), kSequencePlaceholder.size()), ' ');
                        }
                    }
                }
            }
            written.clear();
        }
        return moved;
    };
    // Runs what the bytes set going until nothing moves: the loop's handlers, the workers' queues
    // and the viewers' connections.
    // A loop polled until it had nothing ready is polled again only when a worker ran or replies
    // were taken (taking them completes the connection's writes, which queues on the loop): each
    // poll costs a pass of its reactor, a system call.
    // A settle that follows only the handing over of a viewer's bytes starts from the last one's
    // empty loop: the bytes wait in the connection until the replies are taken.
    bool loopIdle = false;
    auto settle = [&](bool onlyDelivered = false) {
        bool loopEmptied = onlyDelivered && loopIdle;
        bool took = false;
        loopIdle = false;
        for (int round = 0; round < 64; ++round) {
            const bool worked = h.runWorkers();
            bool moved = worked;
            if (worked || took || !loopEmptied) moved = h.runLoop(&loopEmptied) || moved;
            took = takeReplies();
            moved = took || moved;
            if (!moved) {
                loopIdle = loopEmptied;
                break;
            }
        }
    };
    auto fill = [](std::string& bytes, const std::vector<std::size_t>& slots, const std::string& value,
                   std::size_t from) {
        if (value.empty()) return;
        for (auto slot : slots) {
            if (slot + value.size() > from && value.size() <= bytes.size() - slot)
                bytes.replace(slot, value.size(), value);
        }
    };
    auto forgetSent = [](std::vector<std::size_t>& slots, std::size_t width, std::size_t sent) {
        std::erase_if(slots, [&](std::size_t slot) { return slot + width <= sent; });
    };
    static const auto captured = std::make_shared<const media::PixelBuffer>(Host::picture(media::PixelFormat::nv12));
    // The host's events at half and three quarters of the bytes; they come whether or not the
    // viewers are still there by then.
    bool halfway = false;
    bool threeQuarters = false;
    auto atHalfway = [&] {
        halfway = true;
        if (more & 64) {
            h.desktop.lock->set((settings & 2) ? desktop::ScreenLockState::unlocked : desktop::ScreenLockState::locked);
        }
        if (more & 128) {
            h.desktop.displays->set({{1, "Fake-1", {0, 0, kWidth, kHeight}, true, 60},
                                     {2, "Fake-2", {kWidth, 0, kHeight, kWidth}, true, 60}},
                                    (settings & 8) ? 2 : 1);
        }
        if (events & 1) {
            // The accept fails for good: the listener is shut under the service.
            if (auto endpoint = service.connectionEndpoint()) {
                const int fd = listeningSocket(static_cast<std::uint16_t>(endpoint->port()));
                if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
            }
        }
        if (events & 2) h.home = false;
        if (events & 4) service.shutdown();
        if (events & 16) h.desktop.permissions->capture = false;
        if (events & 64) h.tokenStoreFails = true;
    };
    auto atThreeQuarters = [&] {
        threeQuarters = true;
        if (events & 2) {
            h.home = true;
            service.resumeIfAllowed();
        }
        if (events & 4) service.resumeIfAllowed();
    };
    for (std::size_t at = 0; at < longest && !allClosed(); at += piece) {
        for (auto& viewer : viewers) {
            if (at >= viewer.bytes.size() || viewer.connection->closed()) continue;
            fill(viewer.bytes, viewer.geometrySlots, geometry, at);
            if (sequence.size() == kSequencePlaceholder.size()) fill(viewer.bytes, viewer.sequenceSlots, sequence, at);
            const std::string_view bytes = std::string_view(viewer.bytes).substr(at, piece);
            viewer.connection->deliver(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
            // Slots that have gone out whole wait for nothing more.
            forgetSent(viewer.geometrySlots, kGeometryPlaceholder.size(), at + piece);
            forgetSent(viewer.sequenceSlots, kSequencePlaceholder.size(), at + piece);
            settle(true);
        }
        // What happens on the host's side between two pieces; settled again only when anything did.
        bool stirred = false;
        if ((more & 2) && *service.connected) {
            service.deliverAudio({{0x21, 0x10, 0x04}, {0x21, 0x10, 0x05}});
            stirred = true;
        }
        if ((more & 4) && service.impl().media->captureStream) {
            desktop::CapturedFrame frame;
            frame.picture = captured;
            service.impl().media->captureStream->frameArrived(std::move(frame));
            stirred = true;
        }
        if (pieceTime > 0) {
            h.clock.advance(pieceTime);
            service.runDueTimers();
            stirred = true;
        }
        if (!halfway && at + piece >= longest / 2) {
            atHalfway();
            stirred = true;
        }
        if (!threeQuarters && at + piece >= longest * 3 / 4) {
            atThreeQuarters();
            stirred = true;
        }
        if (stirred) settle();
    }
    if (!halfway) atHalfway();
    if (!threeQuarters) atThreeQuarters();
    settle();
    for (int second = 0; second < ((settings >> 3) & 3); ++second) {
        h.clock.advance(1);
        service.runDueTimers();
        settle();
    }
    for (auto& viewer : viewers) viewer.connection->deliverEnd();
    settle();
    // A request still under way (an unlock waiting for the screen, a paced still) reads the end
    // only when it finishes; the host's own deadlines bound that.
    for (int second = 0; second < 30 && !allClosed(); ++second) {
        h.clock.advance(1);
        service.runDueTimers();
        settle();
    }

    // At most one session is ever open, and nothing is left of a closed connection.
    std::size_t authenticated = 0;
    for (auto& viewer : service.viewers()) authenticated += viewer.authenticated;
    check(authenticated <= 1);
    check(allClosed());
    check(service.viewers().empty());
    // Whatever is still timed (a paced drag's step, a paced still) runs out before the next input.
    h.clock.advance(60);
    service.runDueTimers();
    settle();
    check(!h.input->anyDown());
    h.end(events);
    settle();
    h.restore();
    settle();
    h.clock.rewind();
    // What the connections still hold goes within the input; their room stays for the next one.
    for (auto& viewer : viewers) {
        if (viewer.connection.use_count() == 2) viewer.connection->reuse();
    }
}

std::atomic<long> allocations{0};
std::atomic<long> frees{0};

}  // namespace

// With TOVRELIN_FUZZ_OUTCOMES naming a file, every input adds a line to it: the allocations it
// left unfreed, then the replies each viewer read (scripts/fuzz --reproduce compares them).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::FILE* const outcomes = [] {
        // Not counted as an input's own.
        spareConnections();
        pointerImage();
        const char* path = std::getenv("TOVRELIN_FUZZ_OUTCOMES");
        if (!path) return static_cast<std::FILE*>(nullptr);
            // ThreadSanitizer calls the allocation hook for malloc and new but not for posix_memalign
            // (the codec's buffers), while every free calls its hook: the count would go below zero.
            // Kept memory is the AddressSanitizer build's to count; the replies are compared here too.
#if !defined(__SANITIZE_THREAD__)
        if (__sanitizer_install_malloc_and_free_hooks) {
            __sanitizer_install_malloc_and_free_hooks([](const volatile void*, std::size_t) { ++allocations; },
                                                      [](const volatile void*) { ++frees; });
        }
#endif
        return std::fopen(path, "a");
    }();
    if (!outcomes) {
        runSession(data, size, nullptr);
        return 0;
    }
    static Outcome* outcome = new Outcome();
    outcome->clear();
    const long before = allocations - frees;
    runSession(data, size, outcome);
    const long kept = allocations - frees - before;
    std::fprintf(outcomes, "%ld | %s| %s\n", kept, outcome->replies[0].c_str(), outcome->replies[1].c_str());
    std::fflush(outcomes);
    return 0;
}
