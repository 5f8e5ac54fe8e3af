// The phone's side of a hole punch, for tests and benchmarks: learns its public address by STUN,
// waits for the Mac's offer, sprays its own authenticated packets from the same socket until the
// Mac's packet arrives, then connects with QUIC from that socket, pinning the Mac's certificate,
// and runs the stream multiplexer's opening side.
//
//   punch_peer --stun HOST:PORT --report FILE --offer FILE [--attach] [--probes N [--probes-when FILE]]
//              [--close-probe-when FILE] [--reopen-probe-when FILE] [--garbage N]
//   punch_peer --connect HOST:PORT --pin HEX --report FILE [--probes N]
//
// Either form takes --from ADDRESS: the local address its socket sends from (one of several
// addresses of the phone's network), instead of whichever the route picks.
//
// The report file gets one line per step: "mapped HOST PORT", "punched FROM", "connected",
// "attach PORT", "probes N", or "failed REASON". The offer file holds one line:
// "MAC_HOST MAC_PORT REQUEST_ID SECRET_HEX PIN_HEX". With --attach every TCP connection to the
// reported loopback port becomes a stream inside the multiplexer (so `ssh -p PORT 127.0.0.1`
// reaches the Mac's SSH channel); --probes opens that many QUIC streams, each with one empty
// data frame, and keeps them open (after the attach stream, and only once FILE exists when
// --probes-when names one). --close-probe-when cancels one probe stream once FILE exists, and
// --reopen-probe-when opens one more once its FILE exists. --garbage sends that many junk
// datagrams before the real packets.
//
// --attach-unix SOCKET also listens on that Unix socket path, every connection to it becoming a
// stream like those to the attach port; punch_hand_over (hand_over.cpp) passes such a connection
// to ssh.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "signed_records/punch_records.h"
#include "platform/quic/quic.h"
#include "punch/direct_punch_mux.h"
#include "punch/direct_punch_packet.h"
#include "punch/direct_punch_tcp.h"
#include "punch/direct_stun.h"

using namespace tovrelin;
using namespace tovrelin::punch;
using Clock = std::chrono::steady_clock;

namespace {

std::string reportPath;

void report(const std::string& line) {
    std::ofstream out(reportPath, std::ios::app);
    out << line << "\n";
    out.flush();
}

[[noreturn]] void fail(const std::string& why) {
    report("failed " + why);
    std::exit(2);
}

sockaddr_in parseAddress(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) fail("bad address " + text);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
    if (::inet_pton(AF_INET, text.substr(0, colon).c_str(), &address.sin_addr) != 1) fail("bad address " + text);
    return address;
}

std::string hostOf(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

bool readable(int fd, int milliseconds) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, milliseconds) > 0;
}

int boundSocket(const std::string& from) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (!from.empty() && ::inet_pton(AF_INET, from.c_str(), &any.sin_addr) != 1) fail("bad address " + from);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) fail("socket");
    return fd;
}

void learnMapping(int fd, const sockaddr_in& stun) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const Bytes transaction = crypto::randomBytes(12);
        const Bytes request = DirectSTUN::bindingRequest(transaction);
        ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&stun), sizeof stun);
        const auto deadline = Clock::now() + std::chrono::seconds(1);
        while (Clock::now() < deadline) {
            if (!readable(fd, 50)) continue;
            std::uint8_t buffer[1500];
            const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
            if (count < 1) continue;
            if (auto mapped = DirectSTUN::mappedAddress(ByteView(buffer, std::size_t(count)), transaction)) {
                report("mapped " + mapped->host + " " + std::to_string(mapped->port));
                return;
            }
        }
    }
    fail("stun");
}

struct Offer {
    sockaddr_in mac{};
    Uuid requestID;
    Bytes secret;
    Bytes pin;
};

Offer waitForOffer(const std::string& path) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
        std::ifstream in(path);
        std::string host, port, id, secret, pin;
        if (in >> host >> port >> id >> secret >> pin) {
            Offer offer;
            offer.mac = parseAddress(host + ":" + port);
            offer.requestID = *Uuid::parse(id);
            offer.secret = hexDecode(secret);
            offer.pin = hexDecode(pin);
            return offer;
        }
        // Short, so the time to the first byte is not rounded up to the poll: a phone hears of
        // the offer when it is pushed.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fail("no offer");
}

