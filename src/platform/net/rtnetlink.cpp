/*
 * Asks the kernel about links, IPv4 addresses, routes and neighbours over netlink, and turns its
 * change notifications into NetworkChange values. Each query fills a small header, hands it to
 * request(), and picks what it wants from the answers in a callback. request() uses a blocking
 * socket of its own per call, so queries share no state with each other or with
 * NetworkChangeSocket. The change socket instead joins multicast groups and is drained without
 * blocking. Both paths decode messages with the same helpers, which check lengths before reading,
 * and IPv4 addresses come out as host-order integers.
 */
#include "platform/net/rtnetlink.h"

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <functional>
#include <thread>

namespace tovrelin::net {

namespace {

// One receive takes a whole datagram, which may hold many messages. The buffer is reused by the
// next receive, so anything kept from a message has to be copied out first.
constexpr std::size_t kReceiveBuffer = 64 * 1024;
// Room for bursts of changes (an interface going down removes many routes and neighbours at once).
constexpr int kChangeSocketBuffer = 1 << 20;

// The number travels in the exception beside the text, so callers can branch on it, as link() does
// for ENODEV.
[[noreturn]] void fail(const std::string& what, int errorNumber) {
    throw NetError(what + ": " + std::strerror(errorNumber), errorNumber);
}

// `groups` is a bit mask of RTMGRP_ values. With 0 the socket hears only the answers to its own
// requests.
fs::UniqueFd openSocket(std::uint32_t groups) {
    fs::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd) fail("cannot open an rtnetlink socket", errno);
    sockaddr_nl local{};
    // nl_pid stays 0, which lets the kernel pick a unique port id on bind, so several of these
    // sockets can be open in one process at once.
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        fail("cannot bind an rtnetlink socket", errno);
    }
    return fd;
}

// Attributes that follow a fixed header of `headerSize` bytes inside one message.
template <class Visit>
void forEachAttribute(const nlmsghdr* message, std::size_t headerSize, Visit visit) {
    const std::size_t offset = NLMSG_LENGTH(headerSize);
    // Must come before the subtraction below, which is unsigned. A message too short for its fixed
    // header simply yields no attributes.
    if (message->nlmsg_len < offset) return;
    // For a route message the offset is 16 + 12 = 28, so a 52-byte message leaves 24 bytes of
    // attributes.
    int remaining = int(message->nlmsg_len - NLMSG_ALIGN(offset));
    auto* attribute = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(message) + NLMSG_ALIGN(offset));
    for (; RTA_OK(attribute, remaining); attribute = RTA_NEXT(attribute, remaining)) {
        // The nested flag shares the type field, so it is masked off to let visitors compare with
        // the plain constants. The view points into the receive buffer and is valid only during
        // the call.
        visit(attribute->rta_type & ~NLA_F_NESTED,
              ByteView(static_cast<const std::uint8_t*>(RTA_DATA(attribute)), RTA_PAYLOAD(attribute)));
    }
}

// For integers in host byte order, such as indexes and metrics. The copy avoids reading through a
// misaligned pointer; bytes past the fourth are ignored.
std::optional<std::uint32_t> u32(ByteView data) {
    if (data.size() < 4) return std::nullopt;
    std::uint32_t value;
    std::memcpy(&value, data.data(), 4);
    return value;
}

// Addresses travel in network byte order.
std::optional<std::uint32_t> ipv4(ByteView data) {
    // Exactly four bytes are required, so a 16-byte IPv6 address gives no value instead of a wrong
    // one. The bytes 192, 168, 1, 1 become 0xC0A80101.
    if (data.size() != 4) return std::nullopt;
    return std::uint32_t(data[0]) << 24 | std::uint32_t(data[1]) << 16 | std::uint32_t(data[2]) << 8 |
           std::uint32_t(data[3]);
}

