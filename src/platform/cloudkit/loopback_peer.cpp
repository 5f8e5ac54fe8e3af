/*
 * Finds the uid that owns the far end of a connected IPv4 TCP socket on this machine. Both lookups
 * first read the local and peer addresses of the descriptor, then search for the socket that has
 * them the other way round: one asks the kernel over netlink, the other scans a text table. The
 * netlink way is tried first, and the table is read whenever it yields nothing, whatever the
 * reason. Nothing is kept between calls.
 */
#include "platform/cloudkit/loopback_peer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace tovrelin::cloud {

namespace {

// Both ends as this side sees them; false for anything but IPv4.
bool ends(int fd, sockaddr_in& local, sockaddr_in& peer) {
    // The lengths go in as the room available. An IPv6 address is cut to fit, but its family still
    // arrives, so the family tests turn it away. An unconnected socket fails in getpeername.
    socklen_t localLength = sizeof local;
    socklen_t peerLength = sizeof peer;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
           ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 && local.sin_family == AF_INET &&
           peer.sin_family == AF_INET;
}

// Closes the netlink socket on every return path of the lookup. Copying is deleted because two
// owners would close the same number twice; a negative descriptor is held but not closed.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::optional<uid_t> loopbackPeerOwnerFromSocketDiagnostics(int fd) {
    sockaddr_in local{};
    sockaddr_in peer{};
    if (!ends(fd, local, peer)) return std::nullopt;
    Descriptor diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (diag.get() < 0) return std::nullopt;
    // One socket by its exact four-tuple, seen from the peer's side: its source is our peer.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    // One bit per TCP state, all set, so the state does not narrow the search.
    message.request.idiag_states = ~0u;
    // Ports and addresses stay in network byte order, as getsockname and getpeername gave them; no
    // conversion belongs here.
    message.request.id.idiag_sport = peer.sin_port;
    message.request.id.idiag_dport = local.sin_port;
    message.request.id.idiag_src[0] = peer.sin_addr.s_addr;
    message.request.id.idiag_dst[0] = local.sin_addr.s_addr;
    // The cookie would pin one socket instance. This value tells the kernel to match on the
    // addresses alone.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    // nl_pid stays zero, which addresses the kernel itself.
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof message)) return std::nullopt;
    // Aligned because the bytes are read in place as nlmsghdr.
    alignas(nlmsghdr) char buffer[8192];
    ssize_t got;
    do {
        got = ::recv(diag.get(), buffer, sizeof buffer, 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return std::nullopt;
    auto length = static_cast<unsigned>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
        // The length is checked before the payload is touched, so a short message is not read as
        // an inet_diag_msg. An NLMSG_ERROR reply has another type and ends the lookup here.
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            return std::nullopt;  // an error (no such socket) or nothing we asked for
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        // Only the very socket asked for: never a listener that happens to share the port.
        if (found->id.idiag_sport == peer.sin_port && found->id.idiag_dport == local.sin_port &&
            found->id.idiag_src[0] == peer.sin_addr.s_addr && found->id.idiag_dst[0] == local.sin_addr.s_addr)
            return found->idiag_uid;
    }
    return std::nullopt;
}

std::optional<uid_t> loopbackPeerOwnerFromTable(int fd, const std::string& table) {
    sockaddr_in local{};
    sockaddr_in peer{};
    if (!ends(fd, local, peer)) return std::nullopt;
    std::FILE* file = std::fopen(table.c_str(), "re");
    if (!file) return std::nullopt;
    // "sl local_address rem_address st ... uid": addresses as the kernel's 32-bit word in hex (so
    // in this machine's byte order), ports in hex as numbers.
    std::optional<uid_t> owner;
    char line[512];
    while (std::fgets(line, sizeof line, file)) {
        unsigned localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0, state = 0;
        unsigned long queues[2] = {};
        unsigned timer = 0;
        unsigned long when = 0, retransmits = 0;
        unsigned long uid = 0;
        if (std::sscanf(line, " %*u: %8X:%4X %8X:%4X %2X %lX:%lX %X:%lX %lX %lu", &localAddress, &localPort,
                        &remoteAddress, &remotePort, &state, &queues[0], &queues[1], &timer, &when, &retransmits,
                        &uid) != 11)
            continue;
        // Addresses compare as raw words, but ports need ntohs because the table prints them as
        // plain numbers. The row wanted is the peer's own, so its local end is our peer and its
        // remote end is us.
        if (localAddress == peer.sin_addr.s_addr && localPort == ntohs(peer.sin_port) &&
            remoteAddress == local.sin_addr.s_addr && remotePort == ntohs(local.sin_port)) {
            owner = static_cast<uid_t>(uid);
            break;
        }
    }
    std::fclose(file);
    return owner;
}

std::optional<uid_t> loopbackPeerOwner(int fd) {
    if (auto owner = loopbackPeerOwnerFromSocketDiagnostics(fd)) return owner;
    return loopbackPeerOwnerFromTable(fd);
}

}  // namespace tovrelin::cloud