// Mirror image of the Mac's spray: the phone's packets to the Mac's stated port until a valid
// Mac packet comes back, then a few more so the Mac surely sees one.
void spray(int fd, const Offer& offer, int garbage) {
    std::uint32_t sequence = 0;
    auto packet = [&] {
        return DirectPunchPacket{DirectPunchPacket::Role::phone, offer.requestID, ++sequence}.encoded(offer.secret);
    };
    auto send = [&](const Bytes& datagram) {
        ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&offer.mac),
                 sizeof offer.mac);
    };
    for (int i = 0; i < garbage; ++i) {
        Bytes junk = crypto::randomBytes(41);
        std::copy_n("TVP1", 4, junk.begin());
        send(junk);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(25);
    auto lastSend = Clock::now() - std::chrono::seconds(1);
    std::optional<sockaddr_in> heard;
    while (!heard && Clock::now() < deadline) {
        if (Clock::now() - lastSend > std::chrono::milliseconds(50)) {
            send(packet());
            lastSend = Clock::now();
        }
        while (readable(fd, 5)) {
            std::uint8_t buffer[1500];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t count = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (count < 1) break;
            if (from.sin_addr.s_addr != offer.mac.sin_addr.s_addr) continue;
            auto decoded =
                DirectPunchPacket::decode(ByteView(buffer, std::size_t(count)), offer.requestID, offer.secret);
            if (decoded && decoded->role == DirectPunchPacket::Role::mac) {
                heard = from;
                break;
            }
        }
    }
    if (!heard) fail("no mac packet");
    // A few more so the Mac surely sees one, and the handshake right after them: the Mac's
    // listener takes over its spray socket, so nothing sent now is lost to a closed port.
    for (int i = 0; i < 3; ++i) send(packet());
    // Drop what the spray left queued, so QUIC starts from a clean socket.
    std::uint8_t buffer[1500];
    while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
    report("punched " + hostOf(*heard) + ":" + std::to_string(ntohs(heard->sin_port)));
}