// Null when the message cannot hold the whole header, so callers test the result before using it.
// The pointer refers to the message itself and lives no longer than the receive buffer.
template <class Header>
const Header* headerOf(const nlmsghdr* message) {
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(Header))) return nullptr;
    return static_cast<const Header*>(NLMSG_DATA(message));
}

// True for states in which the entry's hardware address can be used, even if it is due for
// confirmation. Incomplete, failed and no-ARP entries give false.
bool usableNeighbourState(std::uint16_t state) {
    return (state & (NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT)) != 0;
}

std::optional<LinkInfo> parseLink(const nlmsghdr* message) {
    const auto* header = headerOf<ifinfomsg>(message);
    if (header == nullptr) return std::nullopt;
    LinkInfo info;
    info.index = std::uint32_t(header->ifi_index);
    info.flags = header->ifi_flags;
    forEachAttribute(message, sizeof(ifinfomsg), [&](unsigned type, ByteView data) {
        if (type == IFLA_IFNAME) {
            // The payload normally ends in a NUL that must not enter the name; strnlen also stops
            // at the payload's end if there is none.
            info.name.assign(reinterpret_cast<const char*>(data.data()),
                             strnlen(reinterpret_cast<const char*>(data.data()), data.size()));
        } else if (type == IFLA_OPERSTATE && !data.empty()) {
            info.operState = data[0];
        }
    });
    return info;
}

// `address` is empty when the message named no IPv4 destination; `hardwareAddress` is empty when
// none was given or the entry's state makes it unusable.
struct ParsedNeighbour {
    std::uint32_t interfaceIndex = 0;
    std::optional<std::uint32_t> address;
    std::optional<Bytes> hardwareAddress;
};

std::optional<ParsedNeighbour> parseNeighbour(const nlmsghdr* message) {
    const auto* header = headerOf<ndmsg>(message);
    // The neighbour group and dumps can also carry other families, such as IPv6, which are dropped
    // here.
    if (header == nullptr || header->ndm_family != AF_INET) return std::nullopt;
    ParsedNeighbour neighbour;
    neighbour.interfaceIndex = std::uint32_t(header->ndm_ifindex);
    std::optional<Bytes> lladdr;
    forEachAttribute(message, sizeof(ndmsg), [&](unsigned type, ByteView data) {
        if (type == NDA_DST) neighbour.address = ipv4(data);
        if (type == NDA_LLADDR && !data.empty()) lladdr = Bytes(data.begin(), data.end());
    });
    // An entry that has failed may still carry its old hardware address, so the address is passed
    // on only if the state allows it.
    if (usableNeighbourState(header->ndm_state)) neighbour.hardwareAddress = std::move(lladdr);
    return neighbour;
}

