#include "ssh_access/ssh_greeting.h"

// The kernel's own tcp_info: the C library's lacks the byte counts.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tovrelin::ssh_access {

namespace {

// The kernel's TCP states (include/net/tcp_states.h), which no user header names.
constexpr std::uint8_t kStateCloseWait = 8;
constexpr std::uint8_t kStateClose = 7;

}  // namespace

ClientGreeting clientGreeting(int connection) {
    constexpr std::string_view kPrefix = "SSH-";
    char head[kPrefix.size()];
    const ssize_t count = ::recv(connection, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (count == 0) return ClientGreeting::other;
    if (count > 0) {
        // Bytes still unread from a client that has closed since: nobody to serve.
        tcp_info state{};
        socklen_t stateLength = sizeof state;
        if (::getsockopt(connection, IPPROTO_TCP, TCP_INFO, &state, &stateLength) == 0 &&
            (state.tcpi_state == kStateCloseWait || state.tcpi_state == kStateClose)) {
            return ClientGreeting::other;
        }
        const std::string_view seen(head, static_cast<std::size_t>(count));
        if (seen != kPrefix.substr(0, seen.size())) return ClientGreeting::other;
        return seen.size() == kPrefix.size() ? ClientGreeting::ssh : ClientGreeting::partial;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return ClientGreeting::other;
    // Nothing unread: either nothing came, or the server read it.
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(connection, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
        return ClientGreeting::begun;
    }
    return info.tcpi_bytes_received == 0 ? ClientGreeting::nothing : ClientGreeting::begun;
}

std::string clientIdentification(int connection) {
    // RFC 4253, section 4.2: at most 255 characters with the carriage return and line feed.
    constexpr std::size_t kLongest = 255;
    char line[kLongest];
    const ssize_t count = ::recv(connection, line, sizeof line, MSG_PEEK | MSG_DONTWAIT);
    if (count <= 0) return {};
    const std::string_view seen(line, static_cast<std::size_t>(count));
    const auto end = seen.find('\n');
    if (!seen.starts_with("SSH-") || end == std::string_view::npos) return {};
    std::string_view identification = seen.substr(0, end);
    if (identification.ends_with('\r')) identification.remove_suffix(1);
    return std::string(identification);
}

ConnectionActivity connectionActivity(int connection, double now) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(connection, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
        return ConnectionActivity{true, now, 0};
    }
    // The kernel keeps milliseconds since the latest byte each way (since the connection began
    // while none went), and its smoothed round trip in microseconds.
    const double quiet = std::min(info.tcpi_last_data_recv, info.tcpi_last_data_sent) / 1000.0;
    return ConnectionActivity{info.tcpi_bytes_sent > 0, now - quiet, info.tcpi_rtt / 1e6, info.tcpi_bytes_received};
}

bool serverSpoke(int connection) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(connection, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return true;
    if (length < offsetof(tcp_info, tcpi_bytes_sent) + sizeof info.tcpi_bytes_sent) return true;
    return info.tcpi_bytes_sent > 0;
}

}  // namespace tovrelin::ssh_access
