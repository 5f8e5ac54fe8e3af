// A viewer connection of the screen service under load.
//
// Dispatch: small control messages from an authenticated viewer (key-frame requests and sound
// switches, the size of input events) go through de-framing, the entry check and the routing, and
// the host answers each with one small pushed frame through the connection's write queue. Measured
// over an in-memory connection (the service's own cost) and over loopback TCP (with the kernel),
// in messages per second.
//
// Write queue: 2 MiB frames sent through a viewer connection's queue on the main loop beside the
// same frames written to a socket with plain blocking writes, in the same run; the counter
// "queue_over_plain" is the queue's time divided by the plain writes' time.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "base/main_loop.h"
#include "platform/desktop/testing/fake_desktop.h"
#include "remote_host/testing/memory_viewer_connection.h"
#include "remote_host/remote_desktop_service.h"
#include "remote_host/viewer_connection.h"
#include "remote/remote_desktop_framer.h"
#include <fcntl.h>

namespace {

using namespace tovrelin;
using namespace tovrelin::remote_host;
using namespace tovrelin::remote_host::testing;
using remote::RemoteDesktopMessage;

struct Host {
    Host() {
        char pattern[] = "/tmp/tovrelin-session-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        folder = pattern;
        RemoteDesktopServiceOptions options;
        options.directory = folder + "/RemoteDesktop";
        options.clock = &clock;
        options.desktop = desktop.platform();
        service = std::make_unique<RemoteDesktopService>(loop, std::move(options));
        service->configure([] { return true; });
        service->useDirectScreenSecurity();
        service->enable();
        loop.runUntil([&] { return service->connectionEndpoint().has_value(); });
    }
    ~Host() {
        service.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::string token() {
        return parseJson(*service->deviceEndpoint(Uuid::random(), true)).at("token").get<std::string>();
    }

    std::string folder;
    MainLoop loop;
    ManualClock clock;
    desktop::FakeDesktop desktop;
    std::unique_ptr<RemoteDesktopService> service;
};

Bytes helloFrame(const std::string& token) {
    RemoteDesktopMessage hello(RemoteDesktopMessage::Kind::hello, Uuid::random());
    hello.token = token;
    hello.screenProtocolVersion = 2;
    hello.audioCodecs = std::vector<std::string>{"aac"};
    hello.videoCodecs = std::vector<std::string>{"h264"};
    return hello.frame();
}

// The device's end of a loopback session, read without blocking so that one thread runs both.
struct LoopbackViewer {
    explicit LoopbackViewer(std::uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    ~LoopbackViewer() { ::close(fd); }
    void send(const Bytes& bytes) const {
        for (std::size_t at = 0; at < bytes.size();) {
            const auto count = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (count > 0) at += static_cast<std::size_t>(count);
        }
    }
    // Messages that arrived since the last call; -1 once the host closed.
    long pump() {
        long messages = 0;
        std::uint8_t buffer[16384];
        while (true) {
            const auto count = ::recv(fd, buffer, sizeof buffer, 0);
            if (count == 0) return -1;
            if (count < 0) return messages;
            for (std::size_t at = 0; at < static_cast<std::size_t>(count); at += 1024) {
                const auto piece = std::min<std::size_t>(1024, static_cast<std::size_t>(count) - at);
                messages += static_cast<long>(framer.receive(ByteView(buffer + at, piece)).size());
            }
        }
    }
    int fd;
    remote::RemoteDesktopFramer framer;
};

// 64 small messages, the most one read may carry: key frames and sound switches, ending with sound on.
Bytes controlBatch() {
    Bytes batch;
    for (int i = 0; i < 64; ++i) {
        const auto kind = i % 3 == 0   ? RemoteDesktopMessage::Kind::streamKeyframe
                          : i % 3 == 1 ? RemoteDesktopMessage::Kind::audioStop
                                       : RemoteDesktopMessage::Kind::audioStart;
        append(batch, RemoteDesktopMessage(kind, Uuid::random()).frame());
    }
    return batch;
}

const std::vector<Bytes> kSmallUnits{Bytes(48, 0x21)};

void BM_DispatchInMemory(benchmark::State& state) {
    Host host;
    auto connection = std::make_shared<MemoryViewerConnection>();
    acceptViewerConnection(*host.service, connection);
    connection->deliver(helloFrame(host.token()));
    // The hello is answered once the desktop worker has woken the display: wait for the ready.
    host.loop.runUntil([&] {
        connection->pump();
        return !connection->written().empty() || connection->closed();
    });
    connection->written().clear();
    const auto batch = controlBatch();
    std::int64_t messages = 0;
    for (auto _ : state) {
        connection->deliver(batch);
        connection->pump();  // one read: the whole batch is handled
        for (int i = 0; i < 64; ++i) host.service->deliverAudio(kSmallUnits);
        while (connection->pump()) {
        }
        connection->written().clear();
        host.loop.poll();
        messages += 64;
    }
    if (connection->closed()) state.SkipWithError("the service closed the viewer");
    state.SetItemsProcessed(messages);
}
BENCHMARK(BM_DispatchInMemory);

void BM_DispatchLoopback(benchmark::State& state) {
    Host host;
    LoopbackViewer viewer(static_cast<std::uint16_t>(host.service->connectionEndpoint()->port()));
    viewer.send(helloFrame(host.token()));
    host.loop.runUntil([&] { return viewer.pump() != 0; });
    bool closed = false;
    std::uint64_t handled = 1;  // the hello
    const auto batch = controlBatch();
    std::int64_t messages = 0;
    for (auto _ : state) {
        viewer.send(batch);
        handled += 64;
        host.loop.runUntil([&] {
            auto viewers = host.service->viewers();
            return viewers.empty() || viewers.front().messagesHandled >= handled;
        });
        for (int i = 0; i < 64; ++i) host.service->deliverAudio(kSmallUnits);
        long received = 0;
        host.loop.runUntil([&] {
            const auto count = viewer.pump();
            closed = closed || count < 0;
            received += std::max(count, 0L);
            return received >= 64 || closed;
        });
        messages += 64;
    }
    if (closed) state.SkipWithError("the service closed the viewer");
    state.SetItemsProcessed(messages);
}
BENCHMARK(BM_DispatchLoopback)->UseRealTime();

// A connected loopback pair; the far end is drained by a thread of its own.
struct LoopbackPair {
    explicit LoopbackPair(asio::io_context& context) : near(context) {
        asio::ip::tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
        near.connect(acceptor.local_endpoint());
        far = acceptor.accept();
        drainer = std::thread([this] {
            std::vector<char> buffer(1 << 20);
            asio::error_code error;
            while (!error) drained += far->read_some(asio::buffer(buffer), error);
        });
    }
    ~LoopbackPair() {
        asio::error_code ignored;
        near.close(ignored);
        drainer.join();
    }
    void waitDrained(std::size_t total) const {
        while (drained.load() < total) std::this_thread::yield();
    }