// Sends one request and hands every answer message to `visit` until the kernel says it is done.
// Only messages from the kernel itself are read.
void request(std::uint16_t type, std::uint16_t flags, const void* payload, std::size_t payloadSize,
             const std::function<void(const nlmsghdr*)>& visit) {
    fs::UniqueFd fd = openSocket(0);
    // The buffer includes the alignment padding, while nlmsg_len below counts only the header and
    // payload.
    Bytes buffer(NLMSG_SPACE(payloadSize));
    auto* header = reinterpret_cast<nlmsghdr*>(buffer.data());
    header->nlmsg_len = std::uint32_t(NLMSG_LENGTH(payloadSize));
    header->nlmsg_type = type;
    header->nlmsg_flags = std::uint16_t(NLM_F_REQUEST | flags);
    // A constant is enough because the socket serves a single request; the loop below skips
    // messages with another sequence number.
    header->nlmsg_seq = 1;
    std::memcpy(NLMSG_DATA(header), payload, payloadSize);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), buffer.data(), header->nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
        fail("cannot send an rtnetlink request", errno);
    }

    const bool dump = (flags & NLM_F_DUMP) != 0;
    std::vector<char> receive(kReceiveBuffer);
    for (;;) {
        sockaddr_nl from{};
        socklen_t fromLength = sizeof from;
        const ssize_t count =
            ::recvfrom(fd.get(), receive.data(), receive.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (count < 0) {
            if (errno == EINTR) continue;
            fail("cannot read an rtnetlink answer", errno);
        }
        // Port id 0 is the kernel; datagrams from other processes are ignored.
        if (from.nl_pid != 0) continue;
        int remaining = int(count);
        for (auto* message = reinterpret_cast<const nlmsghdr*>(receive.data()); NLMSG_OK(message, remaining);
             message = NLMSG_NEXT(message, remaining)) {
            if (message->nlmsg_seq != 1) continue;
            if (message->nlmsg_type == NLMSG_DONE) return;
            if (message->nlmsg_type == NLMSG_ERROR) {
                const auto* error = headerOf<nlmsgerr>(message);
                if (error == nullptr) throw NetError("malformed rtnetlink error");
                if (error->error == 0) return;  // an acknowledgement
                // The kernel sends errno values negated: -19 becomes 19, ENODEV.
                throw NetError(std::string("rtnetlink request refused: ") + std::strerror(-error->error),
                               -error->error);
            }
            visit(message);
            // A request for one object gets one answer with no closing NLMSG_DONE, so another
            // receive would block for good. A dump goes on until NLMSG_DONE, possibly over several
            // datagrams.
            if (!dump) return;
        }
    }
}

}  // namespace

std::string ipv4Text(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Two lowercase digits per byte, so 0x0a gives "0a" and six bytes give 17 characters. An empty
// address gives an empty string.
std::string hardwareAddressText(ByteView address) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t index = 0; index < address.size(); ++index) {
        if (index > 0) text.push_back(':');
        text.push_back(kDigits[address[index] >> 4]);
        text.push_back(kDigits[address[index] & 0x0F]);
    }
    return text;
}

// Keeps only the bits that tell whether the link is up and has carrier, so comparing two results
// ignores changes in other flags, such as promiscuous mode.
unsigned linkStateFlags(unsigned flags) { return flags & (IFF_UP | IFF_RUNNING | IFF_LOWER_UP); }

std::optional<IPv4Route> defaultIPv4Route() {
    rtmsg query{};
    query.rtm_family = AF_INET;
    std::optional<IPv4Route> best;
    request(RTM_GETROUTE, NLM_F_DUMP, &query, sizeof query, [&](const nlmsghdr* message) {
        if (message->nlmsg_type != RTM_NEWROUTE) return;
        const auto* header = headerOf<rtmsg>(message);
        // A destination prefix of length 0 is what makes a route the default one. Requiring
        // unicast leaves out blackhole and unreachable defaults.
        if (header == nullptr || header->rtm_family != AF_INET || header->rtm_dst_len != 0 ||
            header->rtm_type != RTN_UNICAST) {
            return;
        }
        // The header field has only 8 bits, so the RTA_TABLE attribute, which can hold larger
        // table ids, overrides it when present.
        std::uint32_t table = header->rtm_table;
        IPv4Route route;
        forEachAttribute(message, sizeof(rtmsg), [&](unsigned type, ByteView data) {
            if (type == RTA_TABLE) table = u32(data).value_or(table);
            if (type == RTA_OIF) route.interfaceIndex = u32(data).value_or(0);
            if (type == RTA_GATEWAY) route.gateway = ipv4(data);
            if (type == RTA_PRIORITY) route.metric = u32(data).value_or(0);
            if (type == RTA_MULTIPATH && route.interfaceIndex == 0 && data.size() >= sizeof(rtnexthop)) {
                // The first next hop of a multipath default route stands for the route.
                rtnexthop hop;
                std::memcpy(&hop, data.data(), sizeof hop);
                route.interfaceIndex = std::uint32_t(hop.rtnh_ifindex);
                // The hop's own length is capped by the payload, so its attributes cannot run past
                // the data. A 16-byte hop leaves 16 - 8 = 8 bytes, room for one IPv4 gateway
                // attribute.
                const std::size_t hopLength = std::min<std::size_t>(hop.rtnh_len, data.size());
                int remaining = int(hopLength) - int(RTNH_ALIGN(sizeof(rtnexthop)));
                auto* attribute = reinterpret_cast<const rtattr*>(data.data() + RTNH_ALIGN(sizeof(rtnexthop)));
                for (; remaining > 0 && RTA_OK(attribute, remaining); attribute = RTA_NEXT(attribute, remaining)) {
                    if (attribute->rta_type == RTA_GATEWAY) {
                        route.gateway = ipv4(
                            ByteView(static_cast<const std::uint8_t*>(RTA_DATA(attribute)), RTA_PAYLOAD(attribute)));
                    }
                }
            }
        });
        if (table != RT_TABLE_MAIN || route.interfaceIndex == 0) return;
        // The lowest metric wins: 100 beats 600 in either order. On a tie the route listed first
        // stays.
        if (!best || route.metric < best->metric) best = route;
    });
    return best;
}

