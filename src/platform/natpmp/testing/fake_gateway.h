#pragma once
// A gateway for tests that a real router daemon cannot play: a UDP socket on port 5351 in a test
// namespace that answers each request with whatever the test's responder crafts (or nothing), and
// keeps every request it saw. Header-only; needs a namespace made by the test.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/natpmp/natpmp_messages.h"

namespace tovrelin::natpmp::testing {

class FakeGateway {
public:
    struct Reply {
        Bytes packet;
        bool fromOtherAddress = false;  // sent from the second socket instead of the gateway's
    };
    using Responder = std::function<std::vector<Reply>(ByteView request)>;

    // Call on a thread inside the gateway's namespace: the sockets stay there. `otherAddress`, when
    // not empty, is a second address of the gateway's side to send stray answers from.
    FakeGateway(Responder responder, const std::string& otherAddress = {}) : responder_(std::move(responder)) {
        fd_ = bound("0.0.0.0", kServerPort);
        if (!otherAddress.empty()) otherFd_ = bound(otherAddress, 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeGateway() {
        stopping_ = true;
        thread_.join();
        ::close(fd_);
        if (otherFd_ >= 0) ::close(otherFd_);
    }
    FakeGateway(const FakeGateway&) = delete;
    FakeGateway& operator=(const FakeGateway&) = delete;

    void setResponder(Responder responder) {
        std::lock_guard lock(mutex_);
        responder_ = std::move(responder);
    }
    // Multicasts `packet` to the all-hosts group's announcement port out of the interface with
    // `interfaceAddress`, from the gateway's port (or from the second socket), as a router does
    // after it restarts.
    void announce(const Bytes& packet, const std::string& interfaceAddress, bool fromOtherAddress = false) {
        const int fd = fromOtherAddress && otherFd_ >= 0 ? otherFd_ : fd_;
        in_addr outgoing{};
        ::inet_pton(AF_INET, interfaceAddress.c_str(), &outgoing);
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing);
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(kAnnouncePort);
        ::inet_pton(AF_INET, kAnnounceGroup, &group.sin_addr);
        ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    }
    // Sends `packet` unasked from the gateway's port to the port the last request came from: a
    // late answer, or the unicast ANNOUNCE a restarted PCP server may send its clients
    // (RFC 6887 section 14.1.3).
    void sendToLastClient(const Bytes& packet) {
        sockaddr_in to{};
        {
            std::lock_guard lock(mutex_);
            if (!lastClient_) throw std::runtime_error("fake gateway: no request yet");
            to = *lastClient_;
        }
        ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    std::vector<Bytes> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    static int bound(const std::string& address, std::uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error("fake gateway: socket failed");
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            throw std::runtime_error("fake gateway: bind to " + address + " failed");
        }
        return fd;
    }

    void serve() {
        while (!stopping_) {
            pollfd poller{fd_, POLLIN, 0};
            if (::poll(&poller, 1, 20) <= 0) continue;
            std::uint8_t buffer[1500];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t size =
                ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (size < 0) continue;
            const ByteView request(buffer, std::size_t(size));
            std::vector<Reply> replies;
            {
                std::lock_guard lock(mutex_);
                requests_.emplace_back(request.begin(), request.end());
                lastClient_ = from;
                if (responder_) replies = responder_(request);
            }
            for (const auto& reply : replies) {
                const int fd = reply.fromOtherAddress && otherFd_ >= 0 ? otherFd_ : fd_;
                ::sendto(fd, reply.packet.data(), reply.packet.size(), 0, reinterpret_cast<sockaddr*>(&from),
                         fromLength);
            }
        }
    }

    mutable std::mutex mutex_;
    Responder responder_;
    std::vector<Bytes> requests_;
    std::optional<sockaddr_in> lastClient_;
    int fd_ = -1;
    int otherFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// ---- Crafted answers ----

inline void put16(Bytes& out, std::uint16_t value) {
    out.push_back(std::uint8_t(value >> 8));
    out.push_back(std::uint8_t(value));
}
inline void put32(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(value >> shift));
}

inline bool isPcpRequest(ByteView request) { return request.size() >= 2 && request[0] == kPcpVersion; }

inline Bytes natpmpAddressAnswer(const IPv4Bytes& address, std::uint16_t result = 0, std::uint32_t epoch = 100) {
    Bytes out{0, 0x80, 0, 0};
    out[2] = std::uint8_t(result >> 8);
    out[3] = std::uint8_t(result);
    put32(out, epoch);
    out.insert(out.end(), address.begin(), address.end());
    return out;
}

// Answers a NAT-PMP mapping request, echoing its opcode and internal port.
inline Bytes natpmpMapAnswer(ByteView request, std::uint16_t externalPort, std::uint32_t lifetime,
                             std::uint16_t result = 0, std::uint32_t epoch = 100) {
    Bytes out{0, std::uint8_t(0x80 | request[1])};
    put16(out, result);
    put32(out, epoch);
    out.push_back(request[4]);
    out.push_back(request[5]);
    put16(out, externalPort);
    put32(out, lifetime);
    return out;
}

// The answer of a gateway that speaks only NAT-PMP to any other version.
inline Bytes natpmpUnsupportedVersion(ByteView request) {
    Bytes out{0, std::uint8_t(0x80 | (request[1] & 0x7f)), 0, 1};
    put32(out, 100);
    return out;
}

// The ANNOUNCE a PCP gateway multicasts after a restart.
inline Bytes pcpAnnounce(std::uint32_t epoch) {
    Bytes out{kPcpVersion, 0x80, 0, 0};
    put32(out, 0);
    put32(out, epoch);
    out.insert(out.end(), 12, 0);
    return out;
}

// Answers a PCP MAP request, echoing its nonce, protocol and internal port.
inline Bytes pcpMapAnswer(ByteView request, const IPv4Bytes& address, std::uint16_t externalPort,
                          std::uint32_t lifetime, std::uint8_t result = 0, std::uint32_t epoch = 100) {
    Bytes out{kPcpVersion, 0x80 | kPcpOpMap, 0, result};
    put32(out, lifetime);
    put32(out, epoch);
    out.insert(out.end(), 12, 0);
    out.insert(out.end(), request.begin() + 24, request.begin() + 36);  // nonce
    out.push_back(request[36]);                                         // protocol
    out.insert(out.end(), 3, 0);
    out.push_back(request[40]);  // internal port
    out.push_back(request[41]);
    put16(out, externalPort);
    out.insert(out.end(), 10, 0);
    out.push_back(0xff);
    out.push_back(0xff);
    out.insert(out.end(), address.begin(), address.end());
    return out;
}

}  // namespace tovrelin::natpmp::testing
