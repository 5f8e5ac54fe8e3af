// 256 MiB through the punched transport (QUIC stream + multiplexer + loopback TCP connection, the
// part that differs from the LAN route) against the same bytes over a plain loopback TCP
// connection, measured in the same run with the same total and writer. The SSH front door and
// sshd behind both routes are the same and are left out.
//
// Two more pairs ask why a single ssh download is slower through it: a download held to an ssh
// channel's window (its throughput, the data's delay on the way out and the credit's on the way
// back, each against the same over loopback TCP), and 64-byte round trips on an idle path. Each
// pair uses the same source, reader, sizes and settings on both routes in the same run.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/crypto.h"
#include "signed_records/punch_records.h"
#include "platform/quic/quic.h"
#include "punch/direct_punch_identity.h"
#include "punch/direct_punch_mux.h"
#include "punch/direct_punch_tcp.h"

using namespace tovrelin;
using namespace tovrelin::punch;

namespace {

// 256 MiB unless PUNCH_BENCH_MIB says otherwise.
const std::size_t kTotal = [] {
    const char* mib = std::getenv("PUNCH_BENCH_MIB");
    return std::size_t(mib ? std::atoi(mib) : 256) << 20;
}();

// Counts what arrives on one accepted connection until the total is in.
struct Sink {
    explicit Sink(asio::io_context& loop)
        : acceptor(loop, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)), socket(loop), buffer(1 << 18) {
        acceptor.async_accept(socket, [this](const asio::error_code& error) {
            if (!error) read();
        });
    }
    void read() {
        socket.async_read_some(asio::buffer(buffer), [this](const asio::error_code& error, std::size_t count) {
            received += count;
            if (!error && received < kTotal) read();
        });
    }
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
    asio::ip::tcp::acceptor acceptor;
    asio::ip::tcp::socket socket;
    Bytes buffer;
    std::atomic<std::size_t> received{0};
};

void writeAll(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) std::abort();
    const Bytes chunk(1 << 16, 0x5A);
    for (std::size_t sent = 0; sent < kTotal;) {
        const ssize_t count = ::send(fd, chunk.data(), std::min(chunk.size(), kTotal - sent), MSG_NOSIGNAL);
        if (count <= 0) break;
        sent += std::size_t(count);
    }
    ::close(fd);
}

// A download paced like an ssh channel's: the source never sends more than kWindow bytes beyond
// the credit its reader has granted, and the reader grants what it has read each time that
// reaches half the window. So the throughput is bounded by the window over the round trip, and
// the round trip is what this measures: each 64 KiB block starts with the time it was written and
// each grant carries the time it was written (one process, one clock), giving the data's delay
// on the way out and the grant's on the way back.
constexpr std::size_t kWindow = 2u << 20;
constexpr std::size_t kBlock = 1u << 16;
constexpr std::size_t kGrantSize = 16;

std::uint64_t nanosecondsNow() {
    return std::uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

struct Delays {
    double sum = 0;
    double worst = 0;
    std::size_t count = 0;
    void add(std::uint64_t from, std::uint64_t to) {
        const double microseconds = to > from ? double(to - from) / 1000.0 : 0.0;
        sum += microseconds;
        worst = std::max(worst, microseconds);
        ++count;
    }
    void merge(const Delays& other) {
        sum += other.sum;
        worst = std::max(worst, other.worst);
        count += other.count;
    }
    double mean() const { return count ? sum / double(count) : 0.0; }
};

void noDelay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Serves the first connection to a loopback port on a thread of its own, with `serve` given the
// connected socket (with Nagle off, like ssh's).
struct LoopbackServer {
    explicit LoopbackServer(std::function<void(int)> serve) {
        listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listening, 1) != 0 ||
            ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::abort();
        }
        port = ntohs(address.sin_port);
        thread = std::thread([this, serve = std::move(serve)] {
            pollfd waiting{listening, POLLIN, 0};
            if (::poll(&waiting, 1, 60000) != 1) return;
            const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            noDelay(fd);
            serve(fd);
            ::close(fd);
        });
    }
    ~LoopbackServer() {
        finish();
        ::close(listening);
    }
    // Waits for the thread (which ends when its connection does).
    void finish() {
        ::shutdown(listening, SHUT_RDWR);
        if (thread.joinable()) thread.join();
    }
    int listening = -1;
    std::uint16_t port = 0;
    std::thread thread;
};

int connectLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) std::abort();
    noDelay(fd);
    return fd;
}

struct WindowedSource {
    WindowedSource() : server([this](int fd) { serve(fd); }) {}
    void finish() { server.finish(); }
    void serve(int fd) {
        Bytes block(kBlock, 0x5A);
        std::uint8_t grant[kGrantSize];
        std::size_t grantHave = 0;
        std::size_t sent = 0;
        std::size_t granted = kWindow;
        while (sent < kTotal) {
            pollfd entry{fd, short(POLLIN | (sent < granted ? POLLOUT : 0)), 0};
            if (::poll(&entry, 1, 60000) != 1) break;
            if (entry.revents & POLLIN) {
                const ssize_t count = ::recv(fd, grant + grantHave, kGrantSize - grantHave, MSG_DONTWAIT);
                if (count == 0) break;
                if (count > 0 && (grantHave += std::size_t(count)) == kGrantSize) {
                    std::uint64_t amount = 0, stamp = 0;
                    std::memcpy(&amount, grant, 8);
                    std::memcpy(&stamp, grant + 8, 8);
                    grants.add(stamp, nanosecondsNow());
                    granted += amount;
                    grantHave = 0;
                }
            }
            if ((entry.revents & POLLOUT) && sent < granted) {
                if (sent % kBlock == 0) {
                    const std::uint64_t stamp = nanosecondsNow();
                    std::memcpy(block.data(), &stamp, 8);
                }
                const std::size_t offset = sent % kBlock;
                const std::size_t size = std::min({kBlock - offset, granted - sent, kTotal - sent});
                const ssize_t count = ::send(fd, block.data() + offset, size, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (count > 0) sent += std::size_t(count);
                if (count < 0 && errno != EAGAIN) break;
            }
        }
        // Stay until the reader has everything and hangs up.
        char rest[64];
        while (::recv(fd, rest, sizeof rest, 0) > 0) {
        }
    }
    Delays grants;          // written by the source's thread, read after finish()
    LoopbackServer server;  // last: its thread starts once the rest is made
};

// Reads kTotal bytes from `port`, granting credit as it reads; `done` is set at the end.
void windowedRead(std::uint16_t port, Delays& blocks, std::atomic<bool>& done) {
    const int fd = connectLoopback(port);
    Bytes buffer(1u << 18);
    std::uint8_t stamp[8];
    std::size_t received = 0;
    std::size_t ungranted = 0;
    while (received < kTotal) {
        const ssize_t count = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (count <= 0) break;
        const std::size_t end = received + std::size_t(count);
        // The stamp bytes of every block this read touched.
        for (std::size_t block = received / kBlock * kBlock; block < end; block += kBlock) {
            for (std::size_t index = 0; index < 8; ++index) {
                if (block + index >= received && block + index < end) stamp[index] = buffer[block + index - received];
            }
            if (block + 7 >= received && block + 7 < end) {
                std::uint64_t written = 0;
                std::memcpy(&written, stamp, 8);
                blocks.add(written, nanosecondsNow());
            }
        }
        received = end;
        ungranted += std::size_t(count);
        if (ungranted >= kWindow / 2 || received == kTotal) {
            std::uint8_t grant[kGrantSize];
            const std::uint64_t amount = ungranted;
            const std::uint64_t now = nanosecondsNow();
            std::memcpy(grant, &amount, 8);
            std::memcpy(grant + 8, &now, 8);
            if (::send(fd, grant, sizeof grant, MSG_NOSIGNAL) != ssize_t(sizeof grant)) break;
            ungranted = 0;
        }
    }
    done = received == kTotal;
    ::close(fd);
}

void reportDelays(benchmark::State& state, const Delays& blocks, const Delays& grants) {
    state.counters["data_delay_us"] = blocks.mean();
    state.counters["data_delay_max_us"] = blocks.worst;
    state.counters["grant_delay_us"] = grants.mean();
    state.counters["grant_delay_max_us"] = grants.worst;
}

const DirectPunchIdentity& identity() {
    static const DirectPunchIdentity made = [] {
        char pattern[] = "/tmp/punch-bench-XXXXXX";
        const std::string folder = ::mkdtemp(pattern);
        auto loaded = DirectPunchIdentity::loadOrCreate(folder);
        std::filesystem::remove_all(folder);
        return loaded;
    }();
    return made;
}

void BM_LoopbackTcp(benchmark::State& state) {
    for (auto _ : state) {
        asio::io_context loop;
        Sink sink(loop);
        std::thread writer(writeAll, sink.port());
        loop.run();
        writer.join();
        if (sink.received < kTotal) state.SkipWithError("short transfer");
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kTotal));
}
BENCHMARK(BM_LoopbackTcp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Runs `client` on a thread of its own against a loopback port on the phone's side whose
// connections reach the loopback port that `macTarget` gives (called once with the Mac's loop)
// through QUIC and the multiplexer, until `finished` holds. False when the transfer stalled.
bool throughPunchedPath(const std::function<std::uint16_t(asio::io_context&)>& macTarget,
                        const std::function<void(std::uint16_t)>& client, const std::function<bool()>& finished) {
    const auto& mac = identity();
    asio::io_context macLoop;
    asio::io_context phoneLoop;
    auto macWork = asio::make_work_guard(macLoop);
    const std::uint16_t macPort = macTarget(macLoop);
    quic::QuicOptions listenerOptions;
    listenerOptions.alpn = std::string(signed_records::DirectPunchLimits::alpn);
    listenerOptions.identity = mac.identity();
    quic::QuicListener listener(macLoop, 0, listenerOptions);
    std::shared_ptr<DirectPunchMuxEndpoint> macMux;
    listener.setStreamHandler([&](std::shared_ptr<quic::QuicStream> stream) {
        stream->start();
        macMux = DirectPunchMuxEndpoint::make(
            stream, macLoop, [&](std::uint32_t) { return makeLoopbackConnection(macLoop, macPort)->connection; });
    });
    listener.start();
    // A stalled transfer ends the run with an error instead of hanging it.
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::seconds(std::getenv("PUNCH_BENCH_LIMIT") ? std::atoi(std::getenv("PUNCH_BENCH_LIMIT")) : 60);
    std::atomic<bool> done{false};
    std::thread macThread([&] {
        while (!done && std::chrono::steady_clock::now() < deadline) macLoop.run_for(std::chrono::milliseconds(50));
    });

    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local);
    quic::QuicOptions clientOptions;
    clientOptions.alpn = listenerOptions.alpn;
    clientOptions.pinnedCertificateSHA256 = mac.certificateSHA256();
    quic::QuicClient quicClient(phoneLoop, fs::UniqueFd(udp), "127.0.0.1", listener.port(), clientOptions);
    asio::ip::tcp::acceptor source(phoneLoop, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::shared_ptr<DirectPunchMuxEndpoint> phoneMux;
    std::thread clientThread;
    quicClient.connect([&](std::optional<std::string> error) {
        if (error) std::abort();
        auto stream = quicClient.openStream();
        stream->start();
        phoneMux = DirectPunchMuxEndpoint::make(stream, phoneLoop, nullptr);
        source.async_accept([&](const asio::error_code& acceptError, asio::ip::tcp::socket socket) {
            if (acceptError) std::abort();
            phoneMux->attach(adoptStreamSocket(phoneLoop, fs::UniqueFd(socket.release())));
        });
        clientThread = std::thread(client, source.local_endpoint().port());
    });
    while (!finished() && std::chrono::steady_clock::now() < deadline) phoneLoop.run_for(std::chrono::milliseconds(50));
    const bool complete = finished();
    done = true;
    macThread.join();
    quicClient.close();
    listener.cancel();
    phoneLoop.restart();
    phoneLoop.run_for(std::chrono::milliseconds(200));  // the client's socket closes with the stream
    if (clientThread.joinable()) clientThread.join();
    return complete;
}

void BM_PunchedQuicMux(benchmark::State& state) {
    state.SetLabel("baseline=BM_LoopbackTcp/iterations:3/real_time");
    for (auto _ : state) {
        std::unique_ptr<Sink> sink;
        const bool complete = throughPunchedPath(
            [&](asio::io_context& macLoop) {
                sink = std::make_unique<Sink>(macLoop);
                return sink->port();
            },
            writeAll, [&] { return sink->received >= kTotal; });
        if (!complete) {
            std::fprintf(stderr, "stalled at %zu of %zu bytes\n", sink->received.load(), kTotal);
            state.SkipWithError("transfer stalled");
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kTotal));
}
BENCHMARK(BM_PunchedQuicMux)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Runs `client` against `port` straight over loopback TCP, or through the punched path; false
// when it did not finish.
bool throughRoute(bool punched, std::uint16_t port, const std::function<void(std::uint16_t)>& client,
                  const std::function<bool()>& finished) {
    if (!punched) {
        client(port);
        return finished();
    }
    return throughPunchedPath([&](asio::io_context&) { return port; }, client, finished);
}

void windowedDownloads(benchmark::State& state, bool punched) {
    Delays blocks, grants;
    for (auto _ : state) {
        WindowedSource source;
        std::atomic<bool> done{false};
        const bool complete = throughRoute(
            punched, source.server.port, [&](std::uint16_t port) { windowedRead(port, blocks, done); },
            [&] { return done.load(); });
        source.finish();
        grants.merge(source.grants);
        if (!complete) state.SkipWithError("transfer stalled");
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kTotal));
    reportDelays(state, blocks, grants);
}