std::optional<LinkInfo> link(std::uint32_t index) {
    // The kernel's index field is a signed int, and 0 names no interface.
    if (index == 0 || index > std::uint32_t(INT32_MAX)) return std::nullopt;
    ifinfomsg query{};
    query.ifi_family = AF_UNSPEC;
    query.ifi_index = int(index);
    std::optional<LinkInfo> result;
    try {
        request(RTM_GETLINK, 0, &query, sizeof query, [&](const nlmsghdr* message) {
            if (message->nlmsg_type == RTM_NEWLINK) result = parseLink(message);
        });
    } catch (const NetError& error) {
        // No such interface is an ordinary answer here; other errors still reach the caller.
        if (error.errorNumber() == ENODEV) return std::nullopt;
        throw;
    }
    return result;
}

std::vector<IPv4AddressInfo> ipv4Addresses(std::uint32_t interfaceIndex) {
    ifaddrmsg query{};
    query.ifa_family = AF_INET;
    std::vector<IPv4AddressInfo> result;
    request(RTM_GETADDR, NLM_F_DUMP, &query, sizeof query, [&](const nlmsghdr* message) {
        if (message->nlmsg_type != RTM_NEWADDR) return;
        const auto* header = headerOf<ifaddrmsg>(message);
        // The dump is filtered here by interface, as the query does not rely on the kernel to do
        // it.
        if (header == nullptr || header->ifa_family != AF_INET || header->ifa_index != interfaceIndex) return;
        std::optional<std::uint32_t> local;
        std::optional<std::uint32_t> address;
        forEachAttribute(message, sizeof(ifaddrmsg), [&](unsigned type, ByteView data) {
            if (type == IFA_LOCAL) local = ipv4(data);
            if (type == IFA_ADDRESS) address = ipv4(data);
        });
        // On a point-to-point link IFA_ADDRESS is the peer's address and IFA_LOCAL ours, so the
        // latter is preferred whatever order they arrive in.
        if (!local) local = address;
        if (local) result.push_back(IPv4AddressInfo{interfaceIndex, *local, header->ifa_prefixlen});
    });
    return result;
}

std::optional<Bytes> neighbourHardwareAddress(std::uint32_t interfaceIndex, std::uint32_t address) {
    ndmsg query{};
    query.ndm_family = AF_INET;
    std::optional<Bytes> result;
    request(RTM_GETNEIGH, NLM_F_DUMP, &query, sizeof query, [&](const nlmsghdr* message) {
        // Once an address is found, later entries are skipped, but the dump is still read to its
        // end. A match without a usable address leaves `result` empty and the search goes on.
        if (message->nlmsg_type != RTM_NEWNEIGH || result) return;
        const auto neighbour = parseNeighbour(message);
        if (neighbour && neighbour->interfaceIndex == interfaceIndex && neighbour->address == address) {
            result = neighbour->hardwareAddress;
        }
    });
    return result;
}

