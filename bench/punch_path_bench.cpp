// 256 MiB through the punched transport (QUIC stream + multiplexer + loopback TCP connection, the
// part that differs from the LAN route) against the same bytes over a plain loopback TCP
// connection, measured in the same run with the same total and writer. The SSH front door and
// sshd behind both routes are the same and are left out.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

void BM_PunchedQuicMux(benchmark::State& state) {
    state.SetLabel("baseline=BM_LoopbackTcp/iterations:3/real_time");
    const auto& mac = identity();
    for (auto _ : state) {
        asio::io_context macLoop;
        asio::io_context phoneLoop;
        auto macWork = asio::make_work_guard(macLoop);
        Sink sink(macLoop);
        quic::QuicOptions listenerOptions;
        listenerOptions.alpn = std::string(direct::DirectPunchLimits::alpn);
        listenerOptions.identity = mac.identity();
        quic::QuicListener listener(macLoop, 0, listenerOptions);
        std::shared_ptr<DirectPunchMuxEndpoint> macMux;
        listener.setStreamHandler([&](std::shared_ptr<quic::QuicStream> stream) {
            stream->start();
            macMux = DirectPunchMuxEndpoint::make(stream, macLoop, [&](std::uint32_t) {
                return makeLoopbackConnection(macLoop, sink.port())->connection;
            });
        });
        listener.start();
        // A stalled transfer ends the run with an error instead of hanging it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::getenv("PUNCH_BENCH_LIMIT") ? std::atoi(std::getenv("PUNCH_BENCH_LIMIT")) : 60);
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
        quic::QuicClient client(phoneLoop, fs::UniqueFd(udp), "127.0.0.1", listener.port(), clientOptions);
        asio::ip::tcp::acceptor source(phoneLoop, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        std::shared_ptr<DirectPunchMuxEndpoint> phoneMux;
        std::thread writer;
        client.connect([&](std::optional<std::string> error) {
            if (error) std::abort();
            auto stream = client.openStream();
            stream->start();
            phoneMux = DirectPunchMuxEndpoint::make(stream, phoneLoop, nullptr);
            source.async_accept([&](const asio::error_code& acceptError, asio::ip::tcp::socket socket) {
                if (acceptError) std::abort();
                phoneMux->attach(adoptStreamSocket(phoneLoop, fs::UniqueFd(socket.release())));
            });
            writer = std::thread(writeAll, source.local_endpoint().port());
        });
        while (sink.received < kTotal && std::chrono::steady_clock::now() < deadline) {
            phoneLoop.run_for(std::chrono::milliseconds(50));
        }
        done = true;
        macThread.join();
        if (sink.received < kTotal) {
            std::fprintf(stderr, "stalled at %zu of %zu bytes\n", sink.received.load(), kTotal);
            state.SkipWithError("transfer stalled");
        }
        client.close();
        listener.cancel();
        phoneLoop.restart();
        phoneLoop.run_for(std::chrono::milliseconds(200));  // the writer's socket closes with the stream
        if (writer.joinable()) writer.join();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kTotal));
}
BENCHMARK(BM_PunchedQuicMux)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