sockaddr_un unixAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        std::cerr << "punch_peer: bad socket path " << path << "\n";
        std::exit(64);
    }
    std::copy(path.begin(), path.end(), address.sun_path);
    return address;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> options;
    for (int i = 1; i < argc; ++i) {
        std::string key = argv[i];
        if (key == "--attach") {
            options[key] = "1";
        } else if (i + 1 < argc) {
            options[key] = argv[++i];
        }
    }
    reportPath = options["--report"];
    if (reportPath.empty()) {
        std::cerr << "punch_peer: --report FILE is required\n";
        return 64;
    }
    const int probes = options.contains("--probes") ? std::stoi(options["--probes"]) : 0;

    const int fd = boundSocket(options.contains("--from") ? options["--from"] : std::string());
    sockaddr_in mac{};
    Bytes pin;
    if (options.contains("--connect")) {
        mac = parseAddress(options["--connect"]);
        pin = hexDecode(options["--pin"]);
    } else {
        learnMapping(fd, parseAddress(options["--stun"]));
        const Offer offer = waitForOffer(options["--offer"]);
        spray(fd, offer, options.contains("--garbage") ? std::stoi(options["--garbage"]) : 0);
        mac = offer.mac;
        pin = offer.pin;
    }

    asio::io_context loop;
    quic::QuicOptions quicOptions;
    quicOptions.alpn = std::string(signed_records::DirectPunchLimits::alpn);
    quicOptions.pinnedCertificateSHA256 = pin;
    quic::QuicClient client(loop, fs::UniqueFd(fd), hostOf(mac), ntohs(mac.sin_port), quicOptions);
    std::vector<std::shared_ptr<quic::QuicStream>> probeStreams;
    std::shared_ptr<DirectPunchMuxEndpoint> mux;
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
    std::function<void()> acceptNext;
    std::unique_ptr<asio::local::stream_protocol::acceptor> unixAcceptor;
    std::function<void()> acceptNextUnix;

    asio::steady_timer probeTimer(loop);
    std::function<void()> watchProbes;
    std::function<void()> waitForProbes = [&] {
        if (probes == 0) return;
        if (options.contains("--probes-when") && ::access(options["--probes-when"].c_str(), F_OK) != 0) {
            probeTimer.expires_after(std::chrono::milliseconds(50));
            probeTimer.async_wait([&](const asio::error_code& error) {
                if (!error) waitForProbes();
            });
            return;
        }
        for (int i = 0; i < probes; ++i) {
            auto stream = client.openStream();
            if (!stream) fail("no stream");
            stream->send(DirectPunchMuxFrame::data(1, {}).encoded(), nullptr);
            probeStreams.push_back(stream);
        }
        report("probes " + std::to_string(probes));
        watchProbes();
    };

    asio::steady_timer watchTimer(loop);
    bool closedOne = false;
    bool reopened = false;
    auto exists = [&](const char* option) {
        return options.contains(option) && ::access(options[option].c_str(), F_OK) == 0;
    };
    watchProbes = [&] {
        if (!closedOne && exists("--close-probe-when") && !probeStreams.empty()) {
            // The first probe: the last ones may be those the Mac refused.
            probeStreams.front()->cancel();
            probeStreams.erase(probeStreams.begin());
            closedOne = true;
            report("probe closed");
        }
        if (!reopened && exists("--reopen-probe-when")) {
            auto stream = client.openStream();
            if (!stream) fail("no stream");
            stream->send(DirectPunchMuxFrame::data(1, {}).encoded(), nullptr);
            probeStreams.push_back(stream);
            reopened = true;
            report("probe reopened");
        }
        if (reopened || (!options.contains("--close-probe-when") && !options.contains("--reopen-probe-when"))) return;
        watchTimer.expires_after(std::chrono::milliseconds(50));
        watchTimer.async_wait([&](const asio::error_code& error) {
            if (!error) watchProbes();
        });
    };

    client.connect([&](std::optional<std::string> error) {
        if (error) fail("quic " + *error);
        report("connected");
        if (options.contains("--attach")) {
            auto stream = client.openStream();
            if (!stream) fail("no stream");
            stream->start();
            // An empty frame for a stream not yet open: the Mac ignores it, but sees the QUIC
            // stream at once rather than with the first connection.
            stream->send(DirectPunchMuxFrame::data(1, {}).encoded(), nullptr);
            mux = DirectPunchMuxEndpoint::make(stream, loop, nullptr);
            mux->setOnClose([] { report("mux closed"); });
            acceptor = std::make_unique<asio::ip::tcp::acceptor>(
                loop, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
            acceptNext = [&] {
                acceptor->async_accept([&](const asio::error_code& acceptError, asio::ip::tcp::socket socket) {
                    if (acceptError) return;
                    if (auto connection = adoptStreamSocket(loop, fs::UniqueFd(socket.release())))
                        mux->attach(connection);
                    acceptNext();
                });
            };
            acceptNext();
            if (options.contains("--attach-unix")) {
                const std::string path = options["--attach-unix"];
                (void)unixAddress(path);
                ::unlink(path.c_str());
                asio::error_code error;
                unixAcceptor = std::make_unique<asio::local::stream_protocol::acceptor>(loop);
                unixAcceptor->open(asio::local::stream_protocol(), error);
                if (!error) unixAcceptor->bind(asio::local::stream_protocol::endpoint(path), error);
                if (!error) unixAcceptor->listen(asio::socket_base::max_listen_connections, error);
                if (error) fail("unix socket " + error.message());
                acceptNextUnix = [&] {
                    unixAcceptor->async_accept(
                        [&](const asio::error_code& acceptError, asio::local::stream_protocol::socket socket) {
                            if (acceptError) return;
                            if (auto connection = adoptStreamSocket(loop, fs::UniqueFd(socket.release()))) {
                                mux->attach(connection);
                            }
                            acceptNextUnix();
                        });
                };
                acceptNextUnix();
            }
            report("attach " + std::to_string(acceptor->local_endpoint().port()));
        }
        waitForProbes();
    });
    loop.run();
    return 0;
}