NetworkChangeSocket NetworkChangeSocket::open() {
    // Changes queue up from the bind onwards, so a caller that opens this before querying the
    // current state misses nothing in between.
    fs::UniqueFd fd = openSocket(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_NEIGH);
    // Best effort: a bigger queue makes overflows rarer, and an overflow is still reported.
    int size = kChangeSocketBuffer;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return NetworkChangeSocket(std::move(fd));
}

// Drains what is queued and returns once the socket would block, so the result may be empty. One
// call can return changes from many datagrams, in the order received.
std::vector<NetworkChange> NetworkChangeSocket::read() {
    std::vector<NetworkChange> changes;
    std::vector<char> receive(kReceiveBuffer);
    for (;;) {
        sockaddr_nl from{};
        socklen_t fromLength = sizeof from;
        const ssize_t count = ::recvfrom(fd_.get(), receive.data(), receive.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (count < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return changes;
            if (errno == ENOBUFS) {
                // The kernel dropped messages because the queue was full. A default NetworkChange
                // marks the gap, and reading continues with what is still queued.
                changes.push_back(NetworkChange{});
                continue;
            }
            fail("cannot read rtnetlink changes", errno);
        }
        if (from.nl_pid != 0) continue;
        int remaining = int(count);
        for (auto* message = reinterpret_cast<const nlmsghdr*>(receive.data()); NLMSG_OK(message, remaining);
             message = NLMSG_NEXT(message, remaining)) {
            NetworkChange change;
            switch (message->nlmsg_type) {
                case RTM_NEWLINK:
                case RTM_DELLINK: {
                    auto info = parseLink(message);
                    // This `continue` belongs to the message loop, not the switch: the message is
                    // skipped without adding a change.
                    if (!info) continue;
                    change.kind = NetworkChange::Kind::link;
                    change.removed = message->nlmsg_type == RTM_DELLINK;
                    change.interfaceIndex = info->index;
                    change.link = std::move(info);
                    break;
                }
                case RTM_NEWADDR:
                case RTM_DELADDR: {
                    const auto* header = headerOf<ifaddrmsg>(message);
                    if (header == nullptr) continue;
                    change.kind = NetworkChange::Kind::address;
                    change.removed = message->nlmsg_type == RTM_DELADDR;
                    change.interfaceIndex = header->ifa_index;
                    break;
                }
                case RTM_NEWROUTE:
                case RTM_DELROUTE: {
                    change.kind = NetworkChange::Kind::route;
                    change.removed = message->nlmsg_type == RTM_DELROUTE;
                    // Needs no header check, since a short message yields no attributes. A route
                    // without RTA_OIF, such as a multipath one, is still reported, with the
                    // interface index left at its default.
                    forEachAttribute(message, sizeof(rtmsg), [&](unsigned type, ByteView data) {
                        if (type == RTA_OIF) change.interfaceIndex = u32(data).value_or(0);
                    });
                    break;
                }
                case RTM_NEWNEIGH:
                case RTM_DELNEIGH: {
                    auto neighbour = parseNeighbour(message);
                    if (!neighbour) continue;
                    change.kind = NetworkChange::Kind::neighbour;
                    change.removed = message->nlmsg_type == RTM_DELNEIGH;
                    change.interfaceIndex = neighbour->interfaceIndex;
                    change.address = neighbour->address;
                    // An entry that turns unusable arrives as RTM_NEWNEIGH, so it shows up with
                    // `removed` false and no hardware address.
                    change.hardwareAddress = std::move(neighbour->hardwareAddress);
                    break;
                }
                default: continue;
            }
            changes.push_back(std::move(change));
        }
    }
}

}  // namespace tovrelin::net