    asio::ip::tcp::socket near;
    std::optional<asio::ip::tcp::socket> far;
    std::atomic<std::size_t> drained{0};
    std::thread drainer;
};

void BM_WriteQueueAgainstPlainWrites2MiB(benchmark::State& state) {
    constexpr int kFrames = 16;
    const Bytes frame(2 << 20, 0x42);
    asio::io_context plainContext;
    LoopbackPair plain(plainContext);
    asio::io_context queueContext;
    LoopbackPair queued(queueContext);
    std::size_t plainTotal = 0;
    std::size_t queuedTotal = 0;
    auto connection = makeSocketViewerConnection(queueContext, &queued.near, 64u << 20);
    bool drained = false;
    connection->start({nullptr, nullptr, [&] { drained = true; }});
    double plainSeconds = 0;
    double queueSeconds = 0;
    for (auto _ : state) {
        // The service moves each frame it made into the queue; copies made here stay out of the timing.
        std::vector<Bytes> frames(kFrames, frame);
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kFrames; ++i) asio::write(plain.near, asio::buffer(frame));
        plainTotal += kFrames * frame.size();
        plain.waitDrained(plainTotal);
        auto middle = std::chrono::steady_clock::now();
        drained = false;
        queueContext.restart();  // it stopped when the last round's work ran out
        for (auto& each : frames) connection->send(std::move(each));
        while (!drained) queueContext.run_one();
        queuedTotal += kFrames * frame.size();
        queued.waitDrained(queuedTotal);
        auto end = std::chrono::steady_clock::now();
        plainSeconds += std::chrono::duration<double>(middle - start).count();
        queueSeconds += std::chrono::duration<double>(end - middle).count();
    }
    connection->close();
    state.SetBytesProcessed(static_cast<std::int64_t>(plainTotal + queuedTotal));
    state.counters["plain_MiB_per_s"] = static_cast<double>(plainTotal) / (1 << 20) / plainSeconds;
    state.counters["queue_MiB_per_s"] = static_cast<double>(queuedTotal) / (1 << 20) / queueSeconds;
    state.counters["queue_over_plain"] = queueSeconds / plainSeconds;
}
BENCHMARK(BM_WriteQueueAgainstPlainWrites2MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
