// The phone's hand-over helper, as ssh runs it with ProxyCommand and ProxyUseFdpass:
//
//   punch_hand_over SOCKET
//
// connects to punch_peer's --attach-unix socket and passes the connected descriptor over standard
// output, then exits: ssh then speaks straight over the Unix socket. A phone's SSH library sits
// on the stream inside the app; this keeps the tool's own local hop from costing a loopback TCP
// connection's work. It is a program of its own, linking nothing but the C library, because it
// starts once per login: punch_peer, with its TLS and QUIC libraries, took 15-20 ms to start, all
// of it counted against the punched route's first byte.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: punch_hand_over SOCKET\n");
        return 64;
    }
    const char* path = argv[1];
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path[0] == '\0' || std::strlen(path) >= sizeof address.sun_path) {
        std::fprintf(stderr, "punch_hand_over: bad socket path %s\n", path);
        return 64;
    }
    std::strcpy(address.sun_path, path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "punch_hand_over: cannot connect to %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    // One byte of data carries the descriptor, as ssh's own helpers send it.
    char byte = 0;
    iovec vector{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    ssize_t sent;
    do {
        sent = ::sendmsg(STDOUT_FILENO, &message, 0);
    } while (sent < 0 && errno == EINTR);
    if (sent != 1) {
        std::fprintf(stderr, "punch_hand_over: cannot pass the connection: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}