// Windowed downloads: the baseline reads straight from the source over loopback TCP.
void BM_WindowedLoopbackTcp(benchmark::State& state) { windowedDownloads(state, false); }
BENCHMARK(BM_WindowedLoopbackTcp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_WindowedPunchedQuicMux(benchmark::State& state) {
    state.SetLabel("baseline=BM_WindowedLoopbackTcp/iterations:3/real_time");
    windowedDownloads(state, true);
}
BENCHMARK(BM_WindowedPunchedQuicMux)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Small-message round trips on an otherwise idle path: the client sends 64 bytes, the Mac's side
// echoes them, the client waits for them before the next. Latency rather than throughput, so the
// time per round trip is the figure; the baseline echoes over plain loopback TCP.
constexpr int kRoundTrips = 2000;
constexpr std::size_t kPingSize = 64;

void echo(int fd) {
    std::uint8_t buffer[4096];
    for (;;) {
        const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count <= 0 || ::send(fd, buffer, std::size_t(count), MSG_NOSIGNAL) != count) return;
    }
}

// The first round trip also opens the stream on the Mac's side, and on the punched route it is
// the first request after the QUIC handshake: `first` gets it, `trips` the rest.
void pingPong(std::uint16_t port, Delays& first, Delays& trips, std::atomic<bool>& done) {
    const int fd = connectLoopback(port);
    std::uint8_t ping[kPingSize] = {};
    int round = 0;
    for (; round < kRoundTrips; ++round) {
        const std::uint64_t started = nanosecondsNow();
        if (::send(fd, ping, sizeof ping, MSG_NOSIGNAL) != ssize_t(sizeof ping)) break;
        std::size_t back = 0;
        while (back < kPingSize) {
            const ssize_t count = ::recv(fd, ping + back, kPingSize - back, 0);
            if (count <= 0) break;
            back += std::size_t(count);
        }
        if (back < kPingSize) break;
        (round == 0 ? first : trips).add(started, nanosecondsNow());
    }
    done = round == kRoundTrips;
    ::close(fd);
}

void reportRoundTrips(benchmark::State& state, const Delays& first, const Delays& trips) {
    state.counters["first_round_trip_us"] = first.mean();
    state.counters["round_trip_us"] = trips.mean();
    state.counters["round_trip_max_us"] = trips.worst;
}

void roundTrips(benchmark::State& state, bool punched) {
    Delays first, trips;
    for (auto _ : state) {
        LoopbackServer server(echo);
        std::atomic<bool> done{false};
        const bool complete = throughRoute(
            punched, server.port, [&](std::uint16_t port) { pingPong(port, first, trips, done); },
            [&] { return done.load(); });
        if (!complete) state.SkipWithError("echo stalled");
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * kRoundTrips);
    reportRoundTrips(state, first, trips);
}

void BM_PingPongLoopbackTcp(benchmark::State& state) { roundTrips(state, false); }
BENCHMARK(BM_PingPongLoopbackTcp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PingPongPunchedQuicMux(benchmark::State& state) {
    state.SetLabel("baseline=BM_PingPongLoopbackTcp/iterations:3/real_time");
    roundTrips(state, true);
}
BENCHMARK(BM_PingPongPunchedQuicMux)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
